/*
 * Both verbs ignore their arguments, write one message to the error stream and return 1; the
 * overloads without a stream pass the process's own. `pending_stand_down` answers with an empty
 * list and reads no files, while `capture_dir` resolves a path without creating it.
 */
#include "feed/operator_turns/operator_turns.h"

#include <ostream>

#include "base/std_streams/std_streams.h"
#include "config/agents_config/agents_config.h"
#include "os/env/env.h"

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

std::optional<std::filesystem::path> capture_dir(const std::filesystem::path& project) {
  // The variable is tried first, so an override works even where no state directory can be
  // resolved for the project.
  if (auto dir = env::nonempty("JIV_OPERATOR_CAPTURE_DIR")) return std::filesystem::path(*dir);
  auto state = agents_config::state_dir(project);
  if (!state) return std::nullopt;
  return *state / "operator-capture";
}

Result<std::vector<PendingTurn>, std::string> pending_stand_down(const std::string&, const std::filesystem::path&,
                                                                 const std::filesystem::path&, double) {
  return std::vector<PendingTurn>{};
}

}  // namespace jiv::operator_turns
