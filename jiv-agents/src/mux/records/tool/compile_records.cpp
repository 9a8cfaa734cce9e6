// Build step: reads and checks the mux records' key tables, then writes them as
// a C++ source: each record's table, a compile-time check that every member has
// the type its row gives, the record's reader and writer over its table, and the
// rows as the tests read them. A table the reader refuses fails the build.
//
//   compile_records <records.tsv> <output.cpp>

#include <cstdio>
#include <string>

#include "base/codegen/codegen.h"
#include "mux/records/internal/table_text.h"

namespace {

using jiv::codegen::cpp_literal;
namespace table = jiv::proto::records::table;

}  // namespace

int main(int argc, char** argv) {
  auto in = jiv::codegen::read_inputs(argc, argv, "<records.tsv> <output.cpp>", "record table");
  if (in.exit_code != 0) return in.exit_code;
  auto records = table::parse_records(in.text);
  if (!records) {
    std::fprintf(stderr, "%s: %s\n", in.source.c_str(), records.error().c_str());
    return 1;
  }
  std::string tables, codecs, infos, lookup;
  for (const auto& r : *records) {
    tables += "template <>\nstruct Table<" + r.name + "> {\n  using R = " + r.name +
              ";\n  static constexpr std::string_view name = " + cpp_literal(r.name) +
              ";\n  static constexpr std::array fields = {\n";
    infos += "const FieldInfo k" + r.name + "[] = {\n";
    for (const auto& row : r.rows) {
      tables += "      field<&R::" + row.member + ">(" + cpp_literal(row.key) + ", Missing::" +
                (row.defaulted ? "defaulted" : "required") + ", Omit::" + row.omit + "),\n";
      codecs += "static_assert(std::is_same_v<decltype(" + r.name + "::" + row.member + "), " + row.cpp_type +
                ">, \"" + r.name + "." + row.member + " has the type its row gives: " + row.type + "\");\n";
      infos += "    {" + cpp_literal(row.key) + ", " + cpp_literal(row.type) + ", " + (row.defaulted ? "true" : "false") +
               ", " + (row.cpp_type.starts_with("std::optional<") ? "true" : "false") + "},\n";
    }
    tables += "  };\n};\n\n";
    codecs += "bool Codec<" + r.name + ">::read(const Json& v, " + r.name + "& out, Ctx& c) { return Walk<" + r.name +
              ">::read(v, out, c); }\n";
    codecs += "void Codec<" + r.name + ">::write(std::string& out, const " + r.name + "& v) { Walk<" + r.name +
              ">::write(out, v); }\n\n";
    infos += "};\n";
    lookup += "  if (name == " + cpp_literal(r.name) + ") return k" + r.name + ";\n";
  }
  const std::string cpp =
      "// Generated from records.tsv by compile_records; edit the table instead.\n"
      "#include <type_traits>\n\n"
      "#include \"mux/records/internal/tables.h\"\n\n"
      "namespace jiv::proto::records::codec {\n\n" +
      tables + codecs +
      "namespace {\n\n" + infos +
      "\n}  // namespace\n\n"
      "std::span<const FieldInfo> fields_of(std::string_view name) {\n" +
      lookup +
      "  return {};\n}\n\n"
      "}  // namespace jiv::proto::records::codec\n";
  return jiv::codegen::write_output(in.output, cpp) ? 0 : 1;
}
