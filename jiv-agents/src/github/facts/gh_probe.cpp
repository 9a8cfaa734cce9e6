/*
 * Runs gh as a bounded child process and gives back either its output or one diagnostic line;
 * gh_json works on any probe and turns an API answer into parsed JSON.
 */
#include "github/facts/gh_probe.h"

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "loopcheck/reads/bounded_run.h"

namespace jiv::pr_status_facts {

namespace br = loopcheck::bounded_run;

Result<GhAnswer, std::string> RealGhProbe::run_gh(const std::vector<std::string>& args,
                                                  const std::filesystem::path& dir) const {
  auto run = br::bounded_read("gh", args, dir, "pr-status gh", timeout_);
  if (!run) return Err(br::bounded_read_diagnostic("pr-status", run.error()));
  // A child ended by a signal has no exit status, so it counts as not ok.
  const bool ok = WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0;
  return GhAnswer{br::lossy_text(run->out), ok, br::lossy_text(run->err)};
}

Result<GhAnswer, std::string> CountingProbe::run_gh(const std::vector<std::string>& args,
                                                    const std::filesystem::path& dir) const {
  // Counted before the inner call, so a run that ends in an error is counted too.
  calls_.fetch_add(1);
  return inner_.run_gh(args, dir);
}

std::optional<json_text::Json> gh_json(const GhProbe& probe, const std::filesystem::path& dir,
                                       const std::string& api_path) {
  auto answer = probe.run_gh({"api", api_path}, dir);
  if (!answer || !answer->ok) return std::nullopt;
  auto doc = json_text::parse(answer->out);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

}  // namespace jiv::pr_status_facts
