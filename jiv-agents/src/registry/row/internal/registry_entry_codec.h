#pragma once
// Field readers shared by the row and document codecs (private to state/registry_*).

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "registry/row/registry_entry.h"

namespace jiv::state::codec {

/// Where a reader stands in parsed text: which keys the text repeated at this object.
struct Ctx {
  const detail::DuplicateKeys* dups = nullptr;  ///< null when reading a parsed value
  std::string path;                             ///< path of the object being read
  /// The keys repeated at this object, or null.
  const std::vector<std::string>* repeated() const;
  /// True when the text repeated `key` at this object.
  bool repeats(std::string_view key) const;
  /// The context of a member object or array element.
  Ctx child(std::string_view key) const;
  Ctx child(size_t index) const;
};

/// "duplicate field `{}`".
DecodeError duplicate_field(std::string_view key);
/// "missing field `{}`".
DecodeError missing_field(std::string_view key);
/// A JSON string.
Result<std::string, DecodeError> read_string(const Json& v);
/// A JSON string, or null as absent.
Result<std::optional<std::string>, DecodeError> read_opt_string(const Json& v);
/// A JSON integer (no fraction, no exponent) from 0 to `max`; `expected` names the type ("u32").
Result<uint64_t, DecodeError> read_uint(const Json& v, uint64_t max, std::string_view expected);
/// A JSON array of strings.
Result<std::vector<std::string>, DecodeError> read_string_list(const Json& v);
/// Appends a member to an object without looking for an existing key.
void put(Json& obj, std::string_view key, Json&& value);

// The encoders write the members of a row, a sub-record or the document to a
// sink: a JSON value being built, for callers that want the value, or compact
// text written straight out, for the stored form (building the value only to
// print it cost several times the printing). One encoder serves both sinks, so
// the text is the value's compact print byte for byte.

/// Members appended to a JSON object, in call order.
class TreeSink {
 public:
  explicit TreeSink(Json& obj) : obj_(obj) {}
  /// A string member.
  void string(std::string_view key, const std::string& s) { put(obj_, key, Json(s)); }
  /// An unsigned integer member.
  void number(std::string_view key, uint64_t n) { put(obj_, key, Json(n)); }
  /// A null member.
  void null(std::string_view key) { put(obj_, key, Json(nullptr)); }
  /// A member holding a copy of `v`.
  void value(std::string_view key, const Json& v) { put(obj_, key, Json(v)); }
  /// A member holding an array of strings.
  void strings(std::string_view key, const std::vector<std::string>& list) { put(obj_, key, Json(list)); }
  /// An object member whose members `write(sink)` gives.
  template <class F>
  void object(std::string_view key, F&& write) {
    Json o = Json::object();
    TreeSink sub(o);
    write(sub);
    put(obj_, key, std::move(o));
  }
  /// An array member of one object per item, whose members `write(sink, item)` gives.
  template <class Items, class F>
  void objects(std::string_view key, const Items& items, F&& write) {
    Json list = Json::array();
    list.get_ref<Json::array_t&>().reserve(items.size());
    for (const auto& item : items) {
      Json o = Json::object();
      TreeSink sub(o);
      write(sub, item);
      list.push_back(std::move(o));
    }
    put(obj_, key, std::move(list));
  }

 private:
  Json& obj_;
};

/// Members appended to `out` as the compact text of an object's inside (the
/// caller writes the braces), UTF-8 written as is.
class TextSink {
 public:
  explicit TextSink(std::string& out) : out_(out) {}
  void string(std::string_view key, const std::string& s) {
    name(key);
    json_text::append_compact_string(out_, s, false);
  }
  void number(std::string_view key, uint64_t n) {
    name(key);
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
  }
  void null(std::string_view key) {
    name(key);
    out_ += "null";
  }
  void value(std::string_view key, const Json& v) {
    name(key);
    json_text::append_compact(out_, v, false);
  }
  void strings(std::string_view key, const std::vector<std::string>& list) {
    name(key);
    out_ += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ',';
      json_text::append_compact_string(out_, list[i], false);
    }
    out_ += ']';
  }
  template <class F>
  void object(std::string_view key, F&& write) {
    name(key);
    out_ += '{';
    TextSink sub(out_);
    write(sub);
    out_ += '}';
  }
  template <class Items, class F>
  void objects(std::string_view key, const Items& items, F&& write) {
    name(key);
    out_ += '[';
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_ += ',';
      first = false;
      out_ += '{';
      TextSink sub(out_);
      write(sub, item);
      out_ += '}';
    }
    out_ += ']';
  }

 private:
  void name(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    json_text::append_compact_string(out_, key, false);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

/// The compact text of an object whose members `write(sink)` gives.
template <class F>
std::string object_text(F&& write) {
  std::string out = "{";
  TextSink sink(out);
  write(sink);
  out += '}';
  return out;
}

/// Writes a row's members (named fields in write order, then its unknown members).
void entry_members(TreeSink& sink, const RegistryEntry& row);
void entry_members(TextSink& sink, const RegistryEntry& row);

}  // namespace jiv::state::codec
