/*
 * Gives the calling harness session the registry name of its team's lead. The registry is searched
 * for the one live holder of the scope, that holder is compared with the caller's own identity,
 * and only then is a rename command worked out and fed to a `mail-inject` child on its standard
 * input. Each check returns its own error before a child is started, while a harness that needs or
 * takes no rename ends in success.
 */
#include "checkin/records/harness_title.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "harness/capabilities/harness_capabilities.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/census/census.h"
#include "registry/state/decode.h"
#include "teams/territory/territory.h"

namespace jiv::lead_checkin {

namespace fs = std::filesystem;

namespace {

bool nonempty(const std::optional<std::string>& v) { return v && !v->empty(); }

Result<fs::path, std::string> running_program() {
  std::error_code ec;
  auto exe = census::own_executable(ec);
  if (ec) return Err("the running program cannot be found: " + ec.message());
  return exe;
}

// An exit code is preferred, then a signal; the raw status is the last resort.
std::string exit_text(const bounded_cmd::Output& o) {
  if (auto code = o.exit_code()) return std::to_string(*code);
  if (auto sig = o.signal()) return "signal " + std::to_string(*sig);
  return "status " + std::to_string(o.status);
}

}  // namespace

// An unreadable contract gives nothing as well, so the caller treats it like a harness without the
// verb and reports success.
std::optional<std::string> title_rename_command(std::string_view harness, std::string_view title,
                                                const std::optional<std::string>& current) {
  if (current && *current == title) return std::nullopt;
  auto contract = harness_capabilities::packaged_cache().get();
  if (!contract) return std::nullopt;
  const auto& rows = contract->get().harness;
  auto row = rows.find(std::string(harness));
  if (row == rows.end()) return std::nullopt;
  const auto& verbs = row->second.native_verbs;
  if (std::find(verbs.begin(), verbs.end(), "/rename") == verbs.end()) return std::nullopt;
  return "/rename " + std::string(title);
}

Result<void, std::string> rename_harness_title_for_team(std::string_view scope) {
  JIV_ASSIGN_OR_RETURN(auto program, running_program());
  return rename_harness_title_with(scope, program, kTitleRenameLimitSecs);
}

Result<void, std::string> rename_harness_title_with(std::string_view scope, const fs::path& program,
                                                    std::uint64_t limit_secs) {
  auto reg = state::load_registry(paths::AgentsHome::from_env().registry_json());
  if (!reg) return Err("registry read failed: " + reg.error().message());
  // Both sides are compared in canonical form, so a row registered for "b, a" is found when the
  // caller asks for "a,b".
  const std::string canonical = territory::canonical_scope(scope);
  // Holds pointers into `reg->agents`, so `reg` must stay alive and unchanged until the last use
  // of `holder`.
  std::vector<const state::RegistryEntry*> live;
  for (const auto& row : reg->agents)
    if (row.role_scope && territory::canonical_scope(*row.role_scope) == canonical && state::is_live(row.status))
      live.push_back(&row);
  if (live.empty()) return Err("no live holder for " + canonical);
  if (live.size() > 1) return Err("multiple live holders for " + canonical);
  const auto& holder = *live.front();
  if (!nonempty(holder.harness_session_id)) return Err(holder.name + " has no harness session id");
  if (!nonempty(holder.harness)) return Err(holder.name + " has no harness");
  const auto me = claims::resolve_identity();
  // Only the lead may retitle itself: a caller without a session id, or with another one, is
  // refused before anything is sent.
  if (!me.session_id || !claims::same_session_id(*me.session_id, *holder.harness_session_id))
    return Err(std::string("the live team holder is not this session"));

  auto command = title_rename_command(*holder.harness, holder.name, holder.harness_title);
  if (!command) return {};
  bounded_cmd::Command child(program.string(), {"mail-inject", "--session", *holder.harness_session_id, "--harness",
                                                *holder.harness, "--self-send"});
  // The command travels on standard input, not in the argument list.
  auto run = bounded_cmd::output_with_timeout_stdin(std::move(child), limit_secs, *command);
  if (!run) {
    const auto& e = run.error();
    // The prefix of the error text is the only thing that tells a child that never started from
    // one that failed later.
    if (e.text.starts_with("spawn ")) return Err("mail-inject start failed: " + e.text);
    return Err("mail-inject wait failed: " + e.text);
  }
  // Has to come before the status is looked at, so that a killed child is reported as a time-out
  // and not by its exit text.
  if (run->timed_out)
    return Err("mail-inject timed out after " + std::to_string(limit_secs) + " s; its process group was killed");
  if (run->success()) return {};
  // What the child wrote is used as the error in place of its status; the status is named only if
  // the trimmed text is empty.
  const std::string err(text::trim(text::utf8_lossy(run->err), text::Blanks::Unicode));
  if (!err.empty()) return Err(err);
  return Err("mail-inject exited " + exit_text(*run));
}

}  // namespace jiv::lead_checkin
