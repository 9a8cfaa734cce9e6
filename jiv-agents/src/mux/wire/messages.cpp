/*
 * Reads and writes the mux messages by walking a compiled table of types, variants and fields
 * instead of code per message. Reader turns parsed JSON into Values held in table order, and
 * Writer walks the same table to turn them back into compact text, so both depend on that order.
 * Incoming text is first offered to a quick scanner and goes to the general reader if declined;
 * outgoing messages are appended after a four-byte prefix and sealed as a frame. The table is
 * shared by both directions, as is a locked cache of default texts among Writers.
 */
#include "mux/wire/messages.h"

#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/json_text/json_text.h"
#include "mux/wire/internal/message_table.h"
#include "mux/wire/internal/quick_read.h"
#include "mux/wire/json_codec.h"
#include "mux/wire/typed.h"

namespace jiv::proto {
namespace {

using codec::Decoded;
using codec::DecodeError;
using codec::Json;
using table::FieldSpec;
using table::Presence;
using table::Shape;
using table::TableSpec;
using table::TypeKind;
using table::TypeNode;
using table::VariantSpec;

const table::Compiled& tab() { return table::compiled(); }

// The assertion compares counts, but the order matters as much: typed_record and Writer::type
// match a type node's record number against the alternative's index in RecordData.
static_assert(std::variant_size_v<RecordData> == table::kRecordNames.size(),
              "every typed record the table names is one of RecordData's alternatives, in order");

// The table of each enumeration, found by name once.
uint16_t table_named(std::string_view name) {
  // A linear search by name. The table_of specialisations keep its result in function-local
  // statics, so it runs once for each enumeration, at first use.
  const auto& t = tab().tables;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (t[i].name == name) return static_cast<uint16_t>(i);
  return 0;  // the build's table names all four; see the static checks below
}

template <class V>
uint16_t table_of();
template <>
uint16_t table_of<ClientVariant>() {
  static const uint16_t t = table_named("ClientMsg");
  return t;
}
template <>
uint16_t table_of<ServerVariant>() {
  static const uint16_t t = table_named("ServerMsg");
  return t;
}
template <>
uint16_t table_of<ControlVariant>() {
  static const uint16_t t = table_named("ControlVerb");
  return t;
}
template <>
uint16_t table_of<CommandVariant>() {
  static const uint16_t t = table_named("Command");
  return t;
}

// Variants of all tables share one flat array, and so do fields, so v and i count from the owner's
// first entry. Neither helper checks bounds: callers compare with variant_count or field_count
// first, and a record table must have a variant 0.
const VariantSpec& variant_of(const TableSpec& t, uint16_t v) { return tab().variants[t.first_variant + v]; }
const FieldSpec& field_of(const VariantSpec& v, std::size_t i) { return tab().fields[v.first_field + i]; }

// Turns parsed JSON into Values by recursing through type, table and fields, and stops at the
// first error. path_ decides whether records may come as arrays of their values, which is allowed
// for Path::body.
class Reader {
 public:
  explicit Reader(Path path) : path_(path) {}

