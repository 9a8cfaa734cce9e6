#include "feed/operator_turns/operator_turns.h"

#include <ostream>

#include "base/std_streams/std_streams.h"

namespace jiv::operator_turns {

namespace {

int not_built(const char* sub_verb, std::ostream& err) {
  err << "compaction " << sub_verb
      << ": not built into this jiv-agents yet (it needs the activity feed and operator signals)\n";
  return 1;
}

}  // namespace

int run(std::span<const std::string>, std::ostream& err) { return not_built("operator-turns", err); }
int run(std::span<const std::string> args) { return run(args, std_streams::err()); }

int run_ack(std::span<const std::string>, std::ostream& err) { return not_built("ack", err); }
int run_ack(std::span<const std::string> args) { return run_ack(args, std_streams::err()); }

}  // namespace jiv::operator_turns
