/*
 * Turns a JSON archive on disk into its `entries` rows, a verdict on its shape, or an Unreadable
 * error. The order of steps matters: the capped read comes first, then the UTF-8 and blank checks,
 * and only decodable text is patched for number words and parsed. Apart from a missing file,
 * trouble before parsing is an error, while text that decodes but has the wrong shape is a
 * successful result whose kind tells the caller what was found. No state is kept between calls.
 */
#include "graph/store/archive_read.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "os/safe_read/safe_read.h"

namespace jiv::graph_store {

namespace fs = std::filesystem;

namespace {

StoreError unreadable(const fs::path& path, std::string detail) {
  StoreError e = StoreError::of(StoreError::Kind::Unreadable, std::move(detail));
  e.path = path.string();
  return e;
}

// The index of the first byte that does not start a well-formed UTF-8
// sequence, or npos: the decoder's report names where the text went wrong.
size_t first_invalid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len;
    // These bounds apply to the second byte only. The four special lead bytes narrow them to shut
    // out overlong forms, surrogates and code points above U+10FFFF: E0 80 80 fails because 0x80
    // is below 0xA0.
    unsigned lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte, and the loop below
    // never reads past the end.
    if (i + len > s.size()) return i;
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      unsigned min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

// Keeps a word from matching as the prefix of a longer one, so NaNx stays as it is and later fails
// to parse.
bool ends_token(std::string_view text, size_t at) {
  if (at >= text.size()) return true;
  char c = text[at];
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == '}' || c == ']';
}

}  // namespace

std::string null_number_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (in_string) {
      out += c;
      // An escape and the byte after it are copied as a pair, so an escaped quote does not end the
      // string.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    bool replaced = false;
    // The signed form needs its own entry: if the minus were copied by itself, the output would be
    // "-null", which is not JSON.
    for (std::string_view word : {"-Infinity", "Infinity", "NaN"}) {
      if (text.substr(i, word.size()) == word && ends_token(text, i + word.size())) {
        out += "null";
        i += word.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += c;
      ++i;
    }
  }
  return out;
}

Result<ArchiveRead, StoreError> read_archive_raw(const fs::path& path) {
  std::error_code ec;
  // No metadata, for whatever reason, is no archive to read.
  if (auto st = fs::status(path, ec); ec || st.type() == fs::file_type::not_found) return ArchiveRead{};
  auto read = safe_read::read_regular(path, safe_read::kStoreDocCap);
  if (!read) {
    if (read.error().kind == safe_read::ReadError::Kind::missing) return ArchiveRead{};
    // A zero errno means the reader has no system error to show, so its own reason is used
    // instead.
    int err = read.error().err;
    return Err(unreadable(path, err ? std::string(std::strerror(err)) : read.error().reason));
  }
  std::string text = std::move(*read);
  if (size_t bad = first_invalid_utf8(text); bad != std::string::npos)
    return Err(unreadable(path, fmt::format("not UTF-8: invalid utf-8 sequence from index {}", bad)));
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return Err(unreadable(path, "empty (zero bytes)"));
  // Spares most of the work for archives without such words. A hit inside a string is harmless,
  // since the rewrite copies strings unchanged.
  if (text.find("Infinity") != std::string::npos || text.find("NaN") != std::string::npos)
    text = null_number_words(text);
  auto doc = json_text::parse(text);
  ArchiveRead out;
  // Malformed is set in advance, so the failing branches below only fill in the text; the other
  // outcomes overwrite the kind.
  out.kind = ArchiveRead::Kind::Malformed;
  if (!doc) {
    out.text = fmt::format("{} is not valid JSON", path.string());
    return out;
  }
  if (!doc->is_object()) {
    out.text = fmt::format("{} root is not a JSON object", path.string());
    return out;
  }
  auto e = doc->find("entries");
  if (e == doc->end()) {
    out.kind = ArchiveRead::Kind::NoEntries;
    return out;
  }
  if (!e->is_array()) {
    out.text = fmt::format("{} 'entries' is not a list", path.string());
    return out;
  }
  out.kind = ArchiveRead::Kind::Entries;
  for (auto& row : *e) out.entries.push_back(std::move(row));
  return out;
}

}  // namespace jiv::graph_store
