/*
 * Turns a context percentage and a start time into short fixed-format texts, using integer
 * arithmetic only.
 */
#include "mux/view/row_meter.h"

#include <algorithm>

namespace jiv::client::row_meter {

std::string ctx_meter_text(uint8_t pct, uint16_t width) {
  static constexpr const char* kEighths[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
  const uint64_t p = std::min<uint64_t>(pct, 100);
  // Rounds up, so a small share still shows: 1% of 8 cells is (64 + 99) / 100 = 1 eighth.
  const uint64_t eighths = (p * width * 8 + 99) / 100;
  std::string out;
  for (uint64_t c = 0; c < width; ++c) {
    const uint64_t have = eighths > c * 8 ? std::min<uint64_t>(eighths - c * 8, 8) : 0;
    out += have == 8 ? "█" : have == 0 ? " " : kEighths[have];
  }
  return out + " " + std::to_string(p) + "%";
}

std::string up_cell(std::optional<uint64_t> start, uint64_t now) {
  if (!start) return "-";
  // Compared before subtracting, since the unsigned difference would wrap for a later start.
  const uint64_t s = now > *start ? now - *start : 0;
  if (s >= 86400) return std::to_string(s / 86400) + "d";
  if (s >= 3600) return std::to_string(s / 3600) + "h";
  if (s >= 60) return std::to_string(s / 60) + "m";
  return std::to_string(s) + "s";
}

}  // namespace jiv::client::row_meter
