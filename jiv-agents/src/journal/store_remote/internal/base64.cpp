/*
 * Turns bytes into unpadded Base64 text and back. encode packs three bytes into a 24-bit number
 * and cuts it into four six-bit indexes into kAlphabet; decode runs the other way, one character
 * at a time through sextet_of, which must stay the exact inverse of that table.
 */
#include "journal/store_remote/base64.h"

#include <fmt/format.h>

namespace jiv::store_remote::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string encode(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left over needs two characters and two bytes need three, the missing low bits being
  // zero: the single byte 77 gives indexes 19 and 16, "TQ".
  std::size_t left = bytes.size() - i;
  if (left == 1) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (left == 2) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One sextet alone carries less than a byte: no encoding ends that way.
  if (text.size() % 4 == 1) return Err(fmt::format("invalid Base64 length {}", text.size()));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int s = sextet_of(static_cast<unsigned char>(text[i]));
    if (s < 0)
      return Err(fmt::format("invalid Base64 byte {} at offset {}",
                             static_cast<unsigned>(static_cast<unsigned char>(text[i])), i));
    acc = (acc << 6) | static_cast<std::uint32_t>(s);
    bits += 6;
    // Of acc only the low `bits` bits still count, so older ones may shift out. For "TQ", 12 bits
    // hold 1232; shifting by 4 yields 77, and the 4 bits left over are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace jiv::store_remote::base64
