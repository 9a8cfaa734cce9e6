#pragma once
// The printed forms of the needs listing, and the question items the day
// report embeds.

#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "needs/inbox/need_item.h"

namespace jiv::needs {

/// One line per item, "{kind} {name, else session_id} - {evidence}\n".
std::string listing_text(const std::vector<NeedItem>& items);

/// The items as one compact JSON array and a line feed ("[]\n" for none).
std::string listing_json(const std::vector<NeedItem>& items);

}  // namespace jiv::needs

namespace jiv::day {

/// Each "operator_question" item, in order, as {`id`, `question`, `ts`, `node`};
/// every other kind is dropped.
std::vector<json_text::Json> question_items(const std::vector<needs::NeedItem>& items);

}  // namespace jiv::day