  // type_index selects a node whose a and b are, by kind, the types of its elements, a table
  // number or a record number. Elements of lists, pairs and byte arrays are read under the
  // enclosing name, so an error names the field and not the position.
  Decoded<Value> type(const Json& v, uint16_t type_index, std::string_view what) const {
    const TypeNode& n = tab().types[type_index];
    switch (n.kind) {
      case TypeKind::U8:
        // The range is checked at the field's own width, then the number is held as uint64_t, the
        // one alternative Writer::uint accepts. For U8, 255 passes and 256 is refused here.
        return widen(codec::integer<uint8_t>(v, what));
      case TypeKind::U16:
        return widen(codec::integer<uint16_t>(v, what));
      case TypeKind::U32:
        return widen(codec::integer<uint32_t>(v, what));
      case TypeKind::U64:
        return widen(codec::integer<uint64_t>(v, what));
      case TypeKind::I32: {
        JIV_ASSIGN_OR_RETURN(int32_t i, codec::integer<int32_t>(v, what));
        // Signed numbers are held as int64_t, apart from the unsigned ones. Writer looks for
        // exactly this alternative.
        return Value(int64_t{i});
      }
      case TypeKind::Bool: {
        JIV_ASSIGN_OR_RETURN(bool b, codec::boolean(v, what));
        return Value(b);
      }
      case TypeKind::Text: {
        JIV_ASSIGN_OR_RETURN(std::string s, codec::string(v, what));
        return Value(std::move(s));
      }
      case TypeKind::Bytes:
      case TypeKind::Fixed32: {
        if (!v.is_array()) return Err(DecodeError("`" + std::string(what) + "`: expected an array of numbers 0 to 255"));
        // The length is checked before any element is read, so a wrong-sized array is reported as
        // such even if its elements are bad too.
        if (n.kind == TypeKind::Fixed32 && v.size() != 32)
          return Err(DecodeError("`" + std::string(what) + "`: expected an array of 32 bytes"));
        Bytes bytes;
        bytes.reserve(v.size());
        for (const Json& b : v) {
          JIV_ASSIGN_OR_RETURN(uint8_t byte, codec::integer<uint8_t>(b, what));
          bytes.push_back(byte);
        }
        return Value(std::move(bytes));
      }
      case TypeKind::List: {
        if (!v.is_array()) return Err(DecodeError("`" + std::string(what) + "`: expected an array"));
        List list;
        list.items.reserve(v.size());
        for (const Json& item : v) {
          JIV_ASSIGN_OR_RETURN(Value x, type(item, n.a, what));
          list.items.push_back(std::move(x));
        }
        return Value(std::move(list));
      }
      case TypeKind::Pair: {
        // A pair is held as a List of two items, the first read by type a and the second by type
        // b. Writer checks for exactly two again.
        if (!v.is_array() || v.size() != 2) return Err(DecodeError("`" + std::string(what) + "`: expected a pair"));
        List pair;
        JIV_ASSIGN_OR_RETURN(Value first, type(v[0], n.a, what));
        JIV_ASSIGN_OR_RETURN(Value second, type(v[1], n.b, what));
        pair.items.push_back(std::move(first));
        pair.items.push_back(std::move(second));
        return Value(std::move(pair));
      }
      case TypeKind::Nullable:
        // Null becomes a Value with nothing in it, which Writer turns back into null for the same
        // kind.
        if (v.is_null()) return Value();
        return type(v, n.a, what);
      case TypeKind::Object: {
        if (!v.is_object()) return Err(DecodeError("`" + std::string(what) + "`: expected an object"));
        // The object's contents are not checked against the table. They are kept as compact text,
        // which Writer later copies out unchanged.
        RawJson raw;
        json_text::append_compact(raw.text, v, false);
        return Value(std::move(raw));
      }
      case TypeKind::Frame:
        return record<Frame>(v);
      case TypeKind::MouseEvent:
        return record<MouseEvent>(v);
      case TypeKind::PaneInputRequest:
        return record<PaneInputRequest>(v);
      case TypeKind::PaneInputResult:
        return record<PaneInputResult>(v);
      case TypeKind::WaitOutcome:
        return record<WaitOutcome>(v);
      case TypeKind::BlockSel:
        return record<BlockSel>(v);
      case TypeKind::Rect:
        return record<Rect>(v);
      case TypeKind::Dir:
        return record<Dir>(v);
      case TypeKind::BlockDir:
        return record<BlockDir>(v);
      case TypeKind::Table: {
        JIV_ASSIGN_OR_RETURN(Tagged t, table(v, n.a));
        return Value(std::move(t));
      }
      case TypeKind::Record: {
        auto r = typed_record(v, n.a, std::make_index_sequence<std::variant_size_v<RecordData>>{});
        if (!r) return Err(DecodeError("`" + std::string(what) + "`: " + r.error()));
        return r;
      }
    }
    // Reached when the node's kind matches no case above, so an unknown kind ends in an error
    // instead of an unset value.
    return Err(DecodeError("`" + std::string(what) + "`: unknown type"));
  }

