/*
 * Reports an unavailable verb on standard error and yields exit code 1; a null missing becomes
 * "its subsystem".
 */
#include "cli/pending/pending.h"

#include <cstdio>

namespace jiv::entry {

int refuse_pending(const std::string& verb, const char* missing) {
  std::fprintf(stderr, "jiv-agents: %s: not built into this jiv-agents yet (it needs %s)\n", verb.c_str(),
               missing ? missing : "its subsystem");
  return 1;
}

}  // namespace jiv::entry
