#pragma once
// The JSON conventions every mux message shares, as small readers over a parsed
// value and appenders of compact text. Readers refuse what the wire refuses (a
// fraction or out-of-range integer, a string of more than one character, a bare
// string naming a variant that carries a value) and name the key or variant at
// fault; unknown keys are passed over. Repeated keys never reach them: every body
// is parsed by the frame layer, which refuses those.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "mux/wire/decoded.h"

namespace jiv::proto::codec {

/// An unsigned or signed integer of T's width; `what` names the value in the error.
template <class T>
Decoded<T> integer(const Json& v, std::string_view what) {
  static_assert(std::is_integral_v<T>);
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return Err(DecodeError("`" + std::string(what) + "`: " + v.dump() + " is out of range"));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      return Err(DecodeError("`" + std::string(what) + "`: " + v.dump() + " is negative"));
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return Err(DecodeError("`" + std::string(what) + "`: " + v.dump() + " is out of range"));
      return static_cast<T>(i);
    }
  }
  return Err(DecodeError("`" + std::string(what) + "`: expected an integer"));
}

Decoded<bool> boolean(const Json& v, std::string_view what);
Decoded<std::string> string(const Json& v, std::string_view what);
/// A one-character string: exactly one code point.
Decoded<char32_t> character(const Json& v, std::string_view what);

/// The object `v`, or an error naming `what`.
Decoded<const Json*> object(const Json& v, std::string_view what);
/// The value of `key` in `obj`, or none when absent.
const Json* member(const Json& obj, std::string_view key);
/// The value of a required key (present and not null).
Decoded<const Json*> required(const Json& obj, std::string_view key);

/// An externally tagged variant: its name, and its payload (none for a bare string).
struct Tagged {
  std::string_view name;
  const Json* payload = nullptr;
};
Decoded<Tagged> tagged(const Json& v, std::string_view what);
/// A unit variant's payload must be absent or null.
Decoded<void> unit_payload(const Tagged& t);
/// A newtype or struct variant's payload must be given.
Decoded<const Json*> value_payload(const Tagged& t);

/// Compact text appenders.
void put_key(std::string& out, std::string_view key, bool first = false);
void put_string(std::string& out, std::string_view s);
void put_char(std::string& out, char32_t c);
void put_uint(std::string& out, uint64_t v);
void put_int(std::string& out, int64_t v);
inline void put_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

}  // namespace jiv::proto::codec