  Decoded<Tagged> table(const Json& v, uint16_t table_index) const {
    const TableSpec& t = tab().tables[table_index];
    // A record table has no tag on the wire: its fields are those of variant 0, read directly from
    // v.
    if (t.record) {
      Tagged out;
      JIV_ASSIGN_OR_RETURN(out.fields, fields(v, t, variant_of(t, 0)));
      return out;
    }
    // codec::Tagged holds the raw name and payload, both borrowed from v, so v must outlive it.
    // The Tagged returned holds the variant's number and its own values.
    JIV_ASSIGN_OR_RETURN(codec::Tagged tagged, codec::tagged(v, t.name));
    std::optional<uint16_t> found;
    for (uint16_t i = 0; i < t.variant_count; ++i)
      if (variant_of(t, i).name == tagged.name) found = i;
    if (!found) return Err(unknown_variant(t, tagged.name));
    const VariantSpec& var = variant_of(t, *found);
    Tagged out;
    out.variant = *found;
    switch (var.shape) {
      // Both "A" and {"A":null} are read as a unit variant A, while {"A":1} is refused.
      case Shape::Unit:
        JIV_TRY(codec::unit_payload(tagged));
        break;
      case Shape::Newtype: {
        JIV_ASSIGN_OR_RETURN(const Json* p, codec::value_payload(tagged));
        JIV_ASSIGN_OR_RETURN(Value x, type(*p, var.type, var.name));
        out.fields.push_back(std::move(x));
        break;
      }
      case Shape::Struct: {
        JIV_ASSIGN_OR_RETURN(const Json* p, codec::value_payload(tagged));
        JIV_ASSIGN_OR_RETURN(out.fields, fields(*p, t, var));
        break;
      }
    }
    return out;
  }

 private:
  template <class T>
  static Decoded<Value> widen(Decoded<T> r) {
    if (!r) return Err(std::move(r.error()));
    return Value(uint64_t{*r});
  }

  template <class T>
  static Decoded<Value> record(const Json& v) {
    JIV_ASSIGN_OR_RETURN(T r, decode<T>(v));
    return Value(std::move(r));
  }

  // A typed record of the records area; frame bytes may give it as an array of its values.
  template <std::size_t... I>
  Decoded<Value> typed_record(const Json& v, uint16_t kind, std::index_sequence<I...>) const {
    const records::Form form = path_ == Path::body ? records::Form::text : records::Form::value;
    // The fold tries the alternatives in order and stops at the one whose index equals kind. The
    // trailing true in its comma expression stops it even when the read failed, so that record's
    // own error is kept. With no match, the error set here is returned.
    Decoded<Value> out = Err(DecodeError("unknown record"));
    (void)((kind == I && (out = typed_one<std::variant_alternative_t<I, RecordData>>(v, form), true)) || ...);
    return out;
  }

  template <class T>
  static Decoded<Value> typed_one(const Json& v, records::Form form) {
    auto r = records::read<T>(v, form);
    if (!r) return Err(std::move(r.error()));
    return Value(Record(std::move(*r)));
  }

  static DecodeError unknown_variant(const TableSpec& t, std::string_view name) {
    std::string e = "unknown variant `" + std::string(name) + "` of `" + std::string(t.name) + "`, expected one of ";
    for (uint16_t i = 0; i < t.variant_count; ++i) {
      if (i > 0) e += ", ";
      e += "`" + std::string(variant_of(t, i).name) + "`";
    }
    return e;
  }

  // A field's value when its key is absent.
  Decoded<Value> absent(const FieldSpec& f) const {
    // Serves the object form, where an absent optional field becomes an empty Value. The array
    // form in fields treats a missing position more strictly.
    switch (f.presence) {
      case Presence::Required:
        return Err(DecodeError("missing field `" + std::string(f.key) + "`"));
      case Presence::Optional:
      case Presence::OptionalOmit:
        return Value();
      case Presence::Default:
      case Presence::DefaultOmit:
        return default_of(f);
    }
    return Value();
  }

  Decoded<Value> default_of(const FieldSpec& f) const {
    // The defaults are the table's own text, checked by the tests of every variant.
    const Json d = Json::parse(f.default_json);
    return type(d, f.type, f.key);
  }

  Decoded<Value> present(const FieldSpec& f, const Json& v) const {
    // An explicit null is not the same as an absent key. It empties an optional field, counts as
    // missing for a required one, and is an error for a defaulted one, which does not fall back to
    // its default. A required field is refused here even if its type is Nullable.
    if (v.is_null()) {
      if (f.presence == Presence::Optional || f.presence == Presence::OptionalOmit) return Value();
      if (f.presence == Presence::Required) return Err(DecodeError("missing field `" + std::string(f.key) + "`"));
      return Err(DecodeError("`" + std::string(f.key) + "`: null is not a value here"));
    }
    return type(v, f.type, f.key);
  }

