/*
 * Packs and unpacks the keeper socket's frames and picks a session id out of a child's argv. The
 * encoders all build on one function that writes tag, length and body. Decoding looks only at the
 * front of the buffer, waits until the announced body has fully arrived, and then judges the tag
 * and size; the caller drops the consumed bytes and calls again.
 */
#include "protocol/keeper_frame/keeper_frame.h"

namespace jiv::pane_keeper {

namespace {

// Lowest byte first, whatever the host's byte order: 0x01020304 is written as 04 03 02 01.
void put_u32(std::string& out, uint32_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

// The caller must have checked that 4 bytes exist from `at`. The cast to `uint8_t` stops bytes of
// 0x80 and above from being sign-extended into the result.
uint32_t get_u32(std::string_view b, std::size_t at) {
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(b[at + i]);
  return n;
}

uint16_t get_u16(std::string_view b, std::size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

// Tests the length and the four dash positions only; the other characters are not examined.
bool uuid_shaped(std::string_view s) {
  return s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-';
}

}  // namespace

std::string encode(uint8_t tag, std::string_view body) {
  std::string out;
  out.reserve(kHeader + body.size());
  out.push_back(static_cast<char>(tag));
  put_u32(out, static_cast<uint32_t>(body.size()));
  out.append(body);
  return out;
}

std::string encode_size(uint8_t tag, uint16_t rows, uint16_t cols) {
  // 24 rows and 300 columns become 18 00 2c 01 in hex.
  char body[4] = {static_cast<char>(rows & 0xff), static_cast<char>(rows >> 8), static_cast<char>(cols & 0xff),
                  static_cast<char>(cols >> 8)};
  // The explicit length matters, as the body may hold zero bytes and has no terminator.
  return encode(tag, std::string_view(body, 4));
}

std::string encode_exit(uint32_t code) {
  std::string body;
  put_u32(body, code);
  return encode(kExit, body);
}

std::optional<uint32_t> body_length(std::string_view buf) {
  if (buf.size() < kHeader) return std::nullopt;
  return get_u32(buf, 1);
}

Decode decode(std::string_view buf) {
  Decode d;
  if (buf.size() < kHeader) return d;
  uint8_t tag = static_cast<uint8_t>(buf[0]);
  uint32_t n = get_u32(buf, 1);
  // Subtracting is sound because the header check came first. An incomplete frame stays
  // `need_more` even when its tag is unknown.
  if (buf.size() - kHeader < n) return d;
  d.value.tag = tag;
  d.consumed = kHeader + static_cast<uint64_t>(n);
  switch (tag) {
    case kInput:
    case kInfo:
    case kOutput:
      d.value.bytes.assign(buf.substr(kHeader, n));
      d.kind = Decode::frame;
      return d;
    // A body on these tags is ignored but still counted in `consumed`, so the next frame starts in
    // the right place.
    case kEndChild:
    case kHello:
      d.kind = Decode::frame;
      return d;
    case kResize:
    case kResized:
      // Leaving the switch leads to the error result below, as for an unknown tag.
      if (n != 4) break;
      d.value.rows = get_u16(buf, kHeader);
      d.value.cols = get_u16(buf, kHeader + 2);
      d.kind = Decode::frame;
      return d;
    case kExit:
      if (n != 4) break;
      d.value.code = get_u32(buf, kHeader);
      d.kind = Decode::frame;
      return d;
    default:
      break;
  }
  d.kind = Decode::error;
  // An error consumes nothing, so a caller that simply retried the same buffer would get the same
  // error.
  d.consumed = 0;
  d.message = "frame tag " + std::to_string(tag) + " with " + std::to_string(n) + " payload byte(s) is not a keeper frame";
  return d;
}

// The first recognised flag decides, even when its value is unusable: `--resume not-a-uuid
// --session-id x` gives none.
std::optional<std::string> session_id_from_argv(const std::vector<std::string>& argv) {
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string_view a = argv[i];
    bool has_next = i + 1 < argv.size();
    if (a == "--session-id") {
      if (!has_next || argv[i + 1].empty()) return std::nullopt;
      return argv[i + 1];
    }
    if (a.size() > 12 && a.starts_with("--session-id=")) {
      std::string_view v = a.substr(13);
      if (v.empty()) return std::nullopt;
      return std::string(v);
    }
    if (a == "--resume" || a == "--conversation") {
      if (has_next && uuid_shaped(argv[i + 1])) return argv[i + 1];
      return std::nullopt;
    }
    if (a.size() > 14 && a.starts_with("--conversation=")) {
      std::string_view v = a.substr(15);
      // 51 is the 15 characters of "--conversation=" plus the 36 of a UUID.
      if (a.size() == 51 && uuid_shaped(v)) return std::string(v);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace jiv::pane_keeper
