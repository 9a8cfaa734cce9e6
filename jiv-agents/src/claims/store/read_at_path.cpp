#include "claims/store/read_at_path.h"

#include <fmt/format.h>

#include "base/text/text.h"
#include "claims/store/claim_db.h"

namespace jiv::claim_store {

namespace fs = std::filesystem;
using claims::ClaimRecord;

namespace {

constexpr std::string_view kSuffix = ".lock";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offset of the first byte that does not begin a well-formed UTF-8 sequence.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto cp = text::decode_lenient(s, i);
    if (!cp.valid || !text::valid_utf8(s.substr(i, cp.len))) return i;
    i += cp.len;
  }
  return s.size();
}

// "%XX" escapes back to bytes; every other character stands for itself. The
// stem is valid UTF-8, so the two characters after a "%" are whole code points.
Result<std::string, std::string> decode_stem(std::string_view stem) {
  std::string out;
  out.reserve(stem.size());
  for (std::size_t i = 0; i < stem.size();) {
    if (stem[i] != '%') {
      out.push_back(stem[i++]);
      continue;
    }
    std::size_t at = i + 1;
    std::string_view digits[2];
    for (auto& d : digits) {
      if (at >= stem.size()) return Err(std::string("invalid encoded claim key"));
      std::size_t len = text::decode_lenient(stem, at).len;
      d = stem.substr(at, len);
      at += len;
    }
    int hi = digits[0].size() == 1 ? hex_digit(digits[0][0]) : -1;
    int lo = digits[1].size() == 1 ? hex_digit(digits[1][0]) : -1;
    if (hi < 0 || lo < 0) return Err(std::string("invalid digit found in string"));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i = at;
  }
  if (!text::valid_utf8(out))
    return Err(fmt::format("invalid utf-8 sequence from index {}", first_invalid_utf8(out)));
  return out;
}

}  // namespace

Result<std::optional<ClaimRecord>, std::string> read_at_path(const fs::path& lock_file) {
  if (!lock_file.has_parent_path()) return Err(std::string("claim locator has no parent"));
  fs::path dir = lock_file.parent_path();
  std::string name = lock_file.filename().string();
  if (!text::valid_utf8(name) || name.size() < kSuffix.size() ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return Err(std::string("claim locator has no encoded key"));
  std::string_view stem = std::string_view(name).substr(0, name.size() - kSuffix.size());
  JIV_ASSIGN_OR_RETURN(auto key, decode_stem(stem));
  // One key, one file name: a name that spells an escape another way is not the key's.
  if (claims::encode_key(key) != stem) return Err(std::string("claim locator key is not canonical"));
  JIV_ASSIGN_OR_RETURN(auto db, db_for_read(dir, key));
  if (!db) return std::optional<ClaimRecord>();
  auto rec = record_for(*db, key);
  if (!rec) return Err(claims::ReadError{claims::ReadError::Kind::Corrupted, rec.error()}.message());
  return std::move(*rec);
}

}  // namespace jiv::claim_store

namespace jiv::claims {

Result<ClaimRecord, ReadError> read_claim_file(const std::filesystem::path& lock_file) {
  auto rec = claim_store::read_at_path(lock_file);
  if (!rec) return Err(ReadError{ReadError::Kind::Corrupted, rec.error()});
  if (!*rec) return Err(ReadError{ReadError::Kind::GoneAway, {}});
  return std::move(**rec);
}

}  // namespace jiv::claims