  // On success the result has exactly field_count values in table order, with empty Values for
  // optional fields not given. Message::get and Writer::fields find a value by that position. Keys
  // the table does not name are passed over.
  Decoded<std::vector<Value>> fields(const Json& v, const TableSpec& t, const VariantSpec& var) const {
    std::vector<Value> out;
    out.reserve(var.field_count);
    // An array is matched to fields by position, and needs both a table that permits it and
    // Path::body. Otherwise it falls through to the object check and is refused.
    if (v.is_array() && t.array_form && path_ == Path::body) {
      if (v.size() > var.field_count)
        return Err(DecodeError("`" + std::string(var.name) + "`: expected at most " + std::to_string(var.field_count) +
                               " fields"));
      for (std::size_t i = 0; i < var.field_count; ++i) {
        const FieldSpec& f = field_of(var, i);
        // A short array is accepted if the fields it leaves out have defaults. With three fields,
        // [1,2] takes the third from its default, but fails if the third is merely optional,
        // though an object could omit that key.
        if (i < v.size()) {
          JIV_ASSIGN_OR_RETURN(Value x, present(f, v[i]));
          out.push_back(std::move(x));
        } else if (f.presence == Presence::Default || f.presence == Presence::DefaultOmit) {
          JIV_ASSIGN_OR_RETURN(Value x, default_of(f));
          out.push_back(std::move(x));
        } else {
          return Err(DecodeError("`" + std::string(var.name) + "`: missing field `" + std::string(f.key) + "`"));
        }
      }
      return out;
    }
    if (!v.is_object()) return Err(DecodeError("`" + std::string(var.name) + "`: expected an object of fields"));
    for (std::size_t i = 0; i < var.field_count; ++i) {
      const FieldSpec& f = field_of(var, i);
      const Json* m = codec::member(v, f.key);
      Decoded<Value> x = m == nullptr ? absent(f) : present(f, *m);
      if (!x) return Err(std::move(x.error()));
      out.push_back(std::move(*x));
    }
    return out;
  }

