/*
 * Works out the node for a spawn from a JSON object of facts. resolve_node tries the flag, then
 * the prompt, then the environment, and stops at the first that yields a node. For the prompt,
 * seed_text picks one argument and scan_seed_node reads an id from its first line. Unusable input
 * yields an empty result, not an error, so the next source gets its turn. The helpers pass views
 * and pointers into the caller's strings, and the public functions copy before returning.
 */
#include "graph/nodes/node_seed.h"

#include <vector>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "harness/provider/provider.h"

namespace jiv::node_seed {
namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

constexpr std::string_view kMessageEq = "--message=";

// The text with a leading "--message=" removed when it carries one.
std::string_view without_message_eq(std::string_view t) {
  if (t.size() >= kMessageEq.size() && t.substr(0, kMessageEq.size()) == kMessageEq) t.remove_prefix(kMessageEq.size());
  return t;
}

// The member as a string, or nothing for a missing member or another JSON type.
const std::string* str_member(const Json& facts, const char* key) {
  if (!facts.is_object()) return nullptr;
  auto it = facts.find(key);
  if (it == facts.end() || !it->is_string()) return nullptr;
  // The pointer refers into facts and is valid only while facts lives unchanged.
  return it->get_ptr<const std::string*>();
}

// "seed_index" when it holds a non-negative integer.
std::optional<uint64_t> seed_index(const Json& facts) {
  if (!facts.is_object()) return std::nullopt;
  auto it = facts.find("seed_index");
  if (it == facts.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // An index assigned from a plain int is stored as signed, as with the 1 set by spawn_node_cwd,
  // so the unsigned test alone would miss it. A negative index counts as absent, which sends
  // seed_text to its scan.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

bool alphanumeric(char32_t cp) { return text::is_alphanumeric(cp); }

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
    // Step back over UTF-8 continuation bytes to the start of the last character, so that a
    // multi-byte letter is judged whole.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(w[start]) & 0xC0) == 0x80) --start;
    auto cp = text::decode_lenient(w, start);
    // The length check makes sure the decoded character ends exactly at end and does not reach
    // into bytes already cut off.
    if (cp.valid && cp.len == end - start && alphanumeric(cp.cp)) break;
    end = start;
  }
  return w.substr(begin, end - begin);
}

// Words are views into line and are never empty, so callers may read their first byte unchecked.
// Invalid bytes count as part of a word.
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

bool is_dispatch_verb_token(std::string_view word) { return provider::parse_verb_token(word).has_value(); }

bool has_node_id_shape(std::string_view t) {
  size_t dash = t.find('-');
  // A dash at position 0 is refused here, which makes the read of t[0] below valid even for short
  // input.
  if (dash == std::string_view::npos || dash < 1 || dash > 8) return false;
  if (!(t[0] >= 'a' && t[0] <= 'z')) return false;
  for (char c : t.substr(1, dash - 1))
    if (!lower_or_digit(c)) return false;
  // Splitting at the first dash leaves any further dash in this part, where the digit test refuses
  // it: "ab-12-cd" fails on "12-cd".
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
    // An opening quote marks the start of prose and ends the whole scan, so a plain id in the next
    // word is not considered either.
    if (w[i][0] == '"' || w[i][0] == '\'') return std::nullopt;
    // Punctuation goes first, then ASCII capitals are lowered, because the shape test accepts
    // neither: "(AB-12CD)," becomes "ab-12cd".
    std::string id(strip_ends(w[i]));
    for (char& c : id)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (has_node_id_shape(id)) return id;
  }
  return std::nullopt;
}

std::optional<std::string> seed_text(const Json& facts) {
  const Json* argv = nullptr;
  if (facts.is_object())
    if (auto it = facts.find("argv"); it != facts.end() && it->is_array()) argv = &*it;
  if (auto i = seed_index(facts)) {
    // A caller that points at the prompt is taken at its word: no scan behind it.
    if (!argv || *i >= argv->size() || !(*argv)[*i].is_string()) return std::nullopt;
    std::string_view t = (*argv)[*i].get_ref<const std::string&>();
    const std::string* form = str_member(facts, "seed_form");
    if (form && *form == "message_eq") t = without_message_eq(t);
    return std::string(t);
  }
  if (!argv) return std::nullopt;
  // Without an index, the first argument that opens with a verb token is the prompt; slot 0 is the
  // command word. A prose prompt is therefore found only through seed_index.
  for (size_t i = 1; i < argv->size(); ++i) {
    if (!(*argv)[i].is_string()) continue;
    std::string_view t = without_message_eq((*argv)[i].get_ref<const std::string&>());
    auto w = words(t);
    if (!w.empty() && is_dispatch_verb_token(w[0])) return std::string(t);
  }
  return std::nullopt;
}

Json resolve_node(const Json& facts) {
  auto hit = [](std::string node, const char* source) {
    Json out = Json::object();
    out["node"] = std::move(node);
    out["source"] = source;
    return out;
  };
  if (const std::string* flag = str_member(facts, "flag_node")) {
    std::string_view t = text::trim(*flag, text::Blanks::Unicode);
    // The flag is trimmed but not checked for id shape or lowered; a blank one falls through to
    // the prompt.
    if (!t.empty()) return hit(std::string(t), "flag");
  }
  if (auto seed = seed_text(facts))
    if (auto node = scan_seed_node(*seed)) return hit(std::move(*node), "payload");
  if (const std::string* env = str_member(facts, "env_node")) {
    std::string_view t = text::trim(*env, text::Blanks::Unicode);
    if (!t.empty()) return hit(std::string(t), "env");
  }
  // Both members are present even without a node, so callers can test the type of "node" directly.
  Json none = Json::object();
  none["node"] = nullptr;
  none["source"] = nullptr;
  return none;
}

}  // namespace jiv::node_seed
