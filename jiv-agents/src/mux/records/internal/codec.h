#pragma once
// The walkers behind every record: one codec per value type (integers of each
// width, text, lists, pairs, byte arrays, optional values, the enumerations), and
// one per record, built from the record's key table. A key table row names the
// key, the member it fills, whether it may be missing, and when a writer leaves it
// out; the row order is the writer's key order and the array form's positions.
// The tests read the same tables to build a sample of every record.

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/json_text/strict.h"
#include "mux/records/records.h"

namespace jiv::proto::records::codec {

/// One read: which form, and the error of the first fault.
struct Ctx {
  Form form = Form::text;
  std::string error;

  bool fail(std::string e) {
    error = std::move(e);
    return false;
  }
  /// The fault lies under `key`: the error names it.
  bool under(std::string_view key) {
    error = "`" + std::string(key) + "`: " + error;
    return false;
  }
};

inline std::string found(const Json& v) { return json_text::found_word(v); }

inline bool invalid_type(Ctx& c, const Json& v, std::string_view expected) {
  return c.fail("invalid type: " + found(v) + ", expected " + std::string(expected));
}

inline void put_raw_string(std::string& out, std::string_view s) { json_text::append_compact_string(out, s, false); }

template <class T, class = void>
struct Codec;

// ---- Scalars -----------------------------------------------------------------

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, int32_t>) return "i32";
  return "integer";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string type() { return std::string(int_name<T>()); }
  static bool read(const Json& v, T& out, Ctx& c) {
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return c.fail("invalid value: integer `" + std::to_string(u) + "`, expected " + type());
      out = static_cast<T>(u);
      return true;
    }
    if (v.is_number_integer()) {
      const int64_t i = v.get<int64_t>();
      if (std::is_unsigned_v<T> || i < static_cast<int64_t>(std::numeric_limits<T>::min()))
        return c.fail("invalid value: integer `" + std::to_string(i) + "`, expected " + type());
      out = static_cast<T>(i);
      return true;
    }
    return invalid_type(c, v, type());
  }
  static void write(std::string& out, T v) {
    char buf[24];
    char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
  }
};

template <>
struct Codec<bool> {
  static std::string type() { return "bool"; }
  static bool read(const Json& v, bool& out, Ctx& c) {
    if (!v.is_boolean()) return invalid_type(c, v, "a boolean");
    out = v.get<bool>();
    return true;
  }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <>
struct Codec<float> {
  static std::string type() { return "f32"; }
  static bool read(const Json& v, float& out, Ctx& c) {
    if (!v.is_number()) return invalid_type(c, v, "f32");
    out = static_cast<float>(v.get<double>());
    return true;
  }
  static void write(std::string& out, float v);
};

template <>
struct Codec<std::string> {
  static std::string type() { return "text"; }
  static bool read(const Json& v, std::string& out, Ctx& c) {
    if (!v.is_string()) return invalid_type(c, v, "a string");
    out = v.get_ref<const std::string&>();
    return true;
  }
  static void write(std::string& out, const std::string& v) { put_raw_string(out, v); }
};

// ---- Containers --------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static std::string type() { return "option<" + Codec<T>::type() + ">"; }
  static bool read(const Json& v, std::optional<T>& out, Ctx& c) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::read(v, out.emplace(), c);
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(out, *v);
    else
      out += "null";
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string type() { return "list<" + Codec<T>::type() + ">"; }
  static bool read(const Json& v, std::vector<T>& out, Ctx& c) {
    if (!v.is_array()) return invalid_type(c, v, "a sequence");
    out.clear();
    out.reserve(v.size());
    for (const Json& item : v) {
      if (!Codec<T>::read(item, out.emplace_back(), c)) return false;
    }
    return true;
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      Codec<T>::write(out, v[i]);
    }
    out += ']';
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static std::string type() { return "pair<" + Codec<A>::type() + "," + Codec<B>::type() + ">"; }
  static bool read(const Json& v, std::pair<A, B>& out, Ctx& c) {
    if (!v.is_array()) return invalid_type(c, v, "a pair");
    if (v.size() != 2) return c.fail("invalid length " + std::to_string(v.size()) + ", expected a pair");
    return Codec<A>::read(v[0], out.first, c) && Codec<B>::read(v[1], out.second, c);
  }
  static void write(std::string& out, const std::pair<A, B>& v) {
    out += '[';
    Codec<A>::write(out, v.first);
    out += ',';
    Codec<B>::write(out, v.second);
    out += ']';
  }
};