  Path path_;
};

// The decimal text of every byte value with the comma after it, one table word
// each: the text's bytes in the low four, byte i at bits 8i (a fixed copy of four
// whose length alone says where the next one goes), and that length above them.
constexpr std::array<uint64_t, 256> kByteText = [] {
  std::array<uint64_t, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    const unsigned digits = v >= 100 ? 3 : v >= 10 ? 2 : 1;
    // For 65, digits is 2: '6' lands at bits 0, '5' at bits 8 and the comma at bits 16, and the
    // length 3 goes at bits 32. Digits are filled from the last to the first because n % 10 yields
    // the lowest one.
    uint64_t e = uint64_t{','} << (8 * digits);
    for (unsigned i = digits, n = v; i-- > 0; n /= 10) e |= uint64_t{'0' + n % 10} << (8 * i);
    t[v] = e | uint64_t{digits + 1} << 32;
  }
  return t;
}();

constexpr std::size_t text_len(uint64_t e) { return static_cast<std::size_t>(e >> 32); }

// One number and its comma, always four bytes written.
char* put_byte_text(char* p, uint64_t e) {
  if constexpr (std::endian::native == std::endian::little) {
    // The cast drops the length and keeps the four text bytes. For 7 these are "7," and two zero
    // bytes; the pointer advances by 2, so what follows overwrites the zeros or the final resize
    // cuts them off.
    const auto text = static_cast<uint32_t>(e);
    std::memcpy(p, &text, sizeof text);
  } else {
    for (unsigned i = 0; i < 4; ++i) p[i] = static_cast<char>(e >> (8 * i));
  }
  return p + text_len(e);
}

// Two numbers with their commas as one word, the second text shifted past the
// first: eight bytes at most, in order when the word is stored little-endian.
uint64_t byte_text_pair(uint64_t first, uint64_t second) {
  // With 7 and 65 the first text is 2 bytes long, so the second is shifted by 16 bits and the word
  // reads "7,65,". A length is at most 4, so the shift is at most 32 and no byte of the second
  // text is lost.
  return static_cast<uint32_t>(first) | uint64_t{static_cast<uint32_t>(second)} << (8 * text_len(first));
}

// A byte array as a JSON array of numbers. A paste is megabytes of these, so the
// text goes straight into room made once (a comma and three digits a byte at the
// most), each number with its comma; the last comma becomes the closing bracket.
// On a little-endian machine (all this is built for) four bytes a step go out
// as two eight-byte words, the second's place summed from the table's lengths
// apart from the writes: half the writes, and fewer dependent steps, than a copy
// a number. A word never runs past the room, since four a byte is what two texts
// are given and eight bytes the most they take.
void put_byte_array(std::string& out, const Bytes& b) {
  const std::size_t mark = out.size();
  // The array is added after whatever out already holds. For {7, 65, 255, 0} the room is 2 + 16 =
  // 18 bytes: "7,65," goes first, "255,0," is placed 5 bytes on, and the result "[7,65,255,0]"
  // keeps 12 of them.
  out.resize(mark + 2 + 4 * b.size());
  char* p = out.data() + mark;
  *p++ = '[';
  const uint8_t* v = b.data();
  const uint8_t* const end = v + b.size();
  if constexpr (std::endian::native == std::endian::little) {
    for (; end - v >= 4; v += 4) {
      const uint64_t e0 = kByteText[v[0]], e1 = kByteText[v[1]], e2 = kByteText[v[2]], e3 = kByteText[v[3]];
      const uint64_t w0 = byte_text_pair(e0, e1), w1 = byte_text_pair(e2, e3);
      const std::size_t at = text_len(e0) + text_len(e1);
      std::memcpy(p, &w0, sizeof w0);
      std::memcpy(p + at, &w1, sizeof w1);
      p += at + text_len(e2) + text_len(e3);
    }
  }
  // Handles the last one to three bytes after the four-at-a-time loop, or the whole array on a
  // big-endian machine. Four bytes of room per number cover the fixed four-byte write.
  for (; v != end; ++v) p = put_byte_text(p, kByteText[*v]);
  // Steps back onto the last comma so that the bracket replaces it. An empty array has no comma,
  // and stepping back there would overwrite the opening bracket.
  if (!b.empty()) --p;
  *p++ = ']';
  // Cuts off the unused room, including zero bytes left by short numbers.
  out.resize(static_cast<std::size_t>(p - out.data()));
}

// The counterpart of Reader: it checks that each Value holds the alternative its type calls for
// and appends compact text to out_. An error can leave half-written text behind, which
// append_message removes.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Result<void, DecodeError> type(const Value& v, uint16_t type_index, std::string_view what) {
    const TypeNode& n = tab().types[type_index];
    switch (n.kind) {
      case TypeKind::U8:
        return uint(v, 0xff, what);
      case TypeKind::U16:
        return uint(v, 0xffff, what);
      case TypeKind::U32:
        return uint(v, 0xffffffff, what);
      case TypeKind::U64:
        return uint(v, UINT64_MAX, what);
      case TypeKind::I32: {
        const auto* i = std::get_if<int64_t>(&v.data);
        // Alternatives are not converted into one another: a Value holding 5 as uint64_t is a
        // mismatch for a signed field, even though 5 is in range.
        if (i == nullptr || *i < INT32_MIN || *i > INT32_MAX) return mismatch(what);
        codec::put_int(out_, *i);
        return {};
      }
      case TypeKind::Bool: {
        const auto* b = std::get_if<bool>(&v.data);
        if (b == nullptr) return mismatch(what);
        codec::put_bool(out_, *b);
        return {};
      }
      case TypeKind::Text: {
        const auto* s = std::get_if<std::string>(&v.data);
        if (s == nullptr) return mismatch(what);
        codec::put_string(out_, *s);
        return {};
      }
      case TypeKind::Bytes:
      case TypeKind::Fixed32: {
        const auto* b = std::get_if<Bytes>(&v.data);
        if (b == nullptr || (n.kind == TypeKind::Fixed32 && b->size() != 32)) return mismatch(what);
        put_byte_array(out_, *b);
        return {};
      }
      case TypeKind::List:
      case TypeKind::Pair: {
        const auto* l = std::get_if<List>(&v.data);
        if (l == nullptr || (n.kind == TypeKind::Pair && l->items.size() != 2)) return mismatch(what);
        out_ += '[';
        for (std::size_t i = 0; i < l->items.size(); ++i) {
          if (i > 0) out_ += ',';
          // List items share type a. In a pair, the first item takes a and the second b.
          JIV_TRY(type(l->items[i], n.kind == TypeKind::List ? n.a : (i == 0 ? n.a : n.b), what));
        }
        out_ += ']';
        return {};
      }
      case TypeKind::Nullable:
        if (v.none()) {
          out_ += "null";
          return {};
        }
        return type(v, n.a, what);
      case TypeKind::Object: {
        const auto* r = std::get_if<RawJson>(&v.data);
        // The first byte is tested and the rest is copied as it stands, so whoever fills RawJson
        // must supply one whole compact object.
        if (r == nullptr || r->text.empty() || r->text.front() != '{') return mismatch(what);
        out_ += r->text;
        return {};
      }
      case TypeKind::Frame:
        return record<Frame>(v, what);
      case TypeKind::MouseEvent:
        return record<MouseEvent>(v, what);
      case TypeKind::PaneInputRequest:
        return record<PaneInputRequest>(v, what);
      case TypeKind::PaneInputResult:
        return record<PaneInputResult>(v, what);
      case TypeKind::WaitOutcome:
        return record<WaitOutcome>(v, what);
      case TypeKind::BlockSel:
        return record<BlockSel>(v, what);
      case TypeKind::Rect:
        return record<Rect>(v, what);
      case TypeKind::Dir:
        return record<Dir>(v, what);
      case TypeKind::BlockDir:
        return record<BlockDir>(v, what);
      case TypeKind::Table: {
        const auto* t = std::get_if<Tagged>(&v.data);
        if (t == nullptr) return mismatch(what);
        return table(t->variant, t->fields, n.a);
      }
      case TypeKind::Record: {
        const auto* r = std::get_if<Record>(&v.data);
        // The record must be present and be the very alternative the type node numbers; another
        // record type is a mismatch even if its text would look alike.
        if (r == nullptr || !r->data || r->data->index() != n.a) return mismatch(what);
        std::visit([&](const auto& rec) { records::write(out_, rec); }, *r->data);
        return {};
      }
    }
    return mismatch(what);
  }

  Result<void, DecodeError> table(uint16_t variant, const std::vector<Value>& values, uint16_t table_index) {
    const TableSpec& spec = tab().tables[table_index];
    if (variant >= spec.variant_count)
      return Err(DecodeError("`" + std::string(spec.name) + "`: no variant " + std::to_string(variant)));
    const VariantSpec& var = variant_of(spec, variant);
    // A record is written as a bare object with no variant name around it. Its variant number must
    // still be below variant_count.
    if (spec.record) return fields(values, var);
    // The expected count is 0 for a unit, 1 for a newtype and field_count for a struct. Checking
    // it before anything is written also ensures that values[0] exists for a newtype.
    const std::size_t want = var.shape == Shape::Unit ? 0 : var.shape == Shape::Newtype ? 1 : var.field_count;
    if (values.size() != want)
      return Err(DecodeError("`" + std::string(var.name) + "`: " + std::to_string(want) + " fields expected"));
    if (var.shape == Shape::Unit) {
      // A unit variant A is written as the bare string "A", and the other shapes as {"A":...}.
      // Names go out unescaped, so the table's names must need no escaping.
      out_ += '"';
      out_ += var.name;
      out_ += '"';
      return {};
    }
    out_ += "{\"";
    out_ += var.name;
    out_ += "\":";
    if (var.shape == Shape::Newtype) {
      JIV_TRY(type(values[0], var.type, var.name));
    } else {
      JIV_TRY(fields(values, var));
    }
    out_ += '}';
    return {};
  }

 private:
  static Result<void, DecodeError> mismatch(std::string_view what) {
    return Err(DecodeError("`" + std::string(what) + "`: the value does not have the field's type"));
  }

  Result<void, DecodeError> uint(const Value& v, uint64_t max, std::string_view what) {
    const auto* u = std::get_if<uint64_t>(&v.data);
    if (u == nullptr || *u > max) return mismatch(what);
    codec::put_uint(out_, *u);
    return {};
  }

  template <class T>
  Result<void, DecodeError> record(const Value& v, std::string_view what) {
    const auto* r = std::get_if<T>(&v.data);
    if (r == nullptr) return mismatch(what);
    append(out_, *r);
    return {};
  }

  // The compact text a defaulted field's default writes, to leave out an equal value.
  static const std::string& default_text(const FieldSpec& f) {
    // The cache is shared by Writers on any thread, hence the lock. Its size is fixed at the start
    // and a filled slot is not written again, so the returned reference stays valid after the lock
    // is released.
    static std::mutex mu;
    static std::vector<std::optional<std::string>> texts(tab().fields.size());
    // The slot number comes from f's address, so f must refer to the entry inside the table's own
    // array. A copy of the FieldSpec would give a meaningless index.
    const std::size_t at = static_cast<std::size_t>(&f - tab().fields.data());
    std::lock_guard lock(mu);
    if (!texts[at]) {
      std::string text;
      // The default is read and then written by the same Writer code as real values, so spacing in
      // the table's text does not affect the comparison.
      auto d = Reader(Path::value).type(Json::parse(f.default_json), f.type, f.key);
      if (d) (void)Writer(text).type(*d, f.type, f.key);
      texts[at] = std::move(text);
    }
    return *texts[at];
  }

  Result<void, DecodeError> fields(const std::vector<Value>& values, const VariantSpec& var) {
    if (values.size() != var.field_count)
      return Err(DecodeError("`" + std::string(var.name) + "`: " + std::to_string(var.field_count) + " fields expected"));
    out_ += '{';
    bool first = true;
    for (std::size_t i = 0; i < var.field_count; ++i) {
      const FieldSpec& f = field_of(var, i);
      const Value& v = values[i];
      // Skips before a key is written, so first stays true if nothing has gone out yet and the
      // next field gets no stray comma.
      if (f.presence == Presence::OptionalOmit && v.none()) continue;
      // mark lies before the comma and key, value_at after them. The first lets the whole field be
      // taken back, the second isolates the value's text for comparison.
      const std::size_t mark = out_.size();
      codec::put_key(out_, f.key, first);
      const std::size_t value_at = out_.size();
      if (v.none()) {
        // An empty Value is written as null for an Optional field alone. Required and defaulted
        // fields report it as missing, which matches Reader refusing null for them.
        if (f.presence != Presence::Optional) return Err(DecodeError("missing field `" + std::string(f.key) + "`"));
        out_ += "null";
      } else {
        JIV_TRY(type(v, f.type, f.key));
      }
      // The value is written first and then compared as text. With a default of false, a written
      // "k":false is cut back to mark, and first is left unchanged. A field marked Default, unlike
      // DefaultOmit, is written even when equal.
      if (f.presence == Presence::DefaultOmit &&
          std::string_view(out_).substr(value_at) == std::string_view(default_text(f))) {
        out_.resize(mark);
        continue;
      }
      first = false;
    }
    out_ += '}';
    return {};
  }

  std::string& out_;
};

