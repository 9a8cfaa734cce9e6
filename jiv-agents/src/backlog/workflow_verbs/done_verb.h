#pragma once
// `backlog done`: the close on an id, served natively, with what follows the
// write (the plan stamp, projections, the retro hook, the claim release and
// the drive audit). Every other form of the verb goes to the front end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::backlog::workflow_verbs {

/// The words of `done`, as the verb reads them.
struct DoneArgs {
  std::optional<std::int64_t> pr;
  std::optional<std::string> id, reason, pr_url, repo, link, note;
  bool force = false, skip_stamp = false, backfill = false, force_overwrite = false;
  bool unknown = false;  ///< a word the verb does not know, or a second id
};
/// Reads the words left to right.
DoneArgs parse_done_args(const std::vector<std::string>& words);

/// `jiv-agents backlog done <words>`; the exit code.
int run_done(const std::vector<std::string>& words);

/// What a close does after its write: the plan stamp and projections (unless
/// `skip_stamp`), then the retro hook when configured.
void canonical_post_close(const std::filesystem::path& graph_path, const std::string& id,
                          const std::optional<std::string>& plan_path, const std::optional<std::string>& session,
                          const std::vector<std::string>& closed_parents, bool skip_stamp,
                          const std::optional<std::string>& merged_url);
/// Stamps the plan shipped with the URL (when there is one), then graduates it;
/// results dropped.
void stamp_and_graduate_plan(const std::string& plan_path, const std::optional<std::string>& pr_url,
                             const std::optional<std::string>& session);
/// Projects the one node onto its plan as a one-off terminal node; failures dropped.
void project_one_off_terminal(const std::filesystem::path& graph_path, const std::string& id);
/// Releases the node's claim in the machine-wide and the default claim stores,
/// whoever holds it; a failure prints one line and goes on.
void release_claim_at_closure(const std::string& id);
/// Journals one operator-initiated close when some agent session's terminal
/// is in a stepping drive mode.
void drive_audit(const std::string& id);

/// The longest the retro hook may run before its process group is killed.
inline constexpr std::chrono::seconds kRetroHookLimit{30};
/// Runs the front end's retro hook with the payload on its standard input,
/// waiting at most `limit`; every failure is dropped. True when it ran to its end.
bool run_retro_hook(const std::string& payload, std::chrono::milliseconds limit);

}  // namespace jiv::backlog::workflow_verbs
