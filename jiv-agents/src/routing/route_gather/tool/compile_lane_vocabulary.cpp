// Build step: reads and checks the shipped lane vocabulary, then writes it as a
// C++ source of compiled lists. A vocabulary the reader refuses fails the build.
//
//   compile_lane_vocabulary <slot_lanes.toml> <output.cpp>

#include <cstdio>
#include <string>
#include <vector>

#include "base/codegen/codegen.h"
#include "routing/route_gather/lane_vocabulary.h"

namespace {

std::string list(const char* name, const std::vector<std::string>& items) {
  // An array of no elements is not C++; an empty list keeps one unread entry.
  std::string cpp = "const std::string_view " + std::string(name) + (items.empty() ? "[1] = {{}" : "[] = {\n");
  for (const auto& s : items) cpp += "    " + jiv::codegen::cpp_literal(s) + ",\n";
  return cpp + "};\nconst std::size_t " + name + "Count = " + std::to_string(items.size()) + ";\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  auto in = jiv::codegen::read_inputs(argc, argv, "<slot_lanes.toml> <output.cpp>", "lane vocabulary");
  if (in.exit_code != 0) return in.exit_code;
  auto vocabulary = jiv::route_gather::parse_lane_vocabulary(in.text);
  if (!vocabulary) {
    std::fprintf(stderr, "%s: %s\n", in.source.c_str(), vocabulary.error().c_str());
    return 1;
  }
  const std::string cpp =
      "// Generated from slot_lanes.toml by compile_lane_vocabulary; edit the vocabulary instead.\n"
      "#include \"routing/route_gather/internal/compiled_vocabulary.h\"\n\n"
      "namespace jiv::route_gather::compiled {\n\n" +
      list("kFields", vocabulary->fields) + list("kPassthrough", vocabulary->passthrough) +
      "}  // namespace jiv::route_gather::compiled\n";
  return jiv::codegen::write_output(in.output, cpp) ? 0 : 1;
}
