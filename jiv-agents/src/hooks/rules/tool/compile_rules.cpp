// Build step: reads and checks the shipped rule table, then writes it as a C++
// source of compiled rows. A table the reader refuses fails the build.
//
//   compile_rules <event_rules.toml> <output.cpp>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/codegen/codegen.h"
#include "hooks/rules/event_rules.h"

using jiv::codegen::cpp_literal;

int main(int argc, char** argv) {
  auto in = jiv::codegen::read_inputs(argc, argv, "<event_rules.toml> <output.cpp>", "rule table");
  if (in.exit_code != 0) return in.exit_code;
  const std::string &source = in.source, &output = in.output, &text = in.text;
  auto rows = jiv::event_rules::parse_table_text(text);
  if (!rows) {
    std::fprintf(stderr, "%s: %s\n", source.c_str(), rows.error().c_str());
    return 1;
  }
  std::string cpp =
      "// Generated from event_rules.toml by compile_rules; edit the table instead.\n"
      "#include \"hooks/rules/internal/compiled_rows.h\"\n\n"
      "namespace jiv::event_rules::compiled {\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& r = (*rows)[i];
    cpp += "const std::string_view when_" + std::to_string(i) + "[] = {";
    for (const auto& w : r.when) cpp += cpp_literal(w) + ", ";
    // An empty array is not C++; the count says how many entries count.
    if (r.when.empty()) cpp += "std::string_view()";
    cpp += "};\n";
  }
  cpp += "\n}  // namespace\n\nconst CompiledRow kRows[] = {\n";
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& r = (*rows)[i];
    cpp += "    {" + cpp_literal(r.id) + ",\n     " + cpp_literal(r.event) + ",\n     when_" + std::to_string(i) +
           ", " + std::to_string(r.when.size()) + ",\n     " + cpp_literal(r.action) + ",\n     " +
           cpp_literal(r.what) + ",\n     " + cpp_literal(r.why) + ",\n     " + cpp_literal(r.instead) + ",\n     " +
           (r.default_on ? "true" : "false") + "},\n";
  }
  cpp += "};\n\nconst std::size_t kRowCount = " + std::to_string(rows->size()) +
         ";\n\n}  // namespace jiv::event_rules::compiled\n";

  return jiv::codegen::write_output(output, cpp) ? 0 : 1;
}