template <std::size_t N>
struct Codec<std::array<uint8_t, N>> {
  static std::string type() { return "bytes" + std::to_string(N); }
  static bool read(const Json& v, std::array<uint8_t, N>& out, Ctx& c) {
    if (!v.is_array()) return invalid_type(c, v, "an array of " + std::to_string(N) + " bytes");
    if (v.size() != N)
      return c.fail("invalid length " + std::to_string(v.size()) + ", expected an array of " + std::to_string(N) +
                    " bytes");
    for (std::size_t i = 0; i < N; ++i)
      if (!Codec<uint8_t>::read(v[i], out[i], c)) return false;
    return true;
  }
  static void write(std::string& out, const std::array<uint8_t, N>& v) {
    out += '[';
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) out += ',';
      Codec<uint8_t>::write(out, v[i]);
    }
    out += ']';
  }
};

// ---- Enumerations ------------------------------------------------------------

/// The wire spellings of a unit-only enumeration, in declaration order.
template <class E>
struct Names;

/// "unknown variant `x`, expected one of `a`, `b`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

/// An externally tagged value: a bare name, or an object of one key and its payload.
struct Tag {
  std::string_view name;
  const Json* payload = nullptr;  ///< none for a bare string
};
bool tag(const Json& v, Tag& out, Ctx& c);
/// A variant without payload: absent or null.
bool unit_payload(const Tag& t, Ctx& c);
/// A variant with a payload: it must be given (a bare name is an invalid type).
bool needs_payload(const Tag& t, std::string_view what, Ctx& c);

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static std::string type() { return std::string(Names<E>::type); }
  static bool read(const Json& v, E& out, Ctx& c) {
    Tag t;
    if (!tag(v, t, c)) return false;
    const auto& names = Names<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == t.name) {
        if (!unit_payload(t, c)) return false;
        out = static_cast<E>(i);
        return true;
      }
    }
    return c.fail(unknown_variant(t.name, names));
  }
  static void write(std::string& out, E v) {
    out += '"';
    out += Names<E>::names[static_cast<std::size_t>(v)];
    out += '"';
  }
};

// ---- Records -----------------------------------------------------------------

/// When a writer leaves a key out.
enum class Omit : uint8_t { never, none, is_false, empty };

/// One row of a record's key table.
template <class T>
struct Field {
  std::string_view key;
  /// Missing in an array takes the default (and missing in an object reads as the default too).
  bool defaulted = false;
  /// The member is optional: missing in an object reads as none even without a default.
  bool optional = false;
  Omit omit = Omit::never;
  bool (*read)(const Json&, T&, Ctx&) = nullptr;
  void (*write)(std::string&, const T&) = nullptr;
  bool (*left_out)(const T&) = nullptr;
  std::string (*type)() = nullptr;
};

template <class>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using owner = C;
  using type = M;
};

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <auto P>
bool read_member(const Json& v, typename MemberOf<decltype(P)>::owner& o, Ctx& c) {
  return Codec<typename MemberOf<decltype(P)>::type>::read(v, o.*P, c);
}
template <auto P>
void write_member(std::string& out, const typename MemberOf<decltype(P)>::owner& o) {
  Codec<typename MemberOf<decltype(P)>::type>::write(out, o.*P);
}
template <auto P>
bool member_none(const typename MemberOf<decltype(P)>::owner& o) {
  return !(o.*P).has_value();
}
template <auto P>
bool member_false(const typename MemberOf<decltype(P)>::owner& o) {
  return !(o.*P);
}
template <auto P>
bool member_empty(const typename MemberOf<decltype(P)>::owner& o) {
  return (o.*P).empty();
}

/// How a row may be missing: `required` (an optional member still reads as none
/// when its key is missing from an object, but an array must hold it) or `defaulted`.
enum class Missing : uint8_t { required, defaulted };

