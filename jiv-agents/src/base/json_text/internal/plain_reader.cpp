#include "base/json_text/internal/plain_reader.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/internal/key_index.h"
#include "base/json_text/json_text.h"
#include "base/json_text/sax_core.h"

namespace jiv::json_text::internal {

namespace {

using Json = nlohmann::ordered_json;

// Below the depth limit of the full parse, so whatever that refuses is left to it.
constexpr int kMaxDepth = 64;
// 18 digits always fit a signed 64-bit integer, so no range check is needed.
constexpr std::ptrdiff_t kMaxDigits = 18;
// Room for a stored row's extras object at once, yet small enough that the
// allocator serves it from its small chunks rather than as a large request,
// which sweeps all recently freed chunks first; wider objects grow the stack.
constexpr std::size_t kStackStart = 16;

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

  // The library keeps a non-negative integer unsigned and a negative one signed,
  // and any number with a fraction or an exponent as a double.
  bool number(Json& out) {
    const char* start = p_;
    bool negative = at('-');
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    std::ptrdiff_t n = p_ - digits;
    if (n == 0 || (n > 1 && *digits == '0')) return false;
    if (at('.') || at('e') || at('E')) return real(start, out);
    if (n > kMaxDigits) return false;
    std::uint64_t v = 0;
    for (const char* d = digits; d != p_; ++d) v = v * 10 + static_cast<std::uint64_t>(*d - '0');
    if (negative)
      out = -static_cast<std::int64_t>(v);
    else
      out = v;
    return true;
  }

  // The rest of a number after its integer part, held to the JSON grammar and
  // then converted with correct rounding, as the library's strtod converts it.
  // A value out of the double's range (overflow, or underflow to zero) is left
  // to the library, which reports the one and keeps the other.
  bool real(const char* start, Json& out) {
    auto digits = [this] {
      const char* from = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ != from;
    };
    if (at('.')) {
      ++p_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (!digits()) return false;
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec != std::errc() || ptr != p_) return false;
    out = d;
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

  // Members and items are gathered on a stack shared by every level and moved
  // into their container once its size is known: one allocation per container
  // instead of one per doubling, and no copying of the members read so far (the
  // library's object members cannot move, since their keys are const).
  bool object(Json& out, int depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    skip_space();
    if (at('}')) {
      ++p_;
      out = Json::object();
      return true;
    }
    if (members_.capacity() == 0) members_.reserve(kStackStart);
    const std::size_t base = members_.size();
    KeyIndex<StackKey> index(StackKey{&members_});
    for (;;) {
      if (!at('"')) return false;
      members_.emplace_back();
      if (!string(members_.back().first)) return false;
      // The library lets a repeated key's last value win in the first one's
      // place; such text is left to it.
      if (repeats_a_key(base, index)) return false;
      skip_space();
      if (!at(':')) return false;
      ++p_;
      skip_space();
      // Read into a local: deeper levels push onto the stack and may move it.
      Json v;
      if (!value(v, depth + 1)) return false;
      members_[members_.size() - 1].second = std::move(v);
      skip_space();
      if (at('}')) {
        ++p_;
        break;
      }
      if (!at(',')) return false;
      ++p_;
      skip_space();
    }
    out = Json::object();
    auto& kept = json_text::members(out);
    kept.reserve(members_.size() - base);
    for (std::size_t i = base; i < members_.size(); ++i)
      kept.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
    members_.resize(base);
    return true;
  }

  bool array(Json& out, int depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    skip_space();
    if (at(']')) {
      ++p_;
      out = Json::array();
      return true;
    }
    if (items_.capacity() == 0) items_.reserve(kStackStart);
    const std::size_t base = items_.size();
    for (;;) {
      Json v;
      if (!value(v, depth + 1)) return false;
      items_.push_back(std::move(v));
      skip_space();
      if (at(']')) {
        ++p_;
        break;
      }
      if (!at(',')) return false;
      ++p_;
      skip_space();
    }
    out = Json::array();
    auto& kept = out.get_ref<Json::array_t&>();
    kept.reserve(items_.size() - base);
    for (std::size_t i = base; i < items_.size(); ++i) kept.push_back(std::move(items_[i]));
    items_.resize(base);
    return true;
  }

  using Member = std::pair<std::string, Json>;
  struct StackKey {
    const std::vector<Member>* members;
    std::string_view operator()(std::size_t i) const { return (*members)[i].first; }
  };

  // Whether the member just read (the last on the stack) repeats a key of the
  // members of its object, which begin at `base`: a walk while the object is
  // narrow, its index once it is wide.
  bool repeats_a_key(std::size_t base, KeyIndex<StackKey>& index) const {
    const std::size_t last = members_.size() - 1;
    if (last - base < kIndexedFrom) {
      for (std::size_t i = base; i < last; ++i)
        if (members_[i].first == members_[last].first) return true;
      return false;
    }
    if (index.empty())
      for (std::size_t i = base; i < last; ++i) (void)index.add(i);
    return index.add(last).has_value();
  }

  std::vector<Member> members_;
  std::vector<Json> items_;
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
