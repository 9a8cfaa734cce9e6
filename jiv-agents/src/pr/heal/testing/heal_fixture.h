#pragma once
// Test-only (header only, so the area needs no test library of its own): a
// pull request to heal. A checkout on branch "feat/ab-12cd" with a
// bare origin, the `gh` replay stand-in answering the PR, its checks and job
// logs, and stand-ins of the repository's own tools (cargo, uv, jiv) in a
// binary directory that really edit the checkout the way the real ones would.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "pr/heal/args.h"
#include "pr/push/testing/fake_gh.h"
#include "pr/rebase/testing/git_repo.h"

namespace jiv::heal::testing {

namespace fs = std::filesystem;
namespace t = jiv::testing;

class HealFixture {
 public:
  HealFixture();

  /// The branch of the checkout and of the PR.
  static constexpr const char* kBranch = "feat/ab-12cd";
  /// The REST prefix gh fills from the checkout.
  static constexpr const char* kBase = "repos/{owner}/{repo}";

  pr_rebase::testing::GitRepo repo;
  pr_push::testing::FakeGh gh;
  std::filesystem::path bin;    ///< cargo, uv and jiv stand-ins
  std::filesystem::path tools;  ///< the log every stand-in writes, one line a run
  std::filesystem::path bodies; ///< what `gh pr edit` was given as the body, appended
  std::string gh_program;       ///< gh: the body capture in front of the replay stand-in
  std::string head;             ///< the PR head, pushed to origin
  std::filesystem::path main_jobs;  ///< what `gh run view` answers for main's red run

  /// Arguments for a run in the checkout with the stand-ins and a private journal.
  Args args() const;

  /// The PR (its head, branch and body) answered as pull request `number`.
  void answer_pr(int number, const std::string& body = "", const std::string& extra = "") const;
  /// The head's check runs (a JSON list of REST check runs) and no statuses.
  void answer_checks(const std::string& sha, const std::string& check_runs) const;
  /// The log of job `job`.
  void answer_log(const std::string& job, const std::string& log) const;

