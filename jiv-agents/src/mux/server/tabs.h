#pragma once
// What the tab operations share with the commands and the control verbs: the
// cleaning every tab and workspace name goes through, the selector text a tab
// lookup takes, and the tree direction of a wire direction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result/result.h"
#include "mux/records/records.h"
#include "mux/tree/tree.h"

namespace jiv::mux_server {

/// Drops control characters (C0, DEL, C1), trims white space and keeps at most 32 characters.
std::string sanitize_name(std::string_view raw);
/// The cleaned name; none for no name or nothing left after cleaning.
std::optional<std::string> clean_tab_name(const std::optional<std::string>& raw);

tree::Dir tree_dir(proto::Dir d);
/// A tab's area (rows, columns) as the rectangle its tree is laid out in.
tree::Rect area_rect(std::pair<uint16_t, uint16_t> area);

/// A tab selector's text: "ordinal:N", "id:N", "name:TEXT", a bare number, else a name.
struct TabSelector {
  enum class Kind { Ordinal, Id, Name, Bare } kind = Kind::Name;
  uint64_t number = 0;
  std::string name;
  bool operator==(const TabSelector&) const = default;
};
/// The selector, or the refusal of a prefix whose number is not one.
Result<TabSelector, std::string> parse_tab_selector(std::string_view text);

}  // namespace jiv::mux_server