template <class V>
codec::Decoded<Message<V>> read_message(const Json& v, Path path) {
  // The variant's number in the table is cast straight to V, so V's enumerators must follow the
  // table's variant order from 0. Writing casts the other way.
  JIV_ASSIGN_OR_RETURN(Tagged t, Reader(path).table(v, table_of<V>()));
  return Message<V>{static_cast<V>(t.variant), std::move(t.fields)};
}

template <class V>
Result<std::string, ProtoError> frame_message(const Message<V>& m) {
  std::string frame;
  frame.reserve(128);
  // Four bytes are placed ahead of the body, and seal_frame receives both in one string. A failed
  // append returns before sealing.
  frame.append(4, '\0');
  JIV_TRY(append_message(frame, m));
  return seal_frame(std::move(frame));
}

}  // namespace

// Equality requires the same alternative as well as equal contents, so 1 held as int64_t differs
// from 1 held as uint64_t.
bool operator==(const Value& a, const Value& b) { return a.data == b.data; }

template <class V>
const Value* Message<V>::get(std::string_view key) const {
  const TableSpec& t = tab().tables[table_of<V>()];
  const auto v = static_cast<uint16_t>(variant);
  if (v >= t.variant_count) return nullptr;
  const VariantSpec& var = variant_of(t, v);
  // Keys belong to struct variants, so units and newtypes give nullptr, as does an unknown key or
  // variant number.
  if (var.shape != Shape::Struct) return nullptr;
  // The loop is bounded by both counts, since a message built by hand may hold fewer values than
  // the table lists. The pointer returned refers into fields and lasts only until that vector is
  // changed.
  for (std::size_t i = 0; i < var.field_count && i < fields.size(); ++i)
    if (field_of(var, i).key == key) return &fields[i];
  return nullptr;
}

