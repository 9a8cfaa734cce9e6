#pragma once
// The output of a paginated `gh api --paginate` read: one JSON value per page,
// printed back to back ("[...][...]"), with or without white space between.

#include <optional>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::loopcheck::coverage {

/// Every value of the stream in order; none when any of them is not JSON, a
/// torn last page included. Empty text is an empty stream.
std::optional<std::vector<json_text::Json>> parse_json_pages(std::string_view text);

}  // namespace jiv::loopcheck::coverage
