#pragma once
// The yard's sprite sheet: eighteen small animals in three poses each, five
// lines of twelve columns, whose eyes tell an agent's state; and the crowd's
// row of eye glyphs.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::client::sprites {

/// The eyes an animal is drawn with, each shown by its glyph.
enum class Eye : uint8_t { Dot, Star, Cross, Ring, At, Degree };

inline constexpr unsigned kKinds = 18;
inline constexpr unsigned kPoses = 3;
inline constexpr unsigned kLines = 5;
inline constexpr unsigned kColumns = 12;

/// The glyph of an eye: "·", "✦", "×", "◉", "@" or "°".
std::string_view glyph(Eye e);

/// The name of an animal kind (taken mod the number of kinds), for the yard's labels.
std::string_view kind_name(unsigned kind);

/// One animal (kind mod 18) in one pose (mod 3), its eyes drawn as `eye`.
std::array<std::string, kLines> render_frame(unsigned kind, unsigned pose, Eye eye);

/// One member of the yard's crowd.
struct CrowdEntry {
  std::string name;
  Eye eye = Eye::Dot;
  uint32_t role_level = 0;
};

/// The crowd's eye row: one glyph per entry, in the crowd's order.
std::string crowd_line(const std::vector<CrowdEntry>& crowd);

}  // namespace jiv::client::sprites
