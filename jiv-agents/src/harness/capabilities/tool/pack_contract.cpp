// Build step: reads and checks the canonical contract document, then writes its packed
// form for the programs to embed. A document that does not load fails the build, and
// so does a packed form that does not read back into the same records.
//
//   pack_contract <harness_capabilities.toml> <output>

#include <cstdio>
#include <string>

#include "base/codegen/codegen.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/capabilities/packed.h"

namespace hc = jiv::harness_capabilities;

int main(int argc, char** argv) {
  auto in = jiv::codegen::read_inputs(argc, argv, "<contract.toml> <output>", "contract document");
  if (in.exit_code != 0) return in.exit_code;
  const std::string &source = in.source, &output = in.output, &text = in.text;

  auto contract = hc::HarnessContract::parse(text);
  if (!contract) {
    std::fprintf(stderr, "%s: %s\n", source.c_str(), contract.error().message().c_str());
    return 1;
  }
  const std::string packed = hc::detail::pack(*contract);
  auto back = hc::detail::unpack(packed);
  if (!back || !(*back == *contract)) {
    std::fprintf(stderr, "%s: the packed form does not read back into the parsed records\n", source.c_str());
    return 1;
  }

  return jiv::codegen::write_output(output, packed) ? 0 : 1;
}