  /// main's newest run red with these failed jobs.
  void main_red(const std::vector<std::string>& jobs) const;
  /// The lines the tool stand-ins logged.
  std::vector<std::string> tool_calls() const;
};

/// A completed REST check run of job `job` in run `run` with `conclusion`.
std::string check_run(const std::string& name, const std::string& conclusion, int run, int job);

namespace detail {

inline void script(const fs::path& p, const std::string& body) {
  t::write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

}  // namespace detail

inline HealFixture::HealFixture()
    : gh(t::tree() / "gh"),
      bin(t::tree() / "bin"),
      tools(t::tree() / "tools.log"),
      bodies(t::tree() / "bodies.log"),
      main_jobs(t::tree() / "main-jobs.json") {
  fs::create_directories(bin);
  const std::string log = tools.string();
  // cargo fmt joins the doubled blank of "fn  x"; its check fails while one is left.
  detail::script(bin / "cargo", "echo \"cargo $* in ${PWD##*/}\" >> '" + log + "'\n"
                        "case \"$*\" in\n"
                        "  '+1.94.1 fmt --all') sed -i 's/fn  x/fn x/' src/x.rs ;;\n"
                        "  '+1.94.1 fmt --all --check') ! grep -q 'fn  x' src/x.rs ;;\n"
                        "  *) exit 2 ;;\n"
                        "esac\n");
  // ruff --fix drops the unused import "sys"; its check fails while it is there.
  detail::script(bin / "uv", "echo \"uv $* in ${PWD##*/}\" >> '" + log + "'\n"
                     "case \"$*\" in\n"
                     "  'run ruff check --fix --no-respect-gitignore src/') sed -i 's/import os, sys/import os/' src/y.py ;;\n"
                     "  'run ruff check --no-respect-gitignore src/') ! grep -q 'import os, sys' src/y.py ;;\n"
                     "  *) exit 2 ;;\n"
                     "esac\n");
  // jiv prints the closure trailer of its nodes; other verbs are logged only.
  detail::script(bin / "jiv", "echo \"jiv $*\" >> '" + log + "'\n"
                      "if [ \"$1 $2 $3\" = 'do pr closure-trailer' ]; then\n"
                      "  shift 3; nodes=''\n"
                      "  for a in \"$@\"; do [ \"$a\" = --extra ] || nodes=\"${nodes:+$nodes, }$a\"; done\n"
                      "  echo \"Fixes: $nodes\"\n"
                      "fi\n");
  gh_program = (t::tree() / "gh-capture").string();
  // gh: the body of `pr edit` kept and main's red jobs answered, then the
  // replay stand-in answers.
  detail::script(gh_program, "if [ \"$1 $2\" = 'pr edit' ]; then cat \"$5\" >> '" + bodies.string() + "'; fi\n"
                             "if [ \"$1 $2\" = 'run view' ] && [ -f '" + main_jobs.string() + "' ]; then cat '" +
                             main_jobs.string() + "'; exit 0; fi\n"
                             "exec '" + gh.program() + "' \"$@\"\n");

  repo.git({"checkout", "-q", "-b", kBranch});
  repo.write("crates/a/src/x.rs", "fn  x() {}\n");
  repo.write("cli/src/y.py", "import os, sys\n");
  repo.commit("feature");
  repo.git({"push", "-q", "-u", "origin", kBranch});
  head = repo.read({"rev-parse", "HEAD"});
  // main is green unless a test says otherwise.
  gh.answer("run", R"([{"databaseId":1,"conclusion":"success","headSha":"m","workflowName":"ci"}])");
  gh.answer("pr", "");
}

inline Args HealFixture::args() const {
  Args a;
  a.gh = gh_program;
  a.cwd = repo.work();
  a.bin_dir = bin.string();
  a.events_file = (t::tree() / "journal" / "events.jsonl").string();
  fs::create_directories(t::tree() / "journal");
  return a;
}

inline void HealFixture::answer_pr(int number, const std::string& body, const std::string& extra) const {
  nlohmann::ordered_json pr = {
      {"number", number},
      {"head", {{"sha", head}, {"ref", kBranch}, {"repo", {{"full_name", "o/r"}}}}},
      {"base", {{"ref", "main"}, {"repo", {{"full_name", "o/r"}}}}},
      {"author_association", "MEMBER"},
      {"body", body},
  };
  if (!extra.empty()) pr.update(nlohmann::ordered_json::parse(extra));
  gh.answer(std::string(kBase) + "/pulls/" + std::to_string(number), pr.dump());
}

inline void HealFixture::answer_checks(const std::string& sha, const std::string& check_runs) const {
  gh.answer(std::string(kBase) + "/commits/" + sha + "/check-runs", "[{\"check_runs\":" + check_runs + "}]");
  gh.answer(std::string(kBase) + "/actions/runs?head_sha=" + sha + "&per_page=100", R"([{"workflow_runs":[]}])");
  gh.answer(std::string(kBase) + "/commits/" + sha + "/status", R"({"statuses":[]})");
}

inline void HealFixture::answer_log(const std::string& job, const std::string& log) const {
  gh.answer(std::string(kBase) + "/actions/jobs/" + job + "/logs", log);
}

inline void HealFixture::main_red(const std::vector<std::string>& jobs) const {
  gh.answer("run", R"([{"databaseId":5,"conclusion":"failure","headSha":"m","workflowName":"ci"}])");
  nlohmann::ordered_json view = {{"jobs", nlohmann::ordered_json::array()}};
  for (const auto& j : jobs) view["jobs"].push_back({{"name", j}, {"conclusion", "failure"}});
  t::write_file(main_jobs, view.dump());
}

inline std::vector<std::string> HealFixture::tool_calls() const {
  std::vector<std::string> out;
  if (!fs::exists(tools)) return out;
  std::istringstream in(t::read_file(tools));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

inline std::string check_run(const std::string& name, const std::string& conclusion, int run, int job) {
  return fmt::format(
      R"({{"id":{},"name":"{}","status":"completed","conclusion":"{}","html_url":"https://github.com/o/r/actions/runs/{}/job/{}","started_at":"2026-01-01T10:00:00Z","completed_at":"2026-01-01T10:05:00Z","check_suite":{{"id":{}}}}})",
      job, name, conclusion, run, job, run);
}

}  // namespace jiv::heal::testing