template <class V>
std::string_view variant_name(V variant) {
  const TableSpec& t = tab().tables[table_of<V>()];
  const auto v = static_cast<uint16_t>(variant);
  // A number outside the table gives an empty view instead of reading past the variants.
  return v < t.variant_count ? variant_of(t, v).name : std::string_view();
}

template <class V>
Result<void, ProtoError> append_message(std::string& out, const Message<V>& message) {
  // Remembers where the message starts, so a failure restores out to its former length and the
  // caller's earlier text, such as the frame prefix, is kept.
  const std::size_t mark = out.size();
  auto r = Writer(out).table(static_cast<uint16_t>(message.variant), message.fields, table_of<V>());
  if (!r) {
    out.resize(mark);
    return Err(ProtoError::json(std::move(r.error())));
  }
  return {};
}

namespace {

// The bulk messages' compact form is scanned straight from the bytes; every other
// body, and any that form does not fit, goes through the general reader.
template <class M>
std::optional<M> quick_read(std::string_view) {
  // Message types without a specialisation below have no quick form, and the empty result sends
  // them to the general reader.
  return std::nullopt;
}
template <>
std::optional<ServerMsg> quick_read<ServerMsg>(std::string_view body) {
  return quick::server(body);
}
template <>
std::optional<ClientMsg> quick_read<ClientMsg>(std::string_view body) {
  return quick::client(body);
}

template <class M>
Result<M, ProtoError> read_body(std::string_view body) {
  // An empty result means the form was not recognised, not that the body is wrong. The general
  // reader then decides and supplies the error, so both routes must give the same message for a
  // body both accept.
  if (auto m = quick_read<M>(body)) return std::move(*m);
  return decode_body<M>(body);
}

}  // namespace

