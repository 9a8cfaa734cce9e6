/*
 * Adds a label and value row to a popup and copies text, reporting a copy that could not start if
 * a notice callback is set.
 */
#include "mux/feed/detail.h"

#include "mux/clipboard/clipboard.h"

namespace jiv::client::feed_detail {

void info_row(std::vector<popup::PopupRow>& rows, const std::string& label, const std::optional<std::string>& value) {
  if (value && !value->empty()) rows.emplace_back(popup::Legend{label, *value});
}

void copy_value(const std::string& text, const std::function<void(std::string)>& notice) {
  if (!clipboard::copy(text) && notice) notice("copy failed");
}

}  // namespace jiv::client::feed_detail
