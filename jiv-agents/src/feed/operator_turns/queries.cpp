/*
 * Answers two questions about a session's operator turns: how many wait in its queue, and which of
 * the waiting ones ask for a stand-down. Both go through read_queue with a transcript and a
 * capture directory. The first works those out from the environment, while the second is handed
 * them. A step that fails returns its message as the error and ends the query there.
 */
#include "config/agents_config/agents_config.h"
#include "drivers/claude/claude_drive.h"
#include "drivers/codex/codex_store.h"
#include "feed/operator_turns/operator_turns.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "registry/self/self_identity.h"

namespace jiv::operator_turns {

namespace fs = std::filesystem;

namespace {

// A variable that counts: set and not blank, its value kept untrimmed.
std::optional<std::string> counted(const spawn_context::EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v) return std::nullopt;
  if (v->find_first_not_of(" \t\r\n\v\f") == std::string::npos) return std::nullopt;
  return v;
}

}  // namespace

// Reads the process environment, so the EnvLookup given to session_queue_depth has no say in the
// directory. An empty variable counts as unset.
std::optional<fs::path> capture_dir(const fs::path& project) {
  if (auto dir = env::nonempty("JIV_OPERATOR_CAPTURE_DIR")) return fs::path(*dir);
  auto state = agents_config::state_dir(project);
  if (!state) return std::nullopt;
  return *state / "operator-capture";
}

Result<std::uint64_t, std::string> session_queue_depth(const spawn_context::EnvLookup& env,
                                                       const paths::AgentsHome& home, const fs::path& start,
                                                       double now_s) {
  auto session = counted(env, "JIV_OPERATOR_SESSION_ID");
  auto harness = counted(env, "JIV_OPERATOR_HARNESS");
  // The self identity is resolved only when a variable is missing, and it fills only the gap: a
  // given session is kept even if the harness comes from the identity.
  if (!session || !harness) {
    const auto self = spawn_context::resolve_self_identity(env, home);
    if (!session) session = self.session_id;
    if (!harness) harness = self.harness;
  }
  if (!session) return Err(std::string("no resolvable session identity"));
  if (!harness) harness = "claude";
  std::optional<fs::path> transcript;
  // A given transcript is taken before the harness is looked at, so a harness unknown to the
  // branches below still works with one.
  if (auto given = counted(env, "JIV_OPERATOR_TRANSCRIPT")) {
    transcript = fs::path(*given);
  } else if (*harness == "codex") {
    transcript = codex_store::codex_rollout_path(std::nullopt, *session);
  } else if (*harness == "claude") {
    transcript = claude_drive::find_transcript_in(claude_drive::claude_projects_dir(), *session);
  } else {
    return Err("harness " + *harness + " keeps no transcript file");
  }
  if (!transcript) return Err("no transcript found for " + *harness + " session " + *session);
  const auto dir = capture_dir(start);
  if (!dir) return Err(std::string("no operator capture directory could be resolved"));
  auto outcome = read_queue(*session, *transcript, *dir, now_s);
  if (!outcome) return Err(std::move(outcome).error());
  return outcome->depth;
}

Result<std::vector<PendingTurn>, std::string> pending_stand_down(const std::string& session, const fs::path& transcript,
                                                                 const fs::path& capture_dir, double now_s) {
  auto outcome = read_queue(session, transcript, capture_dir, now_s);
  if (!outcome) return Err(std::move(outcome).error());
  return pending_stand_downs(outcome->turns);
}

}  // namespace jiv::operator_turns
