// Build step: reads and checks the mux wire's message table, then writes it as a
// C++ source of flat arrays. A table the reader refuses fails the build.
//
//   compile_messages <messages.tsv> <output.cpp>

#include <cstdio>
#include <string>
#include <utility>

#include "base/codegen/codegen.h"
#include "mux/wire/internal/table_text.h"

namespace {

using jiv::codegen::cpp_literal;
namespace table = jiv::proto::table;

std::string num(std::size_t n) { return std::to_string(n); }

// The names are picked by the enumerator's numeric value, so this list has to keep the order of
// TypeKind. A kind inserted there without its name here would shift the ones after it and write
// wrong kinds into the output.
const char* kind_name(table::TypeKind k) {
  static const char* const names[] = {"U8",  "U16",  "U32",   "U64",      "I32",      "Bool",       "Text",
                                      "Bytes", "Fixed32", "List", "Pair", "Nullable", "Object", "Frame",
                                      "MouseEvent", "PaneInputRequest", "PaneInputResult", "WaitOutcome",
                                      "BlockSel", "Rect", "Dir", "BlockDir", "Table", "Record"};
  return names[static_cast<std::size_t>(k)];
}

// Indexed by value like kind_name, and bound to the order of Presence in the same way.
const char* presence_name(table::Presence p) {
  static const char* const names[] = {"Required", "Optional", "OptionalOmit", "Default", "DefaultOmit"};
  return names[static_cast<std::size_t>(p)];
}

// Follows the order of Shape, where Newtype stands between Unit and Struct.
const char* shape_name(table::Shape s) {
  static const char* const names[] = {"Unit", "Newtype", "Struct"};
  return names[static_cast<std::size_t>(s)];
}

}  // namespace

int main(int argc, char** argv) {
  auto in = jiv::codegen::read_inputs(argc, argv, "<messages.tsv> <output.cpp>", "message table");
  if (in.exit_code != 0) return in.exit_code;
  auto model = table::parse_table(in.text);
  if (!model) {
    std::fprintf(stderr, "%s: %s\n", in.source.c_str(), model.error().c_str());
    return 1;
  }
  std::string tables, variants, fields, types;
  // Running positions in the flat variant and field arrays. Each table stores where its variants
  // start and how many there are, and each variant does the same for fields. With a first table of
  // three variants holding 0, 2 and 0 fields, the second table's variants start at 3 and its
  // fields at 2.
  std::size_t variant_at = 0, field_at = 0;
  for (const auto& t : model->tables) {
    tables += "    {" + cpp_literal(t.name) + ", " + (t.record ? "true" : "false") + ", " +
              (t.array_form ? "true" : "false") + ", " + num(variant_at) + ", " + num(t.variants.size()) + "},\n";
    for (const auto& v : t.variants) {
      variants += "    {" + cpp_literal(v.name) + ", Shape::" + shape_name(v.shape) + ", " + num(v.type) + ", " +
                  num(field_at) + ", " + num(v.fields.size()) + "},\n";
      for (const auto& f : v.fields)
        fields += "    {" + cpp_literal(f.key) + ", " + num(f.type) + ", Presence::" + presence_name(f.presence) +
                  ", " + cpp_literal(f.default_json) + "},\n";
      // Moved on only after the variant's row is written, since that row needs the start and not
      // the end.
      field_at += v.fields.size();
    }
    variant_at += t.variants.size();
  }
  // The hand-written variant tags of the four enumerations must follow the table.
  std::string checks;
  const std::pair<const char*, const char*> tags[] = {
      {"ClientMsg", "ClientVariant"}, {"ServerMsg", "ServerVariant"}, {"ControlVerb", "ControlVariant"},
      {"Command", "CommandVariant"}};
  // Each assertion compares a tag's value with the variant's position in the table, so reordering
  // rows without reordering the enum stops the generated source from compiling.
  for (const auto& [table_name, tag] : tags) {
    bool found = false;
    for (const auto& t : model->tables) {
      if (t.name != table_name) continue;
      found = true;
      for (std::size_t i = 0; i < t.variants.size(); ++i)
        checks += "static_assert(static_cast<uint16_t>(" + std::string(tag) + "::" + t.variants[i].name + ") == " +
                  num(i) + ");\n";
      // With three variants the last tag must be 2. Taking back() relies on parse_table having
      // refused tables without variants.
      checks += "static_assert(static_cast<uint16_t>(" + std::string(tag) + "::" + t.variants.back().name +
                ") + 1 == " + num(t.variants.size()) + ");\n";
    }
    // A missing table would otherwise produce no assertions and go unnoticed, so it ends the step
    // before any output is written.
    if (!found) {
      std::fprintf(stderr, "%s: no table %s\n", in.source.c_str(), table_name);
      return 1;
    }
  }
  // Nodes are written in model order, which keeps the indices held by fields, variants and other
  // nodes valid in kTypes.
  for (const auto& n : model->types)
    types += "    {TypeKind::" + std::string(kind_name(n.kind)) + ", " + num(n.a) + ", " + num(n.b) + "},\n";

  // The assertions go into jiv::proto so that the tag enums can be named without a qualifier,
  // while the arrays stay local to the generated source and are reached through compiled().
  const std::string cpp =
      "// Generated from messages.tsv by compile_messages; edit the table instead.\n"
      "#include \"mux/wire/internal/message_table.h\"\n"
      "#include \"mux/wire/messages.h\"\n\n"
      "namespace jiv::proto {\n\n" + checks + "\n}  // namespace jiv::proto\n\n"
      "namespace jiv::proto::table {\nnamespace {\n\n"
      "const TableSpec kTables[] = {\n" + tables + "};\n\n"
      "const VariantSpec kVariants[] = {\n" + variants + "};\n\n"
      "const FieldSpec kFields[] = {\n" + fields + "};\n\n"
      "const TypeNode kTypes[] = {\n" + types + "};\n\n"
      "}  // namespace\n\n"
      "const Compiled& compiled() {\n"
      "  static const Compiled table{kTables, kVariants, kFields, kTypes};\n"
      "  return table;\n}\n\n"
      "}  // namespace jiv::proto::table\n";
  return jiv::codegen::write_output(in.output, cpp) ? 0 : 1;
}
