#include "mux/input/mouse.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace jiv::mouse {

namespace {

constexpr std::string_view kIntro = "\x1b[<";
// Parameter bytes allowed before the final letter.
constexpr std::size_t kMaxParams = 25;

uint16_t cell(uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v == 0 ? 0 : v - 1, 65535)); }

}  // namespace

namespace {

// A report from its fields: the button byte, column, row and the final letter.
inline Parsed decided(uint32_t b, uint32_t col, uint32_t row, bool press, std::size_t length) {
  Parsed p;
  p.length = length;
  p.kind = Parsed::Kind::Invalid;
  proto::MouseKind kind;
  using K = proto::MouseKind::Kind;
  static constexpr proto::MouseButton buttons[3] = {proto::MouseButton::Left, proto::MouseButton::Middle,
                                                    proto::MouseButton::Right};
  if (b & 64) {
    kind.kind = (b & 1) ? K::WheelDown : K::WheelUp;
  } else if (b & 32) {
    if ((b & 3) == 3)
      kind.kind = K::Move;
    else
      kind = {K::Drag, buttons[b & 3]};
  } else {
    if ((b & 3) == 3) return p;
    kind = {press ? K::Press : K::Release, buttons[b & 3]};
  }
  p.kind = Parsed::Kind::Valid;
  p.report = {proto::MouseEvent{cell(row), cell(col), kind}, (b & 4) != 0};
  return p;
}

// Every byte of a report, checked one at a time.
inline Parsed parse_bytewise(std::string_view s) {
  Parsed p;
  // One pass: the fields are read as the bytes go by, but whether they make a
  // report is decided only at the final letter (until then it may be unfinished).
  uint64_t f[3] = {0, 0, 0};
  size_t n = 0, len = 0, semis = 0;
  bool bad = false;
  size_t i = 0;
  for (;; ++i) {
    if (i >= s.size()) return p;  // unfinished
    if (i >= kMaxParams) {
      // Past 25 parameter bytes only the final letter may come.
      if (s[i] == 'M' || s[i] == 'm') break;
      p.kind = Parsed::Kind::Invalid;
      return p;
    }
    const auto d = static_cast<unsigned>(static_cast<unsigned char>(s[i]) - '0');
    if (d < 10) {
      // n stays below 3 here: a third ';' already marked the report bad and capped n.
      f[n] = f[n] * 10 + d;
      bad |= f[n] > UINT32_MAX;
      ++len;
      continue;
    }
    const char c = s[i];
    if (c == ';') {
      bad |= len == 0 || n >= 2;
      n = std::min<size_t>(n + 1, 2);
      ++semis;
      len = 0;
      continue;
    }
    if (c == 'M' || c == 'm') break;
    p.kind = Parsed::Kind::Invalid;
    return p;
  }
  if (bad || semis != 2 || len == 0) {
    p.kind = Parsed::Kind::Invalid;
    p.length = i + 1;
    return p;
  }
  return decided(static_cast<uint32_t>(f[0]), static_cast<uint32_t>(f[1]), static_cast<uint32_t>(f[2]),
                 s[i] == 'M', i + 1);
}

// Inlined into the cut-out loop, which runs it once per report. The report a
// terminal sends, three short numbers between two semicolons and the final
// letter within the parameter limit, is read field by field; anything else
// (a long number, a byte out of place, the report cut short) byte by byte.
inline Parsed parse_report(std::string_view s) {
  const std::size_t limit = std::min(s.size(), kMaxParams);
  uint32_t f[3];
  std::size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    const std::size_t start = i;
    uint32_t v = 0;
    // Nine digits at most: the value stays far inside 32 bits.
    for (unsigned d; i < limit && i - start < 9 && (d = static_cast<unsigned>(static_cast<unsigned char>(s[i]) - '0')) < 10;
         ++i)
      v = v * 10 + d;
    if (i == start || i >= limit || s[i] != (k < 2 ? ';' : s[i] == 'm' ? 'm' : 'M')) return parse_bytewise(s);
    f[k] = v;
    ++i;
  }
  return decided(f[0], f[1], f[2], s[i - 1] == 'M', i);
}

}  // namespace

Parsed parse_sgr(std::string_view s) { return parse_report(s); }

void extract_mouse(std::string& carry, std::string_view bytes, std::vector<Report>& reports, std::string& rest) {
  std::string joined;
  std::string_view buf = bytes;
  if (!carry.empty()) {
    joined = std::move(carry);
    carry.clear();
    joined.append(bytes);
    buf = joined;
  }
  rest.reserve(rest.size() + buf.size());
  std::size_t p = 0;
  while (p < buf.size()) {
    // Plain bytes up to the next escape go on whole.
    const std::size_t esc = buf.find('\x1b', p);
    if (esc == std::string_view::npos) {
      rest.append(buf.substr(p));
      break;
    }
    rest.append(buf.substr(p, esc - p));
    p = esc;
    if (buf.size() - p < kIntro.size() || buf[p + 1] != '[' || buf[p + 2] != '<') {
      rest.push_back(buf[p++]);
      continue;
    }
    const Parsed parsed = parse_report(buf.substr(p + kIntro.size()));
    switch (parsed.kind) {
      case Parsed::Kind::Valid:
        reports.push_back(parsed.report);
        p += kIntro.size() + parsed.length;
        break;
      case Parsed::Kind::Invalid:
        rest.push_back(buf[p++]);
        break;
      case Parsed::Kind::Unfinished:
        carry.assign(buf.substr(p));
        return;
    }
  }
}

void extract_mouse(std::string& carry, std::string&& bytes, std::vector<Report>& reports, std::string& rest) {
  if (carry.empty() && rest.empty() && bytes.find('\x1b') == std::string::npos) {
    rest = std::move(bytes);
    return;
  }
  extract_mouse(carry, std::string_view(bytes), reports, rest);
}

}  // namespace jiv::mouse
