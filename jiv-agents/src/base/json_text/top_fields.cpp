#include "base/json_text/top_fields.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define JIV_JSON_AVX2 1
#endif

#include "base/text/text.h"

namespace jiv::json_text {

namespace {

constexpr std::size_t kPlainDepth = 64;
constexpr std::size_t kPlainDigits = 18;
constexpr std::size_t kPlainMembers = 64;
// The fewest bytes of text a node takes in the documents read here: a key, its
// quotes and colon, and a short value.
constexpr std::size_t kBytesPerNode = 16;

#if defined(JIV_JSON_AVX2)
// Thirty-two at a time where the processor can: the first byte that stops the
// run, or the place where fewer than thirty-two are left.
__attribute__((target("avx2"))) std::size_t plain_run_end_wide(std::string_view s, std::size_t i) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i last_control = _mm256_set1_epi8(0x1F);
  for (; i + 32 <= s.size(); i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + i));
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, last_control), v);
    const __m256i stop =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)), control);
    if (const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(stop)))
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  return i;
}

#endif

// Past the bytes from `i` on that a string holds as they are: eight at a time
// while none of the eight is a quote, a backslash or a control character.
std::size_t plain_run_end(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  // Sixteen at a time where the instructions exist: the first byte that stops
  // the run is found in the block itself. Most strings (keys, ids, names) end
  // in their first block; a longer one is taken thirty-two at a time where the
  // processor can, and a byte that stops it is found again at once below.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  for (bool first = true; i + 16 <= s.size(); i += 16, first = false) {
#if defined(JIV_JSON_AVX2)
    if (!first && text::cpu_has_avx2()) {
      i = plain_run_end_wide(s, i);
      if (i + 16 > s.size()) break;
    }
#endif
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // A byte below 0x20 is its own unsigned minimum with 0x1F.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    if (const int mask = _mm_movemask_epi8(stop)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  auto has_zero = [](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  for (uint64_t w; i + sizeof w <= s.size(); i += sizeof w) {
    std::memcpy(&w, s.data() + i, sizeof w);
    const bool below_space = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
    if (below_space || has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\'))) break;
  }
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++i;
  }
  return i;
}

// One pass over the text; every method returns false where the shape is not
// the plain one (or not JSON at all).
class Scan {
 public:
  explicit Scan(std::string_view text) : s_(text) {}

  bool at_end() {
    skip_space();
    return i_ == s_.size();
  }

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool peek(char c) {
    skip_space();
    return i_ < s_.size() && s_[i_] == c;
  }

  bool take(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }

  // A string; its raw text (between the quotes) in `raw`, and whether it held an escape.
  bool string(std::string_view& raw, bool& escaped) {
    if (!take('"')) return false;
    const std::size_t from = i_;
    escaped = false;
    while (i_ < s_.size()) {
      i_ = plain_run_end(s_, i_);
      if (i_ >= s_.size()) break;
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        raw = s_.substr(from, i_ - from);
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        const char e = s_[i_ + 1];
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
          return false;  // \u, or not JSON
        escaped = true;
        i_ += 2;
        continue;
      }
      ++i_;
    }
    return false;
  }

  bool number() {
    skip_space();
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    const std::size_t digits = i_;
    if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return false;
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ - digits > kPlainDigits) return false;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      const std::size_t fraction = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == fraction) return false;
    }
    return i_ >= s_.size() || (s_[i_] != 'e' && s_[i_] != 'E');
  }

  // Any value read into `nodes`, under the key `key`; the plain shape only.
  bool build(std::vector<PlainDoc::Node>& nodes, std::string_view key, std::size_t depth) {
    skip_space();
    if (i_ >= s_.size()) return false;
    const std::size_t at = nodes.size();
    nodes.push_back({});
    nodes[at].key = key;
    const char c = s_[i_];
    if (c == '"') {
      nodes[at].kind = PlainDoc::Node::String;
      if (!string(nodes[at].raw, nodes[at].escaped)) return false;
    } else if (c == '{' || c == '[') {
      const bool object = c == '{';
      nodes[at].kind = object ? PlainDoc::Node::Object : PlainDoc::Node::Array;
      if (depth + 1 > kPlainDepth) return false;
      ++i_;
      if (!take(object ? '}' : ']')) {
        std::size_t members = 0;
        while (true) {
          std::string_view name;
          if (object) {
            bool escaped = false;
            if (!string(name, escaped) || escaped || !take(':')) return false;
            if (++members > kPlainMembers) return false;
            // A repeated name: the whole parse decides which value is kept.
            for (std::size_t j = at + 1; j < nodes.size(); j = nodes[j].end)
              if (nodes[j].key == name) return false;
          }
          if (!build(nodes, name, depth + 1)) return false;
          if (take(object ? '}' : ']')) break;
          if (!take(',')) return false;
        }
      }
    } else {
      const std::size_t from = i_;
      if (!skip_value(depth)) return false;
      nodes[at].raw = s_.substr(from, i_ - from);
    }
    nodes[at].end = nodes.size();
    return true;
  }

  bool word(std::string_view w) {
    skip_space();
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // Any value, read past; `depth` counts the arrays and objects around it.
  bool skip_value(std::size_t depth) {
    skip_space();
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '"': {
        std::string_view raw;
        bool escaped = false;
        return string(raw, escaped);
      }
      case '{':
        return container(depth + 1, '}', true);
      case '[':
        return container(depth + 1, ']', false);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

 private:
  bool container(std::size_t depth, char close, bool object) {
    if (depth > kPlainDepth) return false;
    ++i_;
    if (take(close)) return true;
    while (true) {
      if (object) {
        std::string_view key;
        bool escaped = false;
        if (!string(key, escaped) || !take(':')) return false;
      }
      if (!skip_value(depth)) return false;
      if (take(close)) return true;
      if (!take(',')) return false;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

namespace {

// The members of the object the scan stands at, each wanted string member
// picked (the last of its name deciding, whatever it holds); `other(key)`
// reads the value of a member that is not wanted, or answers none to have it
// skipped. False where the shape is not the plain one, a key is escaped (it
// could spell a wanted one) or a wanted string holds an escape.
template <class Other>
bool pick_members(Scan& scan, std::span<const std::string_view> keys, std::span<std::optional<std::string_view>> out,
                  std::size_t depth, Other other) {
  if (!scan.take('{')) return false;
  if (scan.take('}')) return true;
  while (true) {
    std::string_view key;
    bool key_escaped = false;
    if (!scan.string(key, key_escaped) || !scan.take(':')) return false;
    if (key_escaped) return false;
    std::size_t wanted = keys.size();
    for (std::size_t k = 0; k < keys.size(); ++k)
      if (keys[k] == key) wanted = k;
    if (wanted < keys.size() && scan.peek('"')) {
      std::string_view raw;
      bool escaped = false;
      if (!scan.string(raw, escaped) || escaped) return false;
      out[wanted] = raw;
    } else if (wanted < keys.size()) {
      if (!scan.skip_value(depth)) return false;
      // A later member of the same name decides, whatever it holds.
      out[wanted].reset();
    } else if (const std::optional<bool> read = other(key)) {
      if (!*read) return false;
    } else if (!scan.skip_value(depth)) {
      return false;
    }
    if (scan.take('}')) return true;
    if (!scan.take(',')) return false;
  }
}

}  // namespace

bool pick_top_fields(std::string_view text, std::span<const std::string_view> keys,
                     std::span<std::optional<std::string_view>> out) {
  if (!text::valid_utf8(text)) return false;
  Scan scan(text);
  return pick_members(scan, keys, out, 1, [](std::string_view) { return std::optional<bool>(); }) && scan.at_end();
}

bool pick_top_and_inner_fields(std::string_view text, std::span<const std::string_view> keys,
                               std::span<std::optional<std::string_view>> out, std::string_view inner,
                               std::span<const std::string_view> inner_keys,
                               std::span<std::optional<std::string_view>> inner_out) {
  if (!text::valid_utf8(text)) return false;
  Scan scan(text);
  auto other = [&](std::string_view key) -> std::optional<bool> {
    if (key != inner) return std::nullopt;
    // Each member of that name starts afresh: the last one decides.
    for (auto& o : inner_out) o.reset();
    if (!scan.peek('{')) return scan.skip_value(1);
    return pick_members(scan, inner_keys, inner_out, 2, [](std::string_view) { return std::optional<bool>(); });
  };
  return pick_members(scan, keys, out, 1, other) && scan.at_end();
}

bool PlainDoc::read(std::string_view text, bool known_utf8) {
  nodes_.clear();
  if (!known_utf8 && !text::valid_utf8(text)) return false;
  // Room for the nodes a text of this size usually holds, taken at once: grown
  // by doubling, a long document's nodes would be moved and touch twice the
  // memory. A text denser than that still grows as it is read.
  if (const std::size_t likely = text.size() / kBytesPerNode; likely > nodes_.capacity())
    nodes_.reserve(std::max(likely, 2 * nodes_.capacity()));
  Scan scan(text);
  if (!scan.peek('{')) return false;
  return scan.build(nodes_, {}, 0) && scan.at_end();
}

std::optional<std::size_t> PlainDoc::member(std::size_t i, std::string_view key) const {
  if (nodes_[i].kind != Node::Object) return std::nullopt;
  for (std::size_t j = i + 1; j < nodes_[i].end; j = nodes_[j].end)
    if (nodes_[j].key == key) return j;
  return std::nullopt;
}

const PlainDoc::Node* PlainDoc::string_member(std::size_t i, std::string_view key) const {
  auto j = member(i, key);
  return j && nodes_[*j].kind == Node::String ? &nodes_[*j] : nullptr;
}

std::string PlainDoc::text_of(const Node& string) {
  if (!string.escaped) return std::string(string.raw);
  const std::string_view raw = string.raw;
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t slash = std::min(raw.find('\\', i), raw.size());
    out.append(raw.substr(i, slash - i));
    if (slash == raw.size()) break;
    // The reader let through only these escapes, each of two characters.
    const char e = raw[slash + 1];
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      default:  // the quote, the backslash and the slash stand for themselves
        out.push_back(e);
    }
    i = slash + 2;
  }
  return out;
}

bool PlainDoc::text_is(const Node& string, std::string_view want) {
  return string.escaped ? text_of(string) == want : string.raw == want;
}

}  // namespace jiv::json_text