template <class M>
Result<M, ProtoError> decode_message(std::string_view body) {
  return read_body<M>(body);
}

template <class M>
Result<M, ProtoError> decode_message(const Json& value) {
  // An already parsed value has no bytes to scan, so this overload skips the quick reader.
  return decode_value<M>(value);
}

template <class M>
Result<M, ProtoError> read_message_sync(int fd, const ReadOptions& options) {
  JIV_ASSIGN_OR_RETURN(std::string body, read_body_sync(fd, options));
  return read_body<M>(body);
}

// The member and function templates are defined in this source, so other sources link to the
// instantiations made here. A further message enumeration needs a line below and its own table_of
// specialisation. The decode_on specialisation hands its path to Reader, which is how array forms
// come to be allowed or refused.
#define JIV_MUX_MESSAGE(V)                                                              \
  template struct Message<V>;                                                           \
  template Result<Message<V>, ProtoError> decode_message<Message<V>>(std::string_view); \
  template Result<Message<V>, ProtoError> decode_message<Message<V>>(const Json&);      \
  template Result<Message<V>, ProtoError> read_message_sync<Message<V>>(int, const ReadOptions&); \
  template std::string_view variant_name<V>(V);                                         \
  template Result<void, ProtoError> append_message<V>(std::string&, const Message<V>&); \
  template <>                                                                           \
  codec::Decoded<Message<V>> decode_on<Message<V>>(const Json& v, Path path) {          \
    return read_message<V>(v, path);                                                    \
  }
JIV_MUX_MESSAGE(ClientVariant)
JIV_MUX_MESSAGE(ServerVariant)
JIV_MUX_MESSAGE(ControlVariant)
JIV_MUX_MESSAGE(CommandVariant)
#undef JIV_MUX_MESSAGE

ServerReader::ServerReader() : memo_(std::make_unique<quick::FrameMemo>()) {}
// Defaulted here, where quick_read.h is included, since destroying the memo requires the complete
// FrameMemo type.
ServerReader::~ServerReader() = default;
// The move leaves the source with a null memo_. decode tests for that, so a moved-from reader can
// still decode through the general reader.
ServerReader::ServerReader(ServerReader&&) noexcept = default;
ServerReader& ServerReader::operator=(ServerReader&&) noexcept = default;

Result<ServerMsg, ProtoError> ServerReader::decode(std::string body) {
  // The memo keeps a body it reads; one it does not is still whole for the general reader.
  if (memo_)
    if (auto m = memo_->server(std::move(body))) return std::move(*m);
  // body is read again after std::move, which is sound only while the memo leaves the string
  // untouched whenever it returns nothing.
  return decode_body<ServerMsg>(body);
}

Result<ServerMsg, ProtoError> ServerReader::read_sync(int fd, const ReadOptions& options) {
  // Differs from read_message_sync in going through this reader's memo, so frames from one stream
  // should be read with the same ServerReader to benefit from it.
  JIV_ASSIGN_OR_RETURN(std::string body, read_body_sync(fd, options));
  return decode(std::move(body));
}

Result<std::string, ProtoError> encode_msg(const ClientMsg& message) { return frame_message(message); }
Result<std::string, ProtoError> encode_msg(const ServerMsg& message) { return frame_message(message); }

Result<void, ProtoError> write_msg_sync(int fd, const ClientMsg& message) {
  // The frame is encoded in full before the first write, so a message that cannot be encoded puts
  // no bytes on fd.
  JIV_ASSIGN_OR_RETURN(std::string frame, encode_msg(message));
  return write_frame_sync(fd, frame);
}

Result<void, ProtoError> write_msg_sync(int fd, const ServerMsg& message) {
  JIV_ASSIGN_OR_RETURN(std::string frame, encode_msg(message));
  return write_frame_sync(fd, frame);
}

}  // namespace jiv::proto
