#include <iostream>

#include "fakes/claude/claude_fake.h"

namespace jiv::fakes::claude {

int supervisor_main(const std::vector<std::string>& /*args*/) {
  std::cerr << "claude (stand-in): this mode is not served yet\n";
  return 2;
}

}  // namespace jiv::fakes::claude
