#include "mux/feed/detail.h"

namespace jiv::client::feed_detail {

void info_row(std::vector<popup::PopupRow>& rows, const std::string& label, const std::optional<std::string>& value) {
  if (value && !value->empty()) rows.emplace_back(popup::Legend{label, *value});
}

}  // namespace jiv::client::feed_detail
