/*
 * Picks wanted string members out of a JSON object's text by walking it once with a cursor and
 * handing back views into that text, which must therefore outlive the answer. `pick_top_fields`
 * drives the walk over the outermost members, while `Scan` reads the tokens and recurses through
 * `skip_value` and `container` for nested values. A false from a step ends the whole walk, since
 * the cursor may then stand in the middle of a token. `out` can already hold some members at that
 * point, so it means something only after true.
 */
#include "session/truth/top_fields.h"

#include "base/text/text.h"

namespace jiv::session_truth {

namespace {

// Bounds the mutual recursion of `skip_value` and `container`, and so the stack that deeply nested
// text can use.
constexpr std::size_t kPlainDepth = 64;
constexpr std::size_t kPlainDigits = 18;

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
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        raw = s_.substr(from, i_ - from);
        ++i_;
        return true;
      }
      // JSON forbids raw control characters inside a string.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        const char e = s_[i_ + 1];
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
          return false;  // \u, or not JSON
        escaped = true;
        // Steps over both characters, so that an escaped quote does not end the string.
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
    // A leading 0 stands alone: of 012 only the 0 is read, and the caller then fails on the 1,
    // where it wants a comma or a closing bracket.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    // Counts the digits before the point, without the sign.
    if (i_ - digits > kPlainDigits) return false;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      const std::size_t fraction = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == fraction) return false;
    }
    return i_ >= s_.size() || (s_[i_] != 'e' && s_[i_] != 'E');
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
    // `skip_value` has already seen the opening bracket here, so it is stepped over unchecked.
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
      // After a comma the loop demands another value, so `[1,]` fails.
      if (!take(',')) return false;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// `out` needs a slot for each key and should come in empty, because a key the text lacks leaves
// its slot untouched.
bool pick_top_fields(std::string_view text, std::span<const std::string_view> keys,
                     std::span<std::optional<std::string_view>> out) {
  if (!text::valid_utf8(text)) return false;
  Scan scan(text);
  if (!scan.take('{')) return false;
  if (!scan.take('}')) {
    while (true) {
      std::string_view key;
      bool key_escaped = false;
      if (!scan.string(key, key_escaped) || !scan.take(':')) return false;
      // An escaped key could spell a wanted one.
      if (key_escaped) return false;
      // The value `keys.size()` stands for a member nobody asked for.
      std::size_t wanted = keys.size();
      for (std::size_t k = 0; k < keys.size(); ++k)
        if (keys[k] == key) wanted = k;
      if (wanted < keys.size() && scan.peek('"')) {
        std::string_view raw;
        bool escaped = false;
        if (!scan.string(raw, escaped) || escaped) return false;
        out[wanted] = raw;
      } else {
        // The outermost object is level 1, so a container held by one of its members is level 2.
        if (!scan.skip_value(1)) return false;
        // A later member of the same name decides, whatever it holds.
        if (wanted < keys.size()) out[wanted].reset();
      }
      if (scan.take('}')) break;
      if (!scan.take(',')) return false;
    }
  }
  // Text left over after the closing brace makes the answer false.
  return scan.at_end();
}

}  // namespace jiv::session_truth
