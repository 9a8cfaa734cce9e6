/*
 * Decides whether a prompt's first line dispatches work on a node, and on which one. The line is
 * split into words at Unicode white space; the first must pass as a verb token, and the next two
 * are tried in turn, each trimmed of punctuation, lower-cased and checked for the shape of an id.
 * Only the text is judged: no store is read, so an id returned here may belong to no node.
 */
#include "graph/store/node_seed.h"

#include <vector>

#include <utf8proc.h>

#include "base/text/text.h"

namespace jiv::node_seed {
namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ASCII is answered by range checks; above 0x7F the Unicode category decides, and only letters and
// numbers pass, so a combining mark at the end of a word is stripped.
bool alphanumeric(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// The word without the characters at either end that are neither letters nor digits.
std::string_view strip_ends(std::string_view w) {
  size_t begin = 0;
  while (begin < w.size()) {
    auto cp = text::decode_lenient(w, begin);
    if (cp.valid && alphanumeric(cp.cp)) break;
    begin += cp.len;
  }
  size_t end = w.size();
  while (end > begin) {
    // Walks back over UTF-8 continuation bytes so that decoding starts at the last character's
    // lead byte: for a trailing » (C2 BB) start moves from BB to C2.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(w[start]) & 0xC0) == 0x80) --start;
    auto cp = text::decode_lenient(w, start);
    if (cp.valid && cp.len == end - start && alphanumeric(cp.cp)) break;
    end = start;
  }
  return w.substr(begin, end - begin);
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    auto cp = text::decode_lenient(line, i);
    if (cp.valid && text::is_unicode_space(cp.cp)) {
      i += cp.len;
      continue;
    }
    size_t start = i;
    while (i < line.size()) {
      auto c = text::decode_lenient(line, i);
      if (c.valid && text::is_unicode_space(c.cp)) break;
      i += c.len;
    }
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool is_dispatch_verb_token(std::string_view word) {
  if (word.empty() || (word[0] != '/' && word[0] != '$')) return false;
  std::string_view rest = word.substr(1);
  if (rest.find('/') != std::string_view::npos) return false;
  // Removed before the empty check, so "/jiv:" alone leaves nothing and is refused.
  if (rest.substr(0, 4) == "jiv:") rest.remove_prefix(4);
  if (rest.empty() || !lower_or_digit(rest[0])) return false;
  for (char c : rest.substr(1))
    if (!lower_or_digit(c) && c != '_' && c != '-') return false;
  return true;
}

bool has_node_id_shape(std::string_view t) {
  size_t dash = t.find('-');
  // Requiring the first dash at 1 to 8 refuses an empty text and makes t[0] readable; a second
  // dash lands in the hex part and fails there.
  if (dash == std::string_view::npos || dash < 1 || dash > 8) return false;
  if (!(t[0] >= 'a' && t[0] <= 'z')) return false;
  for (char c : t.substr(1, dash - 1))
    if (!lower_or_digit(c)) return false;
  std::string_view hex = t.substr(dash + 1);
  if (hex.size() < 4 || hex.size() > 8) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> scan_seed_node(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (text.find('\n') != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto w = words(line);
  if (w.empty() || !is_dispatch_verb_token(w[0])) return std::nullopt;
  // Only the two words after the verb may name the node: later words are prose.
  for (size_t i = 1; i < w.size() && i <= 2; ++i) {
    // A word that opens with a quote ends the whole scan, so in "/work 'x' abc-12ef" the id is not
    // reached. words() yields no empty word, which makes [0] valid.
    if (w[i][0] == '"' || w[i][0] == '\'') return std::nullopt;
    std::string id(strip_ends(w[i]));
    for (char& c : id)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (has_node_id_shape(id)) return id;
  }
  return std::nullopt;
}

}  // namespace jiv::node_seed
