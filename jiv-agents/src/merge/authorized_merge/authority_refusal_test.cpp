/*
 * Runs `authority_refusal` against real git repositories built in the test tree and replaces only
 * its shell probe, so the manifest lookup, the settings and the durable grant verdict do their own
 * work. A table pairs configuration, manifest, request and operator rows with the expected
 * refusal, and for per-run refusals also checks the shell call that was made. A separate test
 * seeds the graph store to show that a durable grant makes that call needless. The retest needs no
 * repository and is driven through a `run_gh` double.
 */
#include "merge/authorized_merge/authority_refusal.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/scope/scope.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::authorized_merge {
namespace authority_refusal_test {

namespace fs = std::filesystem;
using json_text::Json;

// Forty characters, the length of a full SHA-1. The expected keys, commands and pinned heads are
// all built from this one value.
const std::string kHead(40, 'e');

// `ASSERT_EQ` can only be used in a function returning void. A failure leaves this helper, but the
// caller runs on with a half-built repository.
void git(std::vector<std::string> args, const fs::path& in) {
  // The identity is passed on each call, so commits work on a machine without a git user
  // configured.
  args.insert(args.begin(), {"/usr/bin/git", "-C", in.string(), "-c", "user.name=t", "-c", "user.email=t@t"});
  auto r = testing::run(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A repository of its own (settings are read once per directory and process)
// with origin o/r, its configuration, and branch "topic" checked out in a
// worktree carrying `manifest` as its live target manifest when given.
fs::path repo(const std::string& name, const std::string& config, const std::optional<std::string>& manifest) {
  const fs::path dir = testing::tree() / name;
  fs::create_directories(dir);
  git({"init", "-q", "-b", "main"}, dir);
  // The empty commit gives `main` a tip from which the worktree's branch can start.
  git({"commit", "-q", "--allow-empty", "-m", "one"}, dir);
  // This address supplies the `o/r` in the expected keys and commands; none of the git calls here
  // contacts it.
  git({"remote", "add", "origin", "https://github.com/o/r.git"}, dir);
  testing::write_file(dir / ".jiv" / "config.toml", config);
  // The manifest goes into the worktree of `topic`, while the caller gets the main checkout. The
  // code under test must therefore find the manifest through the branch name in the facts.
  const fs::path wt = testing::tree() / (name + "-wt");
  git({"worktree", "add", "-q", "-b", "topic", wt.string()}, dir);
  if (manifest) {
    // A directory at the manifest's path exists but cannot be read as a file, which produces the
    // unreadable case without changing permissions.
    if (*manifest == "directory")
      fs::create_directories(wt / ".jiv" / "target-state.md");
    else
      testing::write_file(wt / ".jiv" / "target-state.md", "---\ngraph_node_id: ab-6001\n" + *manifest + "---\n");
  }
  return dir;
}

// These values must agree with the rest of the fixture: the number and head with the expected
// grant key, `head_ref` with the worktree's branch, and the URL with the seeded node.
PrFacts facts() {
  PrFacts f;
  f.number = 7;
  f.head_sha = kHead;
  f.head_ref = "topic";
  f.base_ref = "main";
  f.url = "https://github.com/o/r/pull/7";
  return f;
}

// The decisions read answers as the operator's rows say; every call is kept.
struct DecisionsDouble {
  std::optional<std::string> answer;  ///< none: jiv cannot start
  std::vector<std::vector<std::string>> calls;
  Probes probes() {
    Probes p;
    // The lambda captures `this`, so the double must outlive the probes it hands out.
    p.jiv_shell = [this](const Probes::Path&, const std::vector<std::string>& args) -> Result<ShellRun, std::string> {
      // Recorded before the answer is looked at, so a case where jiv cannot start still shows what
      // was asked.
      calls.push_back(args);
      if (!answer) return Err(std::string("No such file or directory"));
      return ShellRun{*answer, "", 0};
    };
    return p;
  }
};

// The decision text equals the one in the expected grant command. A row that says "no" instead,
// used in a case below, reads as conflicting.
const char* kGranted =
    R"({"decisions":[{"decision":"merge authorized for this head","authority_source":"operator"}]})";
const char* kNone = R"({"decisions":[]})";
const std::string kOn = "[auto_merge]\nenabled = true\n";
const std::string kOff = "[auto_merge]\nenabled = false\n";

TEST(AuthorityRefusal, EachRefusalInOrder) {
  const std::string command = "jiv backlog decide 'merge-grant:o/r#7@" + kHead +
                              "' 'merge authorized for this head' --authority operator";
  const std::string absent = "the operator head grant reads absent (no operator row records a grant at this head); "
                             "sanctioned override: " + command;
  struct Case {
    const char* what;
    std::string config;
    std::optional<std::string> manifest;
    std::optional<bool> approved;
    std::optional<std::string> source;
    std::optional<std::string> decisions;
    // None means the authority holds. A refusal with an empty message has only its word compared.
    std::optional<Refusal> want;
  };
  // With the switch off, the lever passes when an approving manifest names it and is refused when
  // only the request does. The last case has the lever in its manifest and is still stopped by the
  // posture floor.
  const std::vector<Case> cases = {
      {"an unreadable bound manifest", kOn, "directory", true, std::nullopt, kGranted,
       Refusal{"manifest_unreadable", ""}},
      {"an approving request without a manifest and nothing attesting it", kOn, std::nullopt, true, "  ", kNone,
       Refusal{"per_run_no_merge", "per-run no-merge (approval not written in an attended operator turn; "
                                   "auto_merge_source: unknown (pre-provenance manifest)); " + absent}},
      {"the manifest refuses whatever the request says", kOn, "auto_merge_approved: false\n", true,
       "env-target-auto-merge", kNone,
       Refusal{"per_run_no_merge",
               "per-run no-merge (manifest auto_merge_approved is not true; auto_merge_source: unknown "
               "(pre-provenance manifest)); " + absent}},
      {"a self-declared manifest approval", kOn, "auto_merge_approved: true\nauto_merge_source: self\n", std::nullopt,
       std::nullopt, kNone,
       Refusal{"per_run_no_merge", "per-run no-merge (approval not written in an attended operator turn; "
                                   "auto_merge_source: self); " + absent}},
      {"conflicting operator rows", kOn, "auto_merge_approved: false\n", std::nullopt, std::nullopt,
       R"({"decisions":[{"decision":"no","authority_source":"operator"}]})",
       Refusal{"per_run_no_merge",
               "per-run no-merge (manifest auto_merge_approved is not true; auto_merge_source: unknown "
               "(pre-provenance manifest)); the operator head grant reads conflicting (operator rows at this head "
               "disagree or carry no decision); sanctioned override: " + command}},
      {"the decisions read cannot run", kOn, "auto_merge_approved: false\n", std::nullopt, std::nullopt, std::nullopt,
       Refusal{"per_run_no_merge",
               "per-run no-merge (manifest auto_merge_approved is not true; auto_merge_source: unknown "
               "(pre-provenance manifest)); the operator head grant reads unreadable (the decisions read did not "
               "answer); sanctioned override: " + command}},
      {"a refusing manifest and a granted head", kOn, "auto_merge_approved: false\n", std::nullopt, std::nullopt,
       kGranted, std::nullopt},
      {"a granted head, the switch off", kOff, "auto_merge_approved: false\n", std::nullopt, std::nullopt, kGranted,
       Refusal{"auto_merge_disabled", ""}},
      {"the operator's environment lever from an attested manifest", kOff,
       "auto_merge_approved: true\nauto_merge_source: env-target-auto-merge\n", std::nullopt, std::nullopt, kGranted,
       std::nullopt},
      {"the lever named by the request alone", kOff, std::nullopt, true, "env-target-auto-merge", kGranted,
       Refusal{"auto_merge_disabled", ""}},
      {"the posture floor", kOn + "[review]\nposture = \"no_review\"\n",
       "auto_merge_approved: true\nauto_merge_source: env-target-auto-merge\n", std::nullopt, std::nullopt, kGranted,
       Refusal{"posture_floor", ""}},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path dir = repo("r" + std::to_string(i++), c.config, c.manifest);
    DecisionsDouble d{c.decisions, {}};
    Request request;
    request.cwd = dir;
    request.approved = c.approved;
    request.auto_merge_source = c.source;
    const auto got = authority_refusal(d.probes(), dir, request, facts());
    // Fatal on purpose, since the lines after it dereference both optionals; the cases that expect
    // no refusal leave through the `continue`.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what << ": " << (got ? got->message : "none");
    if (!got) continue;
    EXPECT_EQ(got->word, c.want->word) << c.what;
    if (!c.want->message.empty()) {
      EXPECT_EQ(got->message, c.want->message) << c.what;
    }
    if (got->word == "per_run_no_merge") {
      // Comparing the whole list shows that the decisions were asked for exactly once, with the
      // key pinned to this head, even where the manifest had already refused.
      EXPECT_EQ(d.calls, (std::vector<std::vector<std::string>>{{"backlog", "decisions", "merge-grant:o/r#7@" + kHead,
                                                                  "--lane", "law", "--state", "live", "--json"}}))
          << c.what;
    }
  }
}

TEST(AuthorityRefusal, ADurableGrantTheVerdictAcceptsAttestsTheManifestsApproval) {
  // `kOn` ends inside the `[auto_merge]` table, so the appended `grant` line becomes a key of that
  // table.
  const fs::path dir = repo("granted", kOn + "grant = \"dispatch\"\n", "auto_merge_approved: true\n");
  Json grant{{"approved", true}, {"source", "dispatch"}, {"recorded_by", "daemon"}, {"recorded_at", "2025-01-02T03:04:05Z"}};
  // The node's id is the `graph_node_id` that `repo` writes into the manifest, and its PR number
  // and URL are those of `facts()`. The grant sits on the node's execute session.
  graph_test::seed_at(org_board::scope::graph_json_path(),
                      {Json{{"id", "ab-6001"},
                            {"title", "x"},
                            {"pr_number", 7},
                            {"pr_url", "https://github.com/o/r/pull/7"},
                            {"sessions", Json::array({Json{{"phase", "execute"},
                                                           {"harness", "claude"},
                                                           {"session_id", "s-1"},
                                                           {"merge_grant", grant}}})}}});
  // The operator's rows are empty, so falling back to the head grant would refuse. A pass can
  // therefore come only from the durable grant.
  DecisionsDouble d{kNone, {}};
  Request request;
  request.cwd = dir;
  EXPECT_EQ(authority_refusal(d.probes(), dir, request, facts()), std::nullopt);
  EXPECT_TRUE(d.calls.empty()) << "a granted verdict needs no head grant";
}

TEST(RetestOnCurrentBase, TheUpdateBranchAndItsFailures) {
  struct Case {
    std::optional<GhRun> run;  ///< none: gh cannot start
    std::string want;
  };
  const std::string remedy =
      "remedy: merge origin/main into the branch and push (jiv do pr merge 7 does this once it holds the merge slot), "
      "then jiv do pr wait 7 --until settled, then retry";
  // The HTTP 422 reply ends in a newline that the expected text lacks, because only the first line
  // of gh's output is quoted. When gh cannot start, the probe's own error takes that place.
  const Case cases[] = {
      {GhRun{true, "{}"}, "merged main into PR 7's branch; CI reruns on the new head; jiv do pr wait 7 --until settled, "
                          "then retry"},
      {GhRun{false, "gh: expected head sha didn't match current head ref. (HTTP 422)\n"},
       "update-branch failed (gh: expected head sha didn't match current head ref. (HTTP 422)); " + remedy},
      {std::nullopt, "update-branch failed (gh timed out after 120s); " + remedy},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    Probes p;
    p.run_gh = [&](const Probes::Path&, const std::vector<std::string>& args) -> Result<GhRun, std::string> {
      seen = args;
      if (!c.run) return Err(std::string("gh timed out after 120s"));
      return *c.run;
    };
    EXPECT_EQ(retest_on_current_base(p, "/r", facts()), c.want);
    // The same pinned request is expected whether gh succeeds, is rejected or never starts.
    EXPECT_EQ(seen, (std::vector<std::string>{"api", "-X", "PUT", "repos/{owner}/{repo}/pulls/7/update-branch", "-f",
                                              "expected_head_sha=" + kHead}));
  }
}

}  // namespace authority_refusal_test
}  // namespace jiv::authorized_merge
