#pragma once
// Reads the records' key table text into its checked model: what the build step
// compiles in. Every record is named once, every row gives a key once, a known
// type, a known presence and writing rule, and the C++ type its member must have.

#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::proto::records::table {

struct RowDef {
  std::string key;
  std::string type;      ///< the table's type text
  std::string cpp_type;  ///< the C++ type the member must have
  bool defaulted = false;
  std::string omit;    ///< never, none, is_false or empty
  std::string member;  ///< the member it fills (the key unless given)
};

struct RecordDef {
  std::string name;
  std::vector<RowDef> rows;
};

/// The records of the table text, or the first fault with its line number.
Result<std::vector<RecordDef>, std::string> parse_records(std::string_view text);

/// The C++ type of a type text: u8 u16 u32 u64 i32 bool f32 text bytes32, T? an
/// optional value, [T] a list, (T,U) a pair, any other name a type of its own.
Result<std::string, std::string> cpp_type_of(std::string_view type);

}  // namespace jiv::proto::records::table