template <auto P>
constexpr Field<typename MemberOf<decltype(P)>::owner> field(std::string_view key, Missing missing, Omit omit = Omit::never) {
  using O = typename MemberOf<decltype(P)>::owner;
  using M = typename MemberOf<decltype(P)>::type;
  Field<O> f;
  f.key = key;
  f.defaulted = missing == Missing::defaulted;
  f.optional = IsOptional<M>::value;
  f.omit = omit;
  f.read = &read_member<P>;
  f.write = &write_member<P>;
  f.type = &Codec<M>::type;
  if constexpr (IsOptional<M>::value) {
    if (omit == Omit::none) f.left_out = &member_none<P>;
  }
  if constexpr (std::is_same_v<M, bool>) {
    if (omit == Omit::is_false) f.left_out = &member_false<P>;
  }
  if constexpr (requires(const M& m) { m.empty(); }) {
    if (omit == Omit::empty) f.left_out = &member_empty<P>;
  }
  return f;
}

/// A record's key table: `name` and `fields`, specialised per record.
template <class T>
struct Table;

template <class T>
concept HasTable = requires { Table<T>::fields; };

/// The walker of a record's key table.
template <class T>
struct Walk {
  static std::string type() { return std::string(Table<T>::name); }

  static bool read(const Json& v, T& out, Ctx& c) {
    const auto& fields = Table<T>::fields;
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Table<T>::fields)>>;
    static_assert(n <= 64);
    if (v.is_object()) {
      uint64_t seen = 0;
      std::size_t next = 0;
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        std::size_t at = n;
        // Writers put the keys in table order: try the next row first.
        if (next < n && fields[next].key == key) {
          at = next;
        } else {
          for (std::size_t i = 0; i < n; ++i)
            if (fields[i].key == key) {
              at = i;
              break;
            }
        }
        if (at == n) continue;  // a key the record does not know
        next = at + 1;
        seen |= uint64_t{1} << at;
        if (!fields[at].read(it.value(), out, c)) return c.under(fields[at].key);
      }
      for (std::size_t i = 0; i < n; ++i) {
        if ((seen >> i & 1) != 0 || fields[i].defaulted || fields[i].optional) continue;
        return c.fail("missing field `" + std::string(fields[i].key) + "`");
      }
      return true;
    }
    if (v.is_array() && c.form == Form::text) {
      if (v.size() > n)
        return c.fail("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
      for (std::size_t i = 0; i < n; ++i) {
        if (i < v.size()) {
          if (!fields[i].read(v[i], out, c)) return c.under(fields[i].key);
        } else if (!fields[i].defaulted) {
          return c.fail("invalid length " + std::to_string(i) + ", expected struct " + std::string(Table<T>::name) +
                        " with " + std::to_string(n) + " elements");
        }
      }
      return true;
    }
    return invalid_type(c, v, "struct " + std::string(Table<T>::name));
  }

  static void write(std::string& out, const T& v) {
    out += '{';
    bool first = true;
    for (const auto& f : Table<T>::fields) {
      if (f.left_out != nullptr && f.left_out(v)) continue;
      if (!first) out += ',';
      first = false;
      out += '"';
      out += f.key;
      out += "\":";
      f.write(out, v);
    }
    out += '}';
  }
};

/// A record whose table this unit sees (the variant payloads of one file).
template <HasTable T>
struct Codec<T> : Walk<T> {};

/// One row of a key table as the tests read it.
struct FieldInfo {
  std::string_view key;
  std::string_view type;  ///< the table's type text
  bool defaulted = false;
  bool optional = false;
};

/// The rows of the record `name`'s table, in order; empty for an unknown name.
std::span<const FieldInfo> fields_of(std::string_view name);

/// Reads a whole value of type T from `v`.
template <class T>
Result<T, std::string> read_as(const Json& v, Form form) {
  Ctx c;
  c.form = form;
  T out{};
  if (!Codec<T>::read(v, out, c)) return Err(std::move(c.error));
  return out;
}

}  // namespace jiv::proto::records::codec
