#pragma once
// Reads the message table's text into its checked model: what the build step
// compiles in. Every type must parse and name a known record or table, every
// presence word be known, and a default be given exactly where one is needed.

#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "mux/wire/internal/message_table.h"

namespace jiv::proto::table {

struct FieldDef {
  std::string key;
  uint16_t type = 0;
  Presence presence = Presence::Required;
  std::string default_json;
};

struct VariantDef {
  std::string name;
  Shape shape = Shape::Unit;
  uint16_t type = 0;
  std::vector<FieldDef> fields;
};

struct TableDef {
  std::string name;
  bool record = false, array_form = false;
  std::vector<VariantDef> variants;
};

struct Model {
  std::vector<TableDef> tables;
  std::vector<TypeNode> types;
};

/// The model of the table text, or the first fault with its line number.
Result<Model, std::string> parse_table(std::string_view text);

}  // namespace jiv::proto::table
