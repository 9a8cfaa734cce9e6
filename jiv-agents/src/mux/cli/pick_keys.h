#pragma once
// The keys of the terminal pickers (sessions, agent panes), decoded from the
// bytes of raw reads with an escape sequence carried across a split read.

#include <string>
#include <string_view>
#include <vector>

namespace jiv::mux_cli {

/// One decoded key press of a picker.
struct PickKey {
  enum class Kind { Up, Down, Enter, Escape, Backspace, Char } kind = Kind::Char;
  char byte = 0;
  bool operator==(const PickKey&) const = default;
};
/// The keys of one read; `pending` carries an escape sequence cut by the read.
std::vector<PickKey> pick_keys_from_read(std::string& pending, std::string_view bytes);

}  // namespace jiv::mux_cli
