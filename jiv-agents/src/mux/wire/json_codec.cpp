/*
 * Converts single JSON values to C++ values and back to compact text, with errors that name the
 * key or variant at fault. For an enumeration, tagged splits the value into name and payload, then
 * unit_payload or value_payload checks the payload against the variant's shape. The put functions
 * append to the caller's string and keep no state.
 */
#include "mux/wire/json_codec.h"

#include <charconv>

#include "base/json_text/strict.h"
#include "base/text/text.h"

namespace jiv::proto::codec {
namespace {

DecodeError expected(std::string_view what, std::string_view kind) {
  return "`" + std::string(what) + "`: expected " + std::string(kind);
}

}  // namespace

Decoded<bool> boolean(const Json& v, std::string_view what) {
  if (!v.is_boolean()) return Err(expected(what, "a boolean"));
  return v.get<bool>();
}

Decoded<std::string> string(const Json& v, std::string_view what) {
  if (!v.is_string()) return Err(expected(what, "a string"));
  return v.get<std::string>();
}

Decoded<char32_t> character(const Json& v, std::string_view what) {
  if (!v.is_string()) return Err(expected(what, "a one-character string"));
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) return Err(expected(what, "a one-character string"));
  const auto cp = text::decode_lenient(s, 0);
  // The first code point must span the whole string: "ab" fails because its length is 1 of 2
  // bytes, while a lone two-byte letter passes.
  if (!cp.valid || cp.len != s.size()) return Err(expected(what, "a one-character string"));
  return cp.cp;
}

Decoded<const Json*> object(const Json& v, std::string_view what) {
  if (!v.is_object()) return Err(expected(what, "an object"));
  return &v;
}

const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  // The pointer borrows from obj. A key holding null gives a pointer to that null, not nullptr, so
  // callers can tell null from absent.
  return it == obj.end() ? nullptr : &*it;
}

Decoded<const Json*> required(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return Err(DecodeError("missing field `" + std::string(key) + "`"));
  return v;
}

Decoded<Tagged> tagged(const Json& v, std::string_view what) {
  if (v.is_string()) return Tagged{v.get_ref<const std::string&>(), nullptr};
  // {"A":1} gives the name A and a payload pointing at 1, both borrowed from v. An empty object or
  // one with two keys falls to the error below.
  if (v.is_object() && v.size() == 1) return Tagged{v.begin().key(), &v.begin().value()};
  if (v.is_object()) return Err(DecodeError("`" + std::string(what) + "`: invalid value: map, expected map with a single key"));
  return Err(DecodeError("`" + std::string(what) + "`: invalid type: " + json_text::found_word(v) + ", expected string or map"));
}

Decoded<void> unit_payload(const Tagged& t) {
  if (t.payload != nullptr && !t.payload->is_null())
    return Err(DecodeError("variant `" + std::string(t.name) + "` carries no value"));
  return {};
}

Decoded<const Json*> value_payload(const Tagged& t) {
  if (t.payload == nullptr) return Err(DecodeError("variant `" + std::string(t.name) + "` needs a value"));
  return t.payload;
}

void put_key(std::string& out, std::string_view key, bool first) {
  // The key is copied without escaping, so it must not contain quotes, backslashes or control
  // characters.
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void put_string(std::string& out, std::string_view s) { json_text::append_compact_string(out, s, false); }

void put_char(std::string& out, char32_t c) {
  std::string one;
  text::append_utf8(one, c);
  put_string(out, one);
}

void put_uint(std::string& out, uint64_t v) {
  // The longest 64-bit value takes 20 characters, so to_chars cannot run out of room and its error
  // code is not tested.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_int(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace jiv::proto::codec
