// Build step: reads and checks the shipped layout table, then writes it as a C++
// source of compiled rows. A table the reader refuses fails the build.
//
//   compile_layout <state_layout.tsv> <output.cpp>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/codegen/codegen.h"
#include "home/state_layout/state_layout.h"

namespace {

using jiv::codegen::cpp_literal;

using jiv::state_layout::Kind;
using jiv::state_layout::Owner;

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a kind is added. The names carry no outer namespace because the generated rows sit in
// jiv::state_layout::compiled, where lookup reaches Kind and Owner in the enclosing namespace.
const char* enumerator(Kind k) {
  switch (k) {
    case Kind::Sqlite:
      return "Kind::Sqlite";
    case Kind::Anchor:
      return "Kind::Anchor";
    case Kind::Append:
      return "Kind::Append";
    case Kind::Overwrite:
      return "Kind::Overwrite";
    case Kind::Marker:
      return "Kind::Marker";
    case Kind::Page:
      return "Kind::Page";
    case Kind::Lock:
      return "Kind::Lock";
    case Kind::Park:
      return "Kind::Park";
  }
  return "Kind::Park";
}

}  // namespace

int main(int argc, char** argv) {
  auto in = jiv::codegen::read_inputs(argc, argv, "<state_layout.tsv> <output.cpp>", "layout table");
  if (in.exit_code != 0) return in.exit_code;
  const std::string &source = in.source, &output = in.output, &text = in.text;
  // Parsing finishes before any output is built, so a refused table leaves the output unwritten
  // and the exit code of 1 stops the build. The message names the source file first, then the
  // parser's own text.
  auto rows = jiv::state_layout::parse_table(text);
  if (!rows) {
    std::fprintf(stderr, "%s: %s\n", source.c_str(), rows.error().message().c_str());
    return 1;
  }
  std::string cpp =
      "// Generated from state_layout.tsv by compile_layout; edit the table instead.\n"
      "#include \"home/state_layout/internal/compiled_rows.h\"\n\n"
      "namespace jiv::state_layout::compiled {\n\nconst CompiledRow kRows[] = {\n";
  // Rows keep the table's order, which rows() passes on. At least one is present, since the parser
  // refuses an empty table, so the generated array never has zero length.
  for (const auto& r : *rows)
    cpp += "    {" + cpp_literal(r.legacy_name) + ", " + cpp_literal(r.new_rel) + ", " + enumerator(r.kind) + ", " +
           (r.owner == Owner::Mux ? "Owner::Mux" : "Owner::Daemon") + "},\n";
  cpp += "};\n\nconst std::size_t kRowCount = " + std::to_string(rows->size()) +
         ";\n\n}  // namespace jiv::state_layout::compiled\n";

  return jiv::codegen::write_output(output, cpp) ? 0 : 1;
}
