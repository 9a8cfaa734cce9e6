/*
 * Mints random version-4 UUIDs and derives the short handles by which ids are matched. Minting
 * draws 16 bytes from an injectable entropy source, stamps the version and variant bits, and may
 * repeat until the 8-character head is unused. Shortening and trimming walk UTF-8 through one
 * lenient decoder, so malformed input still advances byte by byte. The UUID checks share one
 * splitter, whose third group opens with the version digit that the handle and harness decisions
 * depend on.
 */
#include "registry/identity/identity.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text/text.h"
#include "os/entropy/entropy.h"

namespace jiv::identity {

namespace {

constexpr size_t kHandleChars = 8;
constexpr int kUniqueDraws = 64;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the scalar starting at s[i]; `len` gets its byte length. Malformed
// bytes count as one character of their own so that nothing loops forever.
uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
  // four. A sequence cut off by the end of the text falls back to length 1.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  for (size_t k = 1; k < n; ++k)
    if (!is_continuation(static_cast<unsigned char>(s[i + k]))) n = 1;
  len = n;
  if (n == 1) return c;
  // The mask keeps the payload bits of the lead byte: for C3 A4, 0xC3 & 0x1F is 3, and (3 << 6) |
  // 0x24 gives 0xE4.
  uint32_t cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Byte length of the first `chars` characters of `s`.
size_t prefix_bytes(std::string_view s, size_t chars) {
  size_t i = 0;
  for (size_t n = 0; n < chars && i < s.size(); ++n) {
    size_t len = 1;
    decode_at(s, i, len);
    i += len;
  }
  return i;
}

// Byte offset where the last `chars` characters of `s` begin.
size_t suffix_start(std::string_view s, size_t chars) {
  size_t i = s.size();
  for (size_t n = 0; n < chars && i > 0; ++n) {
    size_t j = i - 1;
    size_t back = 0;
    // At most three steps back, since a four-byte character has three continuation bytes.
    while (j > 0 && back < 3 && is_continuation(static_cast<unsigned char>(s[j]))) {
      --j;
      ++back;
    }
    size_t len = 1;
    decode_at(s, j, len);
    // A stray continuation byte that does not belong to the lead byte found counts alone.
    i = (j + len == i) ? j : i - 1;
  }
  return i;
}

// Tests the whole id, not the piece, because the suffix of a "ses_" id no longer carries the
// prefix.
std::string shorten(std::string_view id, std::string_view piece) {
  return is_ses_id(id) ? std::string(piece) : ascii_lower(piece);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The five "-" groups of a UUID-shaped text, or nothing.
std::optional<std::vector<std::string_view>> uuid_groups(std::string_view text) {
  static constexpr size_t kLens[5] = {8, 4, 4, 4, 12};
  std::vector<std::string_view> groups;
  size_t start = 0;
  while (true) {
    size_t dash = text.find('-', start);
    groups.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    // Stops at the sixth group, so a text full of dashes is not split to its end.
    if (groups.size() > 5) return std::nullopt;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (groups.size() != 5) return std::nullopt;
  for (size_t g = 0; g < 5; ++g) {
    if (groups[g].size() != kLens[g]) return std::nullopt;
    for (char c : groups[g])
      if (!is_hex(c)) return std::nullopt;
  }
  return groups;
}

}  // namespace

Result<void, MintError> os_entropy(uint8_t* buf, size_t len) {
  if (int e = entropy::fill(buf, len); e != 0) return Err(MintError{std::string(std::strerror(e))});
  return {};
}

Result<std::string, MintError> mint_jiv_id(const EntropySource& source) {
  uint8_t b[16];
  if (auto ok = source(b, sizeof b); !ok) return Err(MintError{"could not mint an jiv_id: " + ok.error().message()});
  // Byte 6 gets the version nibble 4 and byte 8 the variant bits 10, so the fourth group starts
  // with 8, 9, a or b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string h = text::hex_lower(b, sizeof b);
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out.append(h, 2 * i, 2);
  }
  return out;
}

Result<std::string, MintError> mint_unique_jiv_id(const TakenSet& taken, const EntropySource& source) {
  if (taken.empty()) return mint_jiv_id(source);
  for (int draw = 0; draw < kUniqueDraws; ++draw) {
    auto id = mint_jiv_id(source);
    // An entropy failure is returned at once; only collisions are drawn again.
    if (!id) return id;
    // The match is exact and minted ids are lower case, so an entry containing upper-case letters
    // never blocks a head.
    if (taken.find(std::string_view(*id).substr(0, kHandleChars)) == taken.end()) return id;
  }
  return Err(MintError{"could not mint a unique jiv_id head after 64 draws"});
}

bool is_uuid_shaped(std::string_view text) { return uuid_groups(text).has_value(); }

std::optional<std::string> jiv_handle(const std::optional<std::string>& jiv_id,
                                      const std::vector<std::string>& excluded) {
  if (!jiv_id) return std::nullopt;
  auto groups = uuid_groups(*jiv_id);
  if (!groups || (*groups)[2][0] != '4') return std::nullopt;
  for (const auto& e : excluded)
    if (ascii_iequals(*jiv_id, e)) return std::nullopt;
  return ascii_lower((*groups)[0]);
}

std::string canonical_handle(std::string_view id) { return shorten(id, id.substr(0, prefix_bytes(id, kHandleChars))); }

std::string legacy_suffix_handle(std::string_view id) { return shorten(id, id.substr(suffix_start(id, kHandleChars))); }

std::optional<unsigned> session_handle_tier(std::string_view query, std::string_view session_id) {
  std::string_view q = trim_white_space(query);
  if (session_id.empty() || q.empty()) return std::nullopt;
  const std::string canonical = canonical_handle(session_id);
  const std::string suffix = legacy_suffix_handle(session_id);
  const bool exact = is_ses_id(session_id);
  auto same = [&](std::string_view a, std::string_view b) { return exact ? a == b : ascii_iequals(a, b); };
  // Tiers are tried from the strongest, so an id of at most 8 characters, whose handles cover all
  // of it, reports 0.
  if (same(q, session_id)) return 0u;
  if (same(q, canonical)) return 1u;
  if (same(q, suffix)) return 2u;
  return std::nullopt;
}

std::optional<std::string> harness_of_session_id(std::string_view session_id) {
  std::string_view t = trim_white_space(session_id);
  if (t.empty()) return std::nullopt;
  if (is_ses_id(t)) {
    // An empty remainder counts as alphanumeric, so a bare "ses_" is opencode. With any other
    // character the id falls through to the UUID test, which its "s" fails.
    bool alnum = true;
    for (char c : t.substr(4)) alnum = alnum && is_ascii_alnum(c);
    if (alnum) return std::string("opencode");
  }
  auto groups = uuid_groups(t);
  if (!groups) return std::nullopt;
  char version = (*groups)[2][0];
  if (version == '7') return std::string("codex");
  if (version == '4') return std::string("claude");
  return std::nullopt;
}

bool is_ses_id(std::string_view id) { return id.substr(0, 4) == "ses_"; }

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 1;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Stepping back by whole characters keeps a multi-byte space such as U+3000 from being split.
    size_t start = suffix_start(text.substr(0, end), 1);
    size_t len = 1;
    if (!is_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace jiv::identity
