#include "merge/authorized_merge/real_probes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "evidence/scrape/scrape.h"
#include "home/paths/paths.h"
#include "merge/authority/slot.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::authorized_merge {

using json_text::Json;

namespace {

std::string trimmed_lossy(std::string_view bytes) {
  return std::string(text::trim(text::utf8_lossy(bytes), text::Blanks::Unicode));
}

}  // namespace

Result<ShellRun, std::string> RealProbes::jiv(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                              std::uint64_t limit_secs) const {
  bounded_cmd::Command cmd(scrape::jiv_bin(), args);
  cmd.cwd = cwd;
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), limit_secs);
  if (!run) return Err(run.error().message());
  if (run->timed_out) return Err(fmt::format("jiv timed out after {}s", limit_secs));
  return ShellRun{std::move(run->out), std::move(run->err), run->exit_code()};
}

Result<ShellRun, std::string> RealProbes::jiv_shell(const std::filesystem::path& cwd,
                                                    const std::vector<std::string>& args) const {
  return jiv(cwd, args, kJivSecs);
}

Result<GhRun, std::string> RealProbes::run_gh(const std::filesystem::path& cwd,
                                              const std::vector<std::string>& args) const {
  bounded_cmd::Command cmd("gh", args);
  cmd.cwd = cwd;
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), kGhSecs);
  if (!run) return Err(run.error().message());
  if (run->timed_out) return Err(fmt::format("gh timed out after {}s", kGhSecs));
  return GhRun{run->success(), text::utf8_lossy(run->out) + text::utf8_lossy(run->err)};
}

GateVerdict RealProbes::review_hold(const std::filesystem::path& cwd, std::uint64_t pr) const {
  auto run = jiv(cwd, {"do", "pr", "review-hold", "check", std::to_string(pr)}, kReviewHoldSecs);
  if (!run)
    return GateVerdict::unknown("review-activity-unreadable (" + run.error() +
                                "); refusing to assume no review is running");
  std::string detail = trimmed_lossy(run->stderr_bytes);
  if (detail.empty()) detail = trimmed_lossy(run->stdout_bytes);
  if (run->code == 0) return GateVerdict::pass();
  if (run->code == 3) return GateVerdict::block(detail.empty() ? "a review is in flight on this PR" : detail);
  const std::string code = run->code ? "Some(" + std::to_string(*run->code) + ")" : "None";
  return GateVerdict::unknown("review-activity-unreadable (exit " + code + "): " + detail +
                              "; refusing to assume no review is running");
}

std::uint64_t RealProbes::live_lanes(const std::filesystem::path& cwd) const {
  auto root = paths::canonical_repo_root(cwd);
  if (!root) return 0;
  auto dir = claims::claims_dir_for(*root);
  if (!dir) return 0;
  auto listing = claims::list_in_result_with_policy({*dir}, "lane-slot:", false, false);
  return listing ? listing->records.size() : 0;
}

Result<void, std::string> RealProbes::take_slot(const std::filesystem::path& cwd, std::string_view base,
                                                std::uint64_t pr) const {
  return merge_slot::take_slot(cwd, base, pr);
}

void RealProbes::release_slot(const std::filesystem::path& cwd, std::string_view base, std::uint64_t pr) const {
  merge_slot::release_slot(cwd, base, pr);
}

ChecksRead checks_read_from_reply(std::string_view reply) {
  ChecksRead out;
  auto doc = json_text::parse(reply);
  if (!doc || !doc->is_object()) return out;
  const Json& d = *doc;
  if (auto it = d.find("optional_reviews_unresolved"); it != d.end()) {
    const bool fits = it->is_number_integer() &&
                      !(it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
    out.optional_reviews_unresolved =
        fits ? ChecksRead::Unresolved{true, it->get<std::int64_t>()} : ChecksRead::Unresolved{false, 0};
  }
  if (auto it = d.find("rerun_recovered"); it != d.end() && it->is_boolean()) out.rerun_recovered = it->get<bool>();
  if (auto it = d.find("recovered_failures"); it != d.end() && it->is_array()) {
    std::vector<std::string> names;
    for (const auto& e : *it)
      if (e.is_string()) names.push_back(e.get<std::string>());
    out.recovered_failures = std::move(names);
  }
  if (auto it = d.find("verdict"); it != d.end() && it->is_string()) out.verdict = it->get<std::string>();
  auto blockers = d.find("ready_blockers");
  bool github_blocked = false;
  if (blockers != d.end() && blockers->is_array())
    for (const auto& b : *blockers) github_blocked = github_blocked || b == Json("github_blocked");
  if (github_blocked) {
    auto state = d.find("github_merge_state");
    if (state == d.end()) {
      out.missing_checks = "github_blocked";
    } else {
      std::vector<std::string> missing;
      if (state->is_object())
        if (auto m = state->find("missing_required_checks"); m != state->end() && m->is_array())
          for (const auto& e : *m)
            if (e.is_string()) missing.push_back(e.get<std::string>());
      const std::string joined = fmt::format("{}", fmt::join(missing, ", "));
      if (!joined.empty()) {
        out.missing_checks = joined;
      } else {
        auto source = state->is_object() ? state->find("source") : state->end();
        out.missing_checks =
            state->is_object() && source != state->end() && source->is_string() ? source->get<std::string>()
                                                                                : std::string("github_blocked");
      }
    }
  }
  return out;
}

}  // namespace jiv::authorized_merge
