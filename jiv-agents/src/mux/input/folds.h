#pragma once
// The folds of raw terminal reads into the small key vocabularies of the
// overlays that hold the keyboard: the navigator's keys, the keys of list
// modals and boards, the keys of one-line search fields, and a byte fold that
// turns arrows into letters for the selector and the overlays that read
// letters. Each fold is incremental: the caller keeps the pending bytes of an
// unfinished escape sequence with its overlay (emptied when the overlay opens)
// and passes them with every read; a call without bytes after the escape wait
// delivers a lone Esc.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/wire/records.h"

namespace jiv::client::input_folds {

/// The pending bytes: empty, a lone ESC, or ESC "[" and the bytes seen after it.
using Pending = std::string;
/// The longest pending buffer.
inline constexpr size_t kMaxPending = 16;

struct NavKey {
  enum class Kind : uint8_t { Char, Esc, Up, Down, Right, Left, BackTab } kind = Kind::Char;
  uint8_t byte = 0;  ///< Char
  bool operator==(const NavKey&) const = default;
};

struct SearchKey {
  enum class Kind : uint8_t { Char, Esc } kind = Kind::Char;
  uint8_t byte = 0;  ///< Char
  bool operator==(const SearchKey&) const = default;
};

struct ModalKey {
  enum class Kind : uint8_t { Char, Enter, Esc, Up, Down, Left, Right, PageUp, PageDown, Shift } kind = Kind::Char;
  uint8_t byte = 0;             ///< Char
  proto::Dir dir = proto::Dir::Left;  ///< Shift
  bool operator==(const ModalKey&) const = default;
};

/// Each fold takes the bytes of one read, or none for the flush after the escape wait.
using Read = std::optional<std::string_view>;

std::vector<NavKey> fold_nav_input(Pending& pending, Read bytes);
std::vector<SearchKey> fold_search_input(Pending& pending, Read bytes);
std::vector<ModalKey> fold_modal_keys(Pending& pending, Read bytes);
/// Bytes with the arrows as h j k l (and, with `shifted`, shifted arrows as H J K L).
std::string fold_selector_keys_mode(Pending& pending, Read bytes, bool shifted);

}  // namespace jiv::client::input_folds
