/*
 * Chooses the colours the mux draws with and turns them into cell styles and terminal escape
 * sequences. theme_for reads the user themes, picks a built-in or user theme by name or by the
 * terminal's background, then lays the single-role overrides over it. Warnings are gathered along
 * the way and joined into one text, so a bad setting never stops a theme from being returned.
 * cell_style and ground_set then work from the finished Theme alone.
 */
#include "mux/settings/theme.h"

#include <algorithm>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "mux/settings/config_lookup.h"
#include "mux/wire/places.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::theme {

using namespace jiv::text;

namespace {

// The casts keep the low eight bits of each shift: 0x89b4fa splits into 0x89, 0xb4 and 0xfa.
constexpr Color rgb(uint32_t v) {
  return Color{Color::Kind::Rgb, 0, uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
constexpr Color idx(uint8_t n) { return Color{Color::Kind::Indexed, n, 0, 0, 0}; }
constexpr Color dflt() { return Color{}; }

// The rows of kBuiltins are filled by position, so the order of these members must match them. The
// name is a view so that the table can be constexpr.
struct Builtin {
  std::string_view name;
  Color border, title, brand, needs_you, green, yellow, red, sel, dim, chip, stamp, background;
  bool terminal;
};

// The first entry is the fallback of from_name, whose warning also names it in plain text; moving
// it means changing both.
constexpr std::array<Builtin, 6> kBuiltins{{
    {"jivane-superscript", rgb(0xe8e8e8), rgb(0xe8e8e8), rgb(0xe8e8e8), rgb(0xc5b784), rgb(0x9cc49c), rgb(0xc5b784),
     rgb(0xe1a6a3), rgb(0x2b2b2b), rgb(0xb4b4b4), rgb(0xe1a6a3), rgb(0xe8e8e8), rgb(0x141414), false},
    {"jivane-paper", rgb(0x141414), rgb(0x141414), rgb(0x141414), rgb(0x796823), rgb(0x467748), rgb(0x796823),
     rgb(0x8f4d4b), rgb(0xd7d7d7), rgb(0x404040), rgb(0x965351), rgb(0x141414), rgb(0xf7f7f7), false},
    {"terminal", idx(3), dflt(), idx(3), idx(3), idx(2), idx(3), idx(1), dflt(), dflt(), dflt(), dflt(), dflt(), true},
    {"catppuccin", rgb(0x89b4fa), rgb(0x89b4fa), rgb(0x89b4fa), rgb(0xf9e2af), rgb(0xa6e3a1), rgb(0xf9e2af),
     rgb(0xf38ba8), rgb(0x313244), rgb(0xa6adc8), rgb(0xf38ba8), rgb(0xcdd6f4), rgb(0x1e1e2e), false},
    {"tokyo-night", rgb(0x7aa2f7), rgb(0x7aa2f7), rgb(0x7aa2f7), rgb(0xe0af68), rgb(0x9ece6a), rgb(0xe0af68),
     rgb(0xf7768e), rgb(0x333a54), rgb(0x969dc4), rgb(0xf7768e), rgb(0xa9b1d6), rgb(0x1a1b26), false},
    {"gruvbox", rgb(0x8ec07c), rgb(0x83a598), rgb(0x8ec07c), rgb(0xfabd2f), rgb(0xb8bb26), rgb(0xfabd2f),
     rgb(0xfc5f45), rgb(0x3c3836), rgb(0xa89984), rgb(0xfb4934), rgb(0xebdbb2), rgb(0x282828), false},
}};

// Indexed by ANSI slot, 0 to 15, as terminal16_slot reads it; the same holds for the next table.
constexpr std::array<uint32_t, 16> kPaper{0x606060, 0x965351, 0x467748, 0x796823, 0x4c689d, 0x8b5379,
                                          0x087970, 0x3c3c3c, 0x6e6e6e, 0xae5a56, 0x46884f, 0x897615,
                                          0x5574b7, 0xa25b89, 0x068980, 0x292929};
constexpr std::array<uint32_t, 16> kSuperscript{0x404040, 0xe1a6a3, 0x9cc49c, 0xc5b784, 0x9fb8e5, 0xd7a6c6,
                                                0x83c6bd, 0xcecece, 0x555555, 0xdc928d, 0x82b888, 0xb8a965,
                                                0x8ca8e2, 0xd092b9, 0x5ebbb2, 0xe8e8e8};

// The empty second member is the base, which a built-in theme does not have.
Theme make(const Builtin& b) {
  return Theme{std::string(b.name), "", b.border, b.title, b.brand, b.needs_you, b.green, b.yellow, b.red,
               b.sel, b.dim, b.chip, b.stamp, b.background, b.terminal};
}

// Accepts lowercase digits only; parse_color lowercases its text before it gets here.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// The array size has to equal that of kBuiltins, since the loop writes one element per built-in
// theme.
std::array<std::string_view, 6> builtin_names() {
  std::array<std::string_view, 6> out;
  for (size_t i = 0; i < kBuiltins.size(); ++i) out[i] = kBuiltins[i].name;
  return out;
}

// Names match exactly after trimming, case included. A blank name quietly gives the default theme,
// while an unknown one gives the same theme with a warning; theme_for uses that warning as its
// test for a built-in name.
Named from_name(std::string_view name) {
  std::string_view n = trim(name);
  for (const auto& b : kBuiltins)
    if (b.name == n) return {make(b), std::nullopt};
  Named out{make(kBuiltins[0]), std::nullopt};
  if (!n.empty()) out.warning = "unknown mux theme " + debug_quoted(name) + ", using jivane-superscript";
  return out;
}

std::optional<Color> terminal16_slot(unsigned slot, const Theme& t) {
  if (slot > 15) return std::nullopt;
  // The theme's own name is tried first, then its base, so a user theme that inherits jivane-paper
  // gets the paper slots. Themes related to neither table have no slots.
  for (const std::string* n : {&t.name, &t.base}) {
    if (*n == "jivane-paper") return rgb(kPaper[slot]);
    if (*n == "jivane-superscript") return rgb(kSuperscript[slot]);
  }
  return std::nullopt;
}

std::optional<Color> parse_color(std::string_view text) {
  std::string t = mux_config::ascii_lower(trim(text));
  if (t.size() == 7 && t[0] == '#') {
    uint32_t v = 0;
    for (size_t i = 1; i < 7; ++i) {
      int d = hex_digit(t[i]);
      if (d < 0) return std::nullopt;
      // Six digits reach at most 0xffffff, so the 32-bit value cannot overflow.
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return rgb(v);
  }
  if (t.starts_with("indexed(") && t.ends_with(")")) {
    // The prefix is 8 characters and the closing bracket one more: "indexed(12)" has 11, so 2
    // characters are taken from position 8. The text cannot be shorter than 9, because the prefix
    // itself ends in an opening bracket.
    auto n = parse_decimal<uint32_t>(trim(std::string_view(t).substr(8, t.size() - 9)), DecimalForm{.plus = true});
    // Checked before the cast, which would otherwise wrap 300 to 44.
    if (n && *n <= 255) return idx(static_cast<uint8_t>(*n));
    return std::nullopt;
  }
  static constexpr std::array<std::pair<std::string_view, uint8_t>, 17> kNames{{
      {"black", 0}, {"red", 1}, {"green", 2}, {"yellow", 3}, {"blue", 4}, {"magenta", 5}, {"cyan", 6},
      {"white", 7}, {"gray", 8}, {"grey", 8}, {"light_red", 9}, {"light_green", 10}, {"light_yellow", 11},
      {"light_blue", 12}, {"light_magenta", 13}, {"light_cyan", 14}, {"light_white", 15},
  }};
  for (const auto& [name, n] : kNames)
    if (t == name) return idx(n);
  return std::nullopt;
}

// "default" is accepted here and not in parse_color, so lane colours cannot use it; it gives the
// default-constructed Color.
std::optional<Color> parse_override_color(std::string_view text) {
  if (mux_config::ascii_lower(trim(text)) == "default") return Color{};
  return parse_color(text);
}

// A style is foreground, background and flags. Terminal themes mostly express a role through bold,
// inverse and dim, because they cannot know which colours are readable on the user's palette;
// other themes use their own colours.
CellStyle cell_style(const Role& role, const Theme& t) {
  using F = uint8_t;
  constexpr F B = proto::cell_flags::bold, I = proto::cell_flags::inverse, D = proto::cell_flags::dim;
  const bool term = t.terminal;
  switch (role.kind) {
    case RoleKind::Literal: return {role.color, {}, 0};
    case RoleKind::Border: return {t.border, {}, 0};
    case RoleKind::Title: return term ? CellStyle{{}, {}, F(B | I)} : CellStyle{t.title, {}, B};
    case RoleKind::Key: return term ? CellStyle{{}, {}, F(B | I)} : CellStyle{t.chip, {}, B};
    case RoleKind::Header:
    case RoleKind::Footer:
    case RoleKind::Muted: return term ? CellStyle{{}, {}, F(I | D)} : CellStyle{t.dim, {}, 0};
    case RoleKind::Chip:
      if (role.on) return term ? CellStyle{{}, {}, F(B | I)} : CellStyle{t.brand, {}, B};
      return term ? CellStyle{{}, {}, D} : CellStyle{t.title, {}, 0};
    // In a terminal theme a highlight has no styling at all, whereas a selected cell is inverted.
    case RoleKind::Highlight: return term ? CellStyle{} : CellStyle{t.title, t.sel, B};
    case RoleKind::Accent: return {t.brand, {}, B};
    case RoleKind::Selected: return term ? CellStyle{{}, {}, I} : CellStyle{t.title, t.sel, B};
    case RoleKind::ScrollTrack: return term ? CellStyle{{}, {}, F(I | D)} : CellStyle{t.dim, {}, D};
    case RoleKind::ScrollThumb: return term ? CellStyle{{}, {}, F(B | I)} : CellStyle{t.border, {}, B};
    case RoleKind::Body: return {};
    case RoleKind::PlainBold: return {{}, {}, B};
    case RoleKind::PaletteYellow:
    case RoleKind::AccentYellow: return {idx(3), {}, 0};
    case RoleKind::Rule:
    case RoleKind::PaletteGrey: return {idx(8), {}, 0};
  }
  return {};
}

std::vector<std::pair<std::string, ThemeEntries>> themes_from_str(std::string_view text) {
  using agents_config::ConfigValue;
  std::vector<std::pair<std::string, ThemeEntries>> out;
  auto doc = agents_config::parse_document(text);
  if (!doc) return out;
  const ConfigValue* mux = doc->get("mux");
  const ConfigValue* themes = mux && mux->is_table() ? mux->get("themes") : nullptr;
  if (!themes || !themes->is_table()) return out;
  for (const auto& [name, table] : *themes->as_table()) {
    if (!table.is_table()) continue;
    ThemeEntries entries;
    // A value that is no scalar is kept as an empty text, so materialize_user_theme can warn about
    // that role instead of it vanishing.
    for (const auto& [k, v] : *table.as_table()) entries.emplace_back(k, mux_config::scalar(v).value_or(""));
    out.emplace_back(name, std::move(entries));
  }
  return out;
}

// Starts from a copy of a built-in parent and replaces single roles, so a role that is absent or
// badly written keeps the parent's colour.
Theme materialize_user_theme(const std::string& name, const ThemeEntries& entries, std::vector<std::string>& warnings) {
  std::string inherit = "jivane-superscript";
  // Searched in a pass of its own, since the parent must be known before any role is set, wherever
  // inherit stands among the entries.
  for (const auto& [k, v] : entries)
    if (k == "inherit") inherit = v;
  // Looks among the built-in themes only; naming another user theme gives a warning and the
  // default parent.
  Named parent = from_name(inherit);
  if (parent.warning) warnings.push_back("mux.themes." + name + ".inherit: " + *parent.warning);
  Theme t = parent.theme;
  // Must come before the name is overwritten: the base is how terminal16_slot finds the parent's
  // palette.
  t.base = t.name;
  t.name = std::string(trim(name));
  for (const auto& [k, v] : entries) {
    if (k == "inherit") continue;
    // The key "base" sets the background and not Theme::base. The roles green, yellow and red are
    // not in the list, so setting them gives the warning below.
    Color* slot = k == "base"        ? &t.background
                  : k == "stamp"     ? &t.stamp
                  : k == "border"    ? &t.border
                  : k == "title"     ? &t.title
                  : k == "brand"     ? &t.brand
                  : k == "needs_you" ? &t.needs_you
                  : k == "sel"       ? &t.sel
                  : k == "dim"       ? &t.dim
                  : k == "chip"      ? &t.chip
                                     : nullptr;
    if (!slot) {
      warnings.push_back("mux.themes." + name + "." + k + ": not a theme role; ignored");
      continue;
    }
    if (auto c = parse_override_color(v))
      *slot = *c;
    else
      warnings.push_back("mux.themes." + name + "." + k + " " + debug_quoted(v) +
                         " is not #rrggbb, indexed(<n>), or an ANSI-16 name; ignored");
  }
  return t;
}

std::filesystem::path themes_dir() { return proto::resolved_state_root() / "mux" / "themes"; }

// Later files win key by key: first the theme directory, then either the pinned file or the global
// and project files.
UserThemes user_themes(const std::filesystem::path& cwd, const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code ec;
  std::vector<fs::path> found;
  // A directory that cannot be opened sets ec, which ends the loop at once and leaves no theme
  // files.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // A separate error code, so a failed check of one entry does not end the walk over the others.
    std::error_code e2;
    if (p.extension() == ".toml" && fs::is_regular_file(p, e2)) found.push_back(p);
  }
  // Directory order is unspecified; sorting makes the result repeatable, with b.toml overriding
  // a.toml.
  std::sort(found.begin(), found.end());
  files = std::move(found);
  if (auto only = env::nonempty("JIV_CONFIG"); only && valid_utf8(*only)) {
    files.emplace_back(*only);
  } else {
    if (auto g = mux_config::global_config_toml()) files.push_back(*g);
    auto roots = mux_config::config_roots(cwd);
    // Walked backwards, so the first root in the list is read last and wins.
    for (auto r = roots.rbegin(); r != roots.rend(); ++r) files.push_back(*r / ".jiv" / "config.toml");
  }

  std::vector<std::pair<std::string, ThemeEntries>> merged;
  for (const auto& f : files) {
    auto text = safe_read::read_regular(f, safe_read::kConfigCap);
    if (!text) continue;
    for (auto& [name, entries] : themes_from_str(*text)) {
      auto at = std::find_if(merged.begin(), merged.end(), [&](const auto& m) { return m.first == name; });
      if (at == merged.end()) {
        merged.emplace_back(std::move(name), std::move(entries));
        continue;
      }
      for (auto& kv : entries) {
        // Removes the older entry before adding the new one, so one value per key remains: border
        // red followed by border blue leaves just blue.
        std::erase_if(at->second, [&](const auto& e) { return e.first == kv.first; });
        at->second.push_back(std::move(kv));
      }
    }
  }

  UserThemes out;
  for (const auto& [name, entries] : merged) {
    // theme_for ignores a blank theme setting, so a theme with a blank name could not be chosen
    // anyway.
    if (trim(name).empty()) {
      out.warnings.push_back("mux.themes.\"\": a theme name is required; ignored");
      continue;
    }
    out.themes.emplace_back(name, materialize_user_theme(name, entries, out.warnings));
  }
  std::stable_sort(out.themes.begin(), out.themes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

namespace {

// COLORFGBG ends in the terminal's background palette slot; 7 and 15 are the light ones.
bool light_terminal_ground() {
  const auto v = env::var("COLORFGBG");
  if (!v || !valid_utf8(*v)) return false;
  std::string_view last(*v);
  // "0;15" leaves "15" and counts as light; "15;0" leaves "0" and does not. A value without a
  // semicolon is parsed whole.
  if (auto semi = last.rfind(';'); semi != std::string_view::npos) last = last.substr(semi + 1);
  const auto n = parse_decimal<uint32_t>(last, DecimalForm{.plus = true});
  return n && (*n == 7 || *n == 15);
}

void add_warning(std::optional<std::string>& to, const std::string& text) {
  if (text.empty()) return;
  to = to ? *to + "; " + text : text;
}

void hex_colour(std::string& out, const Color& c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '#';
  // Each channel gives two digits, high half first: 0x1e becomes "1e". The index of an indexed
  // colour is not looked at, so callers check for an RGB colour first.
  for (uint8_t ch : {c.r, c.g, c.b}) {
    out += kHex[ch >> 4];
    out += kHex[ch & 15];
  }
}

void osc(std::string& out, std::string_view head, const Color& c) {
  out += "\x1b]";
  out += head;
  hex_colour(out, c);
  out += "\x1b\\";
}

}  // namespace

// Applies to whichever theme was chosen, built-in or user. A role with an unreadable value keeps
// the theme's colour, and its message joins any warning already present.
Chosen theme_role_overrides(const std::filesystem::path& cwd, Chosen chosen) {
  struct Override {
    const char* role;
    Color Theme::*field;
  };
  static constexpr std::array<Override, 3> kOverrides{{
      {"brand", &Theme::brand}, {"needs_you", &Theme::needs_you}, {"border", &Theme::border}}};
  std::string messages;
  for (const auto& o : kOverrides) {
    const auto value = mux_config::mux_setting(cwd, "mux", std::string("theme.") + o.role);
    if (!value) continue;
    if (auto c = parse_override_color(*value)) {
      chosen.theme.*o.field = *c;
      continue;
    }
    if (!messages.empty()) messages += "; ";
    messages += std::string("mux.theme.") + o.role + " " + debug_quoted(*value) +
                " is not #rrggbb, indexed(<n>), an ANSI-16 name, or default; ignored";
  }
  add_warning(chosen.warning, messages);
  return chosen;
}

Chosen theme_for(const std::filesystem::path& cwd) {
  // The user themes are read on every choice, so a broken one always says so.
  UserThemes user = user_themes(cwd, themes_dir());
  Chosen chosen;
  const auto name = mux_config::mux_setting(cwd, "mux", "theme");
  if (name && !trim(*name).empty()) {
    const std::string_view wanted = trim(*name);
    // The name is not blank here, so the absence of a warning means a built-in theme was found.
    // Built-in names therefore win over user themes of the same name.
    Named builtin = from_name(wanted);
    bool found = !builtin.warning;
    if (found) chosen.theme = std::move(builtin.theme);
    for (auto& [n, t] : user.themes)
      if (!found && n == wanted) {
        chosen.theme = std::move(t);
        found = true;
      }
    if (!found) {
      // Asked again with the untrimmed setting, so that the warning quotes what the user wrote.
      Named fallback = from_name(*name);
      chosen.theme = std::move(fallback.theme);
      chosen.warning = std::move(fallback.warning);
    }
  } else {
    // Set when no theme name is configured and the terminal's background decides between paper and
    // the default theme.
    chosen.ground_picked = true;
    chosen.theme = from_name(light_terminal_ground() ? "jivane-paper" : "").theme;
  }
  chosen = theme_role_overrides(cwd, std::move(chosen));
  // User theme warnings come first, then those of the choice and its overrides.
  std::optional<std::string> joined;
  for (const auto& w : user.warnings) add_warning(joined, w);
  if (chosen.warning) add_warning(joined, *chosen.warning);
  chosen.warning = std::move(joined);
  return chosen;
}

// All three channels must reach 128, so a bright yellow such as 0xfabd2f is not light: its blue is
// 47. Indexed and default colours never count as light.
bool is_light(const Color& c) { return c.kind == Color::Kind::Rgb && c.r >= 128 && c.g >= 128 && c.b >= 128; }

// Builds the text that recolours the terminal itself: OSC 11 sets the background, 10 the
// foreground and 4 one palette slot. A theme whose background is no RGB colour gives nothing, so
// the terminal keeps its own ground.
std::optional<std::string> ground_set(const Theme& t) {
  if (t.background.kind != Color::Kind::Rgb) return std::nullopt;
  std::string out;
  // Enough for the longest result: two sequences of 14 bytes and sixteen of 15 or 16 come to 274.
  out.reserve(512);
  osc(out, "11;", t.background);
  // A foreground that is no RGB colour is left as the terminal has it: the
  // background's colour there would make default-coloured text invisible.
  if (t.stamp.kind == Color::Kind::Rgb) osc(out, "10;", t.stamp);
  for (unsigned n = 0; n < 16; ++n) {
    const auto slot = terminal16_slot(n, t);
    // Themes without a slot table, such as gruvbox, skip all sixteen and change just the
    // background and foreground.
    if (!slot) continue;
    if (slot->kind != Color::Kind::Rgb) return std::nullopt;
    osc(out, "4;" + std::to_string(n) + ";", *slot);
  }
  return out;
}

}  // namespace jiv::theme
