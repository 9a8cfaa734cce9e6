#include "base/json_text/sax_core.h"

#include <charconv>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json_text/internal/key_index.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"

namespace jiv::json_text {

namespace {

// The library's SAX interface gives no positions, so the text is read through
// an iterator that records how far the lexer has come.
struct PosIter {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* p = nullptr;
  const char* base = nullptr;
  std::size_t* pos = nullptr;
  reference operator*() const { return *p; }
  PosIter& operator++() {
    ++p;
    *pos = static_cast<std::size_t>(p - base);
    return *this;
  }
  PosIter operator++(int) {
    PosIter t = *this;
    ++*this;
    return t;
  }
  bool operator==(const PosIter& o) const { return p == o.p; }
  bool operator!=(const PosIter& o) const { return p != o.p; }
};

using Members = Json::object_t;

struct MemberKey {
  const Members* members;
  std::string_view operator()(std::size_t i) const { return members->begin()[static_cast<std::ptrdiff_t>(i)].first; }
};

// Makes room for one more member. A member's key is const, so the vector's own
// growth copies every value read so far rather than moving it, and a copy cut
// short by std::bad_alloc is destroyed by the library's allocating destructor.
// Here only the keys are copied and the values moved; a failed copy moves them back.
void room_for_one_more(Members& members) {
  if (members.size() < members.capacity()) return;
  Members grown;
  grown.reserve(members.empty() ? 4 : 2 * members.capacity());
  try {
    for (auto& member : members) grown.emplace_back(member.first, std::move(member.second));
  } catch (...) {
    for (std::size_t i = 0; i < grown.size(); ++i)
      members.begin()[static_cast<std::ptrdiff_t>(i)].second = std::move(grown.begin()[static_cast<std::ptrdiff_t>(i)].second);
    throw;
  }
  members.swap(grown);
}

// What the pass keeps beside each open level.
struct Inner {
  Json* value;
  internal::KeyIndex<MemberKey> index;
};

class Core {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Core(SaxPolicy& policy, SaxRead& out, const std::size_t* pos) : policy_(policy), out_(out), pos_(pos) {}

