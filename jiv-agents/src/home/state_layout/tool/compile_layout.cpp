// Build step: reads and checks the shipped layout table, then writes it as a C++
// source of compiled rows. A table the reader refuses fails the build.
//
//   compile_layout <state_layout.tsv> <output.cpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "home/state_layout/state_layout.h"

namespace {

using jiv::state_layout::Kind;
using jiv::state_layout::Owner;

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

const char* enumerator(Kind k) {
  switch (k) {
    case Kind::Sqlite: return "Kind::Sqlite";
    case Kind::Anchor: return "Kind::Anchor";
    case Kind::Append: return "Kind::Append";
    case Kind::Overwrite: return "Kind::Overwrite";
    case Kind::Marker: return "Kind::Marker";
    case Kind::Page: return "Kind::Page";
    case Kind::Lock: return "Kind::Lock";
    case Kind::Park: return "Kind::Park";
  }
  return "Kind::Park";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <state_layout.tsv> <output.cpp>\n", argv[0]);
    return 2;
  }
  const std::string source = argv[1], output = argv[2];
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read the layout table\n", source.c_str());
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto rows = jiv::state_layout::parse_table(text);
  if (!rows) {
    std::fprintf(stderr, "%s: %s\n", source.c_str(), rows.error().message().c_str());
    return 1;
  }
  std::string cpp =
      "// Generated from state_layout.tsv by compile_layout; edit the table instead.\n"
      "#include \"home/state_layout/internal/compiled_rows.h\"\n\n"
      "namespace jiv::state_layout::compiled {\n\nconst CompiledRow kRows[] = {\n";
  for (const auto& r : *rows)
    cpp += "    {" + literal(r.legacy_name) + ", " + literal(r.new_rel) + ", " + enumerator(r.kind) + ", " +
           (r.owner == Owner::Mux ? "Owner::Mux" : "Owner::Daemon") + "},\n";
  cpp += "};\n\nconst std::size_t kRowCount = " + std::to_string(rows->size()) +
         ";\n\n}  // namespace jiv::state_layout::compiled\n";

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
