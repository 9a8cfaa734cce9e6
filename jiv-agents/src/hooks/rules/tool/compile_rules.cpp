// Build step: reads and checks the shipped rule table, then writes it as a C++
// source of compiled rows. A table the reader refuses fails the build.
//
//   compile_rules <event_rules.toml> <output.cpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "hooks/rules/event_rules.h"

namespace {

// A C++ string literal holding exactly `s`: anything but plain printable text
// is written as a three-digit octal escape, which never runs into what follows.
std::string literal(std::string_view s) {
  std::string out = "std::string_view(\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out += "\", " + std::to_string(s.size()) + ")";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <event_rules.toml> <output.cpp>\n", argv[0]);
    return 2;
  }
  const std::string source = argv[1], output = argv[2];
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read the rule table\n", source.c_str());
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
    for (const auto& w : r.when) cpp += literal(w) + ", ";
    // An empty array is not C++; the count says how many entries count.
    if (r.when.empty()) cpp += "std::string_view()";
    cpp += "};\n";
  }
  cpp += "\n}  // namespace\n\nconst CompiledRow kRows[] = {\n";
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& r = (*rows)[i];
    cpp += "    {" + literal(r.id) + ",\n     " + literal(r.event) + ",\n     when_" + std::to_string(i) + ", " +
           std::to_string(r.when.size()) + ",\n     " + literal(r.action) + ",\n     " + literal(r.what) +
           ",\n     " + literal(r.why) + ",\n     " + literal(r.instead) + ",\n     " +
           (r.default_on ? "true" : "false") + "},\n";
  }
  cpp += "};\n\nconst std::size_t kRowCount = " + std::to_string(rows->size()) +
         ";\n\n}  // namespace jiv::event_rules::compiled\n";

  const std::string temp = output + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << cpp;
    if (!out.flush()) {
      std::fprintf(stderr, "%s: cannot write\n", temp.c_str());
      return 1;
    }
  }
  if (std::rename(temp.c_str(), output.c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot move into place\n", output.c_str());
    return 1;
  }
  return 0;
}
