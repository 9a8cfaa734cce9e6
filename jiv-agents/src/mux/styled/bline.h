#pragma once
// A styled line: one line of text with a small role per character, a selection
// flag and a base role, and the four text operations the board painters build
// their lines with. Every measure is in terminal columns (`chrome::char_cols`),
// never in bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mux/view/width.h"

namespace jiv::client::backlog_style {

/// The five looks of styled text; the values index the role table of the painter.
enum class BRole : uint8_t { Strong = 0, Link = 1, Muted = 2, Plain = 3, Accent = 4 };

/// One styled segment.
struct BSeg {
  std::string text;
  BRole role = BRole::Plain;
};

/// One styled line. `roles` holds one entry per character from the first; it may
/// be a prefix (or empty), and every character past it shows in `base`.
struct BLine {
  std::string text;
  std::vector<BRole> roles;
  bool selected = false;
  BRole base = BRole::Plain;

  /// The segments joined, each character in its segment's role.
  static BLine of(const std::vector<BSeg>& segs);
  /// A line of plain text with no roles.
  static BLine plain(std::string text);
  /// A whole line in one role (no per-character roles).
  static BLine in(BRole base, std::string text);

  /// The role of character `i`.
  BRole role_at(size_t i) const { return i < roles.size() ? roles[i] : base; }
  /// The line's width in columns.
  size_t width() const { return chrome::str_cols(text); }

  /// Pieces no wider than `width` (0 is 1): a break just after the last space of
  /// a piece, else before the overflowing character; nothing is dropped or added.
  std::vector<BLine> wrap(size_t width) const;
  /// The longest prefix that fits in `width` columns; no ellipsis.
  BLine trunc(size_t width) const;
  /// The line padded with spaces in the base role up to `width` columns; never shortened.
  BLine pad_to(size_t width) const;
  /// Appends `other`, each of its characters keeping the role it had there.
  void push_line(BLine other);

  bool operator==(const BLine&) const = default;
};

}  // namespace jiv::client::backlog_style

namespace jiv::client::node_detail {
/// The plain-text word wrap every view of the client shares: the one rule in `mux/view`.
using chrome::wrap_line;
}  // namespace jiv::client::node_detail
