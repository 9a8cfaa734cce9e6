/*
 * Copies text byte by byte, leaving printable bytes alone and handing control characters to
 * `put_escape`, which appends their visible form.
 */
#include "base/text/visible.h"

#include <cstdio>

namespace jiv::text {

namespace {

void put_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      // Four characters and the terminating NUL fit: ESC becomes `\x1b`.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
}

}  // namespace

std::string visible_controls(std::string_view s, LineFeeds lf) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' && lf == LineFeeds::Keep) {
      out += '\n';
    } else if (c < 0x20 || c == 0x7f) {
      put_escape(out, c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // U+0080..U+009F, two bytes in UTF-8: CSI (U+009B) starts a sequence on its own.
      put_escape(out, static_cast<unsigned char>(s[i + 1]));
      // Skips the second byte, already shown: C2 9B comes out as the single escape `\x9b`, named
      // by its code point.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace jiv::text
