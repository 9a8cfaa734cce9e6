#pragma once
// The rows of the client's detail popups: a key and value shown only when the
// value says something, so a record with a missing or blank field leaves no
// empty line behind.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mux/view/popup.h"

namespace jiv::client::feed_detail {

/// Appends the row `label`: `value` when the value is present and not empty.
void info_row(std::vector<popup::PopupRow>& rows, const std::string& label, const std::optional<std::string>& value);

/// Copies a text to the operator's clipboard; the delivery's outcome lands as
/// the client's notice. "copy failed" through `notice` when no client can deliver it.
void copy_value(const std::string& text, const std::function<void(std::string)>& notice);

}  // namespace jiv::client::feed_detail
