#pragma once
// The compiled form of the wire's message table: every enumeration and record,
// its variants, their fields and the types of those, as flat arrays the build
// writes from data/messages.tsv. The codec walks these; nothing parses the table
// at run time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace jiv::proto::table {

enum class TypeKind : uint8_t {
  U8, U16, U32, U64, I32, Bool, Text, Bytes, Fixed32,
  List,      ///< a: the item type
  Pair,      ///< a, b: the two item types
  Nullable,  ///< a: the type of a present value
  Object,    ///< a JSON object kept whole
  Frame, MouseEvent, PaneInputRequest, PaneInputResult, WaitOutcome, BlockSel, Rect, Dir, BlockDir,
  Table,     ///< a: the index of a table
  Record,    ///< a: the index in kRecordNames of a typed mux record
};

/// The typed records of the mux records area a field may hold, in the order of
/// RecordData's alternatives (messages.h).
inline constexpr std::array<std::string_view, 12> kRecordNames = {
    "AgentRow",   "SquadMeta",          "PaneInfo",      "BlockMeta", "ResolvedPlacement", "AgentLaunchRequest",
    "LayoutSpec", "AnchoredLayoutSpec", "PanePlacement", "PaneTarget", "TabSel",           "LayoutScope"};

struct TypeNode {
  TypeKind kind = TypeKind::U8;
  uint16_t a = 0, b = 0;
};

enum class Presence : uint8_t { Required, Optional, OptionalOmit, Default, DefaultOmit };

struct FieldSpec {
  std::string_view key;
  uint16_t type = 0;
  Presence presence = Presence::Required;
  std::string_view default_json;  ///< Default and DefaultOmit: the value an absent key takes
};

enum class Shape : uint8_t { Unit, Newtype, Struct };

struct VariantSpec {
  std::string_view name;
  Shape shape = Shape::Unit;
  uint16_t type = 0;  ///< Newtype: the payload's type
  uint16_t first_field = 0, field_count = 0;
};

struct TableSpec {
  std::string_view name;
  bool record = false;      ///< a plain object (its one variant's fields), not an enumeration
  bool array_form = false;  ///< a struct body read from frame bytes may be an array of its fields
  uint16_t first_variant = 0, variant_count = 0;
};

/// The compiled table.
struct Compiled {
  std::span<const TableSpec> tables;
  std::span<const VariantSpec> variants;
  std::span<const FieldSpec> fields;
  std::span<const TypeNode> types;
};
const Compiled& compiled();

}  // namespace jiv::proto::table
