#include "base/json_text/internal/plain_reader.h"

#include <cstdint>
#include <string>

namespace jiv::json_text::internal {

namespace {

using Json = nlohmann::ordered_json;

// Below the depth limit of the full parse, so whatever that refuses is left to it.
constexpr int kMaxDepth = 64;
// 18 digits always fit a signed 64-bit integer, so no range check is needed.
constexpr std::ptrdiff_t kMaxDigits = 18;

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool whole(Json& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool at(char c) const { return p_ != end_ && *p_ == c; }

  bool word(std::string_view w) {
    if (end_ - p_ < static_cast<std::ptrdiff_t>(w.size()) || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  // A string after its opening quote. Non-ASCII bytes and \u escapes are left
  // to the library, which checks UTF-8 and surrogate pairs.
  bool string(std::string& out) {
    ++p_;
    const char* run = p_;
    for (;;) {
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20 || c >= 0x80) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      out.append(run, p_);
      if (++p_ == end_) return false;
      switch (*p_) {
        case '"':
        case '\\':
        case '/':
          out += *p_;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          return false;
      }
      run = ++p_;
    }
    out.append(run, p_);
    ++p_;
    return true;
  }

  // The library keeps a non-negative integer unsigned and a negative one signed.
  bool number(Json& out) {
    bool negative = at('-');
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    std::ptrdiff_t n = p_ - digits;
    if (n == 0 || n > kMaxDigits || (n > 1 && *digits == '0')) return false;
    if (at('.') || at('e') || at('E')) return false;
    std::uint64_t v = 0;
    for (const char* d = digits; d != p_; ++d) v = v * 10 + static_cast<std::uint64_t>(*d - '0');
    if (negative)
      out = -static_cast<std::int64_t>(v);
    else
      out = v;
    return true;
  }

  bool value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return word("true");
      case 'f':
        out = false;
        return word("false");
      case 'n':
        out = nullptr;
        return word("null");
      default:
        return number(out);
    }
  }

  bool object(Json& out, int depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    skip_space();
    if (at('}')) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!at('"')) return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (!at(':')) return false;
      ++p_;
      skip_space();
      Json v;
      if (!value(v, depth + 1)) return false;
      // The library lets a repeated key's last value win in the first one's place.
      if (!members.emplace(std::move(key), std::move(v)).second) return false;
      skip_space();
      if (at('}')) {
        ++p_;
        return true;
      }
      if (!at(',')) return false;
      ++p_;
      skip_space();
    }
  }

  bool array(Json& out, int depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    skip_space();
    if (at(']')) {
      ++p_;
      return true;
    }
    for (;;) {
      items.emplace_back();
      if (!value(items.back(), depth + 1)) return false;
      skip_space();
      if (at(']')) {
        ++p_;
        return true;
      }
      if (!at(',')) return false;
      ++p_;
      skip_space();
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<Json> read_plain(std::string_view text) {
  Json out;
  if (!Reader(text).whole(out)) return std::nullopt;
  return out;
}

}  // namespace jiv::json_text::internal