  bool null() { return scalar(Json(nullptr), 0); }
  bool boolean(bool v) { return scalar(Json(v), 0); }
  bool number_integer(number_integer_t v) { return scalar(Json(v), 0); }
  bool number_unsigned(number_unsigned_t v) { return scalar(Json(v), 0); }
  bool number_float(number_float_t v, const string_t&) { return scalar(Json(v), 0); }
  bool string(string_t& v) {
    std::size_t n = v.size();
    return scalar(Json(std::move(v)), n);
  }
  bool binary(binary_t&) { return scalar(Json(nullptr), 0); }  // never reported for JSON text
  bool start_object(std::size_t) { return open(Json::object(), true); }
  bool start_array(std::size_t) { return open(Json::array(), false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Inner& inner = inner_.back();
    OpenLevel& level = levels_.back();
    auto& members = inner.value->get_ref<Members&>();
    std::optional<std::size_t> earlier;
    if (members.size() < kIndexedFrom) {
      for (std::size_t i = 0; i < members.size(); ++i)
        if (members.begin()[static_cast<std::ptrdiff_t>(i)].first == k) {
          earlier = i;
          break;
        }
      if (!earlier) {
        room_for_one_more(members);
        members.emplace_back(std::move(k), Json());
      }
    } else {
      if (inner.index.empty())
        for (std::size_t i = 0; i < members.size(); ++i) (void)inner.index.add(i);
      room_for_one_more(members);
      members.emplace_back(std::move(k), Json());
      earlier = inner.index.add(members.size() - 1);
      if (earlier) members.pop_back();
    }
    auto& member = earlier ? members.begin()[static_cast<std::ptrdiff_t>(*earlier)] : members.back();
    slot_ = &member.second;
    level.size = members.size();
    level.key = member.first;
    if (!policy_.key(levels_, member.first, earlier.has_value())) return refuse();
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
    out_.stop = SaxStop{SaxStop::Kind::syntax, ex.what(), position, *pos_};
    return false;
  }

 private:
  bool stop(SaxStop::Kind kind) {
    out_.stop = SaxStop{kind, {}, 0, *pos_};
    return false;
  }
  bool refuse() { return stop(SaxStop::Kind::refused); }

  // Stores a value where the document's shape puts it; the stored node's address.
  Json* place(Json&& v) {
    if (inner_.empty()) {
      out_.value = std::move(v);
      return &out_.value;
    }
    Json& top = *inner_.back().value;
    if (levels_.back().object) {
      *slot_ = std::move(v);
      return slot_;
    }
    auto& items = top.get_ref<Json::array_t&>();
    items.push_back(std::move(v));
    levels_.back().size = items.size();
    return &items.back();
  }

  void complete() {
    out_.complete = true;
    out_.end = *pos_;
  }

  bool scalar(Json&& v, std::size_t string_size) {
    if (!policy_.scalar(string_size)) return refuse();
    place(std::move(v));
    if (inner_.empty()) complete();
    return true;
  }

  // A value nested past the limit stops the pass there, before it is built.
  bool open(Json&& empty, bool object) {
    if (levels_.size() >= kMaxDepth) return stop(SaxStop::Kind::too_deep);
    Json* at = place(std::move(empty));
    levels_.push_back(OpenLevel{object, 0, {}});
    inner_.push_back(Inner{at, internal::KeyIndex<MemberKey>(MemberKey{object ? &at->get_ref<Members&>() : nullptr})});
    if (!policy_.open(levels_)) return refuse();
    return true;
  }

  bool close() {
    policy_.close(levels_, *pos_);
    levels_.pop_back();
    inner_.pop_back();
    if (inner_.empty()) complete();
    return true;
  }

  SaxPolicy& policy_;
  SaxRead& out_;
  const std::size_t* pos_;
  std::vector<OpenLevel> levels_;
  std::vector<Inner> inner_;
  Json* slot_ = nullptr;
};

// The four hexadecimal digits at s[i..i+4) as a number, or -1.
int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  unsigned v = 0;
  const char* end = s.data() + i + 4;
  auto [stop, ec] = std::from_chars(s.data() + i, end, v, 16);
  return ec == std::errc() && stop == end ? static_cast<int>(v) : -1;
}

bool high_surrogate(int cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool low_surrogate(int cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// Where the escapes of a surrogate without its partner begin, inside strings
// only: a backslash or a quote elsewhere means nothing to a string.
std::vector<std::size_t> lone_surrogate_escapes(std::string_view s) {
  std::vector<std::size_t> at;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (!in_string || c != '\\') continue;
    if (i + 1 >= s.size()) break;
    int cp = s[i + 1] == 'u' ? hex4(s, i + 2) : -1;
    if (cp < 0) {
      ++i;  // the escaped character; a bad \u escape is the library's to refuse
      continue;
    }
    if (high_surrogate(cp) && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
        low_surrogate(hex4(s, i + 8))) {
      i += 11;
      continue;
    }
    if (high_surrogate(cp) || low_surrogate(cp)) at.push_back(i);
    i += 5;
  }
  return at;
}

// The text spelled as Decoding::replace reads it, or nothing when the library
// reads it that way already. A replaced escape keeps its length.
std::optional<std::string> replaced(std::string_view text) {
  std::optional<std::string> out;
  if (!text::valid_utf8(text)) out = text::utf8_lossy(text);
  std::string_view now = out ? std::string_view(*out) : text;
  auto lone = lone_surrogate_escapes(now);
  if (lone.empty()) return out;
  if (!out) out = std::string(text);
  for (std::size_t i : lone) out->replace(i, 6, "\\ufffd");
  return out;
}

// Empties `v` from its leaves up, so that every container is destroyed with
// nothing left in it. The library's destructor flattens a container's children
// into a vector it allocates first; when a read ends on std::bad_alloc that
// allocation throws again, from a destructor, and ends the process.
void release_without_allocating(Json& v) noexcept {
  if (v.is_array()) {
    auto& items = v.get_ref<Json::array_t&>();
    for (auto& item : items) release_without_allocating(item);
    items.clear();
  } else if (v.is_object()) {
    auto& members = v.get_ref<Members&>();
    for (auto& member : members) release_without_allocating(member.second);
    members.clear();
  }
}

}  // namespace

SaxRead sax_read(std::string_view text, SaxPolicy& policy, bool whole, Decoding decoding) {
  std::optional<std::string> spelled;
  if (decoding == Decoding::replace) spelled = replaced(text);
  if (spelled) text = *spelled;
  SaxRead out;
  std::size_t pos = 0;
  Core core(policy, out, &pos);
  policy.read_pos = &pos;
  PosIter first{text.data(), text.data(), &pos};
  PosIter last{text.data() + text.size(), text.data(), &pos};
  try {
    (void)Json::sax_parse(first, last, &core, nlohmann::detail::input_format_t::json, whole);
  } catch (...) {
    // The half-built value is nested no deeper than kMaxDepth, so the release
    // recurses no deeper either.
    release_without_allocating(out.value);
    throw;
  }
  return out;
}

std::string library_error_text(std::string what) {
  auto colon = what.find(": ");
  if (what.rfind("[json.exception", 0) == 0 && colon != std::string::npos) what = what.substr(colon + 2);
  return what;
}

}  // namespace jiv::json_text
