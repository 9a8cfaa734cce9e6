#include "drivers/claude/claude_program.h"

#include "os/env/env.h"

namespace jiv::claude_program {

std::string program() {
  if (auto bin = env::nonempty("JIV_CLAUDE_BIN")) return *bin;
  return "claude";
}

}  // namespace jiv::claude_program
