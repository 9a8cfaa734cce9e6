#include "mux/client/mode_sync.h"

#include <array>

namespace jiv::mux_client {

namespace {

// The length of the allowed form at the start of `s`, or 0.
std::size_t allowed_at(std::string_view s) {
  static constexpr std::array<std::string_view, 8> fixed = {"\x1b[?1h",    "\x1b[?1l",    "\x1b[?1004h", "\x1b[?1004l",
                                                            "\x1b[?2004h", "\x1b[?2004l", "\x1b=",       "\x1b>"};
  for (auto f : fixed)
    if (s.substr(0, f.size()) == f) return f.size();
  // The keyboard flags: ESC [ = <digits> ; 1 u
  constexpr std::string_view head = "\x1b[=";
  if (s.substr(0, head.size()) != head) return 0;
  std::size_t i = head.size();
  const std::size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits) return 0;
  if (s.substr(i, 3) != ";1u") return 0;
  return i + 3;
}

}  // namespace

ModeSyncFilter filter_mode_sync(std::string_view bytes) {
  ModeSyncFilter out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (const std::size_t n = allowed_at(bytes.substr(i))) {
      out.kept.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    out.dropped = true;
    // Skip to the next sequence start: nothing of an unknown one reaches the terminal.
    const std::size_t next = bytes.find('\x1b', i + 1);
    i = next == std::string_view::npos ? bytes.size() : next;
  }
  return out;
}

}  // namespace jiv::mux_client
