#pragma once
// The client's colour themes: the six built-in themes, the 16-colour palettes of
// the two house themes, the roles painters name instead of colours, and the
// user themes read from TOML files ([mux.themes.NAME] tables) and merged key by
// key, a later file winning.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mux/wire/records.h"

namespace jiv::theme {

using proto::Color;

/// OSC 111, 110 and 104: the terminal's own background, foreground and palette back.
inline constexpr std::string_view kGroundReset = "\x1b]111\x1b\\\x1b]110\x1b\\\x1b]104\x1b\\";

struct Theme {
  std::string name;
  std::string base;  ///< the built-in theme it was built from; empty for a built-in
  Color border, title, brand, needs_you, green, yellow, red, sel, dim, chip, stamp, background;
  bool terminal = false;
  bool operator==(const Theme&) const = default;
};

/// A built-in theme by name (trimmed); the default theme for an empty name, and
/// for an unknown one together with the warning.
struct Named {
  Theme theme;
  std::optional<std::string> warning;
};
Named from_name(std::string_view name);

/// The names of the built-in themes, in table order.
std::array<std::string_view, 6> builtin_names();

/// ANSI slot 0-15 of a house theme (by name, else by base); none otherwise.
std::optional<Color> terminal16_slot(unsigned slot, const Theme& t);

/// "#rrggbb", "indexed(n)" or an ANSI-16 name, trimmed, any case.
std::optional<Color> parse_color(std::string_view text);
/// "default" (any case) or what parse_color takes.
std::optional<Color> parse_override_color(std::string_view text);

/// A painted character's role: a literal colour or a named role of the theme.
enum class RoleKind : uint8_t {
  Literal = 0,
  Border = 3, Title = 4, Key = 5, Header = 7, Chip = 8, Footer = 9, Highlight = 10, Accent = 11, Selected = 12,
  Muted = 13, ScrollTrack = 14, ScrollThumb = 16, Body = 17, PlainBold = 18, PaletteYellow = 19, Rule = 20,
  AccentYellow = 21,  ///< looks as PaletteYellow, but the styled painters never take it for a link
  PaletteGrey = 22,
};
struct Role {
  constexpr Role() = default;
  constexpr Role(RoleKind k) : kind(k) {}  // NOLINT: a role is named by its kind
  static constexpr Role literal(Color c) {
    Role r(RoleKind::Literal);
    r.color = c;
    return r;
  }
  RoleKind kind = RoleKind::Body;
  Color color;      ///< Literal
  bool on = false;  ///< Chip
  bool operator==(const Role&) const = default;
};

struct CellStyle {
  Color fg, bg;
  uint8_t flags = 0;
};
/// How a role looks in a theme (through attributes under the terminal palette).
CellStyle cell_style(const Role& role, const Theme& t);

/// The user themes of one file's text: (name, (key, value text)) in key order.
using ThemeEntries = std::vector<std::pair<std::string, std::string>>;
std::vector<std::pair<std::string, ThemeEntries>> themes_from_str(std::string_view text);

/// A theme built from its entries over its `inherit` theme, with its warnings.
Theme materialize_user_theme(const std::string& name, const ThemeEntries& entries, std::vector<std::string>& warnings);

/// Where user theme files are kept: `themes` in the mux folder of the state root.
std::filesystem::path themes_dir();

struct UserThemes {
  std::vector<std::pair<std::string, Theme>> themes;  ///< sorted by name, bytewise
  std::vector<std::string> warnings;
};
/// The theme folder's *.toml files in path order, then the configuration files;
/// merged by name, later files winning key by key.
UserThemes user_themes(const std::filesystem::path& cwd, const std::filesystem::path& dir);

/// The client's theme, with every warning of the choice joined by "; ".
struct Chosen {
  Theme theme;
  std::optional<std::string> warning;
  /// No [mux] theme was set: the terminal's ground (or the default) chose it.
  bool ground_picked = false;
};
/// The one [mux] theme names, a built-in (which wins over a user theme of its
/// name) or a user theme, else the fallback with its warning; with no theme set,
/// the paper theme on a light COLORFGBG ground and the default theme otherwise.
/// The [mux] role overrides are applied to it; the user themes' warnings come first.
Chosen theme_for(const std::filesystem::path& cwd);

/// The [mux] "theme.brand", "theme.needs_you" and "theme.border" colours put on
/// the theme; a value that is no colour leaves its role and extends the warning.
Chosen theme_role_overrides(const std::filesystem::path& cwd, Chosen chosen);

/// Light: an RGB colour whose three channels are all 128 or more.
bool is_light(const Color& c);

/// The escape text that gives the terminal the theme's background (OSC 11),
/// foreground (OSC 10, only when `stamp` is an RGB colour) and, for the house
/// themes and those derived from them, its 16-colour palette (OSC 4); none when
/// the background is not an RGB colour. Only colour texts it formats itself go
/// into it, never a theme's own text.
std::optional<std::string> ground_set(const Theme& t);

}  // namespace jiv::theme
