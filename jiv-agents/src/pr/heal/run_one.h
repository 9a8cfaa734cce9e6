#pragma once
// One pull request healed: its failing checks read as findings, reported, and
// with --apply carried out on its checkout (reruns at most once per head and
// run, fixers kept only when they change the tree, the closure trailer
// rewritten, the fix committed and pushed through the guarded push).

#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "github/facts/gh_probe.h"
#include "pr/heal/args.h"
#include "pr/heal/signatures.h"

namespace jiv::heal {

/// The PR status facts' gh seam for heal: gh under the labelled bounded runner
/// ("pr-heal", 60 s).
class HealProbe final : public pr_status_facts::GhProbe {
 public:
  explicit HealProbe(std::string gh) : gh_(std::move(gh)) {}
  Result<pr_status_facts::GhAnswer, std::string> run_gh(const std::vector<std::string>& args,
                                                         const std::filesystem::path& dir) const override;

 private:
  std::string gh_;
};

/// "owner--repo" of the checkout's origin; none when it cannot be read.
std::optional<std::string> origin_slug_key(const Args& a);

/// A job's log (cached per job when the origin key is known); a failure is the
/// text "log unavailable: {error}".
std::string cached_job_log(const Args& a, const std::optional<std::string>& key, const std::string& job_id);

/// The findings of the failing checks of `head_sha`, in row order; rows and
/// main's red checks are read when not given. Only a failed check read fails.
Result<std::vector<Finding>, std::string> findings_for(const Args& a, const std::string& head_sha,
                                                       std::optional<std::vector<std::string>> main_red,
                                                       std::optional<json_text::Json> rows, Io io);

/// What heal reads of a pull request.
struct PrFacts {
  std::string head_sha, head_ref, body, base_ref;
  std::optional<std::string> outside;
  std::optional<bool> mergeable;
};

/// The pull request read through the REST API (a number, an optional "+").
Result<PrFacts, std::string> read_pr(const Args& a, const std::string& pr);

/// Prints the findings (the dry-run banner first when asked; details cut to
/// their first line in one-line mode); whether the run has something of its own left.
bool report(const std::vector<Finding>& findings, bool dry_run, bool one_line, std::ostream& out);

struct OneRun {
  int status = 0;
  std::vector<std::string> rerun_keys;
};

/// Heals one pull request: report mode, or apply mode with `a.apply`.
OneRun run_one(const Args& a, const std::string& pr, Io io);

/// Asks the machine's GitHub budget to admit one costly gh command; the
/// escalation text when it is held.
std::optional<std::string> budget_refusal(const std::vector<std::string>& gh_args);

}  // namespace jiv::heal
