/*
 * Checks the reconcile verb from its words to its effects, mostly by calling `run` inside the test
 * process and comparing exit status, stdout and stderr. The argument and claim tests need no pull
 * requests; the `ReconcilePass` fixture adds a checkout, a `gh` answered by a model and a log of
 * child calls, so its tests seed pull requests, write the graph, run a pass and read back the
 * rows, ledger, journal and log. The last tests call the sentinel and session event writers
 * directly. Tests share state through files and environment variables, so seeding has to come
 * before the pass.
 */
#include "backlog/reconcile/reconcile.h"
#include "backlog/reconcile/drift_emit.h"

#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "base/digest/md5.h"
#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "home/paths/paths.h"
#include "registry/ledger/testing/ledger_lock.h"
#include "journal/event_store/query.h"

namespace jiv::backlog::reconcile {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using W = std::vector<std::string>;

// What one call of the verb left behind: its exit status and the full text of both streams, kept
// apart so a test can pin which stream a message goes to.
struct Ran {
  int code;
  std::string out, err;
};
// Runs the verb in this process, not as a child, so claims and environment changes made by the
// test are the ones the pass sees. Both captures must be ended on each call, since gtest allows
// just one open capture per stream.
Ran run_verb(const W& words) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = run(words);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

// The harvest line every human pass prints before its report.
const std::string kHarvest = "ledger harvest: filled 0, marked 0\n";

// Compared whole with both `Usage::text` and the verb's stderr, so the text from `parse_args`
// already carries its final newline and `run` prints it unchanged.
const std::string kUsageLine =
    "usage: jiv-agents backlog reconcile [--dry-run|-N] [--node ID] [--json|-J] [--pr-number N] [--repo owner/repo]\n";

// Help wins over an unknown word, over the pair of options that exclude each other, and even over
// an option waiting for its value: in `--node -h` the `-h` is not taken as a node id.
TEST(ReconcileArgs, HelpAnywhereBeforeEveryOtherCheck) {
  for (const W& w : {W{"-h"}, W{"--bogus", "-h"}, W{"--node", "-h"}, W{"--node", "a", "--pr-number", "1", "--help"}}) {
    Ran r = run_verb(w);
    EXPECT_EQ(r.code, 0) << w[0];
    EXPECT_EQ(r.out, help_text());
    EXPECT_EQ(r.err, "");
  }
  // `rfind(text, 0)` looks at position 0 alone, so a result of 0 means "starts with"; the same
  // idiom is used for the prefix checks below.
  EXPECT_EQ(help_text().rfind("jiv-agents backlog reconcile\n", 0), 0u);
}

// Pins the edges of the parser. A repeated option keeps its last value, `--node` accepts a value
// that starts with a dash, and a pull request number may carry a sign. 9223372036854775807 is the
// largest number taken; one more is a usage error and is not clamped. The `--node=ab-1` form, a
// bare word and an option without its value are refused.
TEST(ReconcileArgs, TheTableOfWords) {
  // Rows are filled by position, so the order of these fields matters: words, number, node, repo,
  // then the three flags, which stay false when a row leaves them out.
  struct Case {
    W words;
    std::optional<std::int64_t> pr;
    std::optional<std::string> node, repo;
    bool dry = false, json = false;
    bool usage = false;
  } cases[] = {
      {{}, {}, {}, {}},
      {{"-N", "-J"}, {}, {}, {}, true, true},
      {{"--dry-run", "--json"}, {}, {}, {}, true, true},
      {{"--node", "-x"}, {}, "-x", {}},
      {{"--node", "a", "--node", "b"}, {}, "b", {}},
      {{"--pr-number", "+7"}, 7, {}, {}},
      {{"--pr-number", "-12", "--repo", "o/r"}, -12, {}, "o/r"},
      {{"--pr-number", "9223372036854775807"}, INT64_MAX, {}, {}},
      {{"--pr-number", "9223372036854775808"}, {}, {}, {}, false, false, true},
      {{"--pr-number", "-"}, {}, {}, {}, false, false, true},
      {{"--pr-number", "+"}, {}, {}, {}, false, false, true},
      {{"--pr-number", ""}, {}, {}, {}, false, false, true},
      {{"--pr-number", "1x"}, {}, {}, {}, false, false, true},
      {{"--node=ab-1"}, {}, {}, {}, false, false, true},
      {{"ab-1"}, {}, {}, {}, false, false, true},
      {{"--repo"}, {}, {}, {}, false, false, true},
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(c.words);
    // The label is just the first word, so rows that begin with the same option share it; the
    // compared values tell them apart.
    std::string label = c.words.empty() ? "(none)" : c.words[0];
    // A usage row has no `Args` to compare, so the loop goes on to the next case once the text
    // matches.
    if (c.usage) {
      auto* u = std::get_if<Usage>(&parsed);
      ASSERT_TRUE(u) << label;
      EXPECT_EQ(u->text, kUsageLine) << label;
      continue;
    }
    auto* a = std::get_if<Args>(&parsed);
    ASSERT_TRUE(a) << label;
    EXPECT_EQ(a->pr_number, c.pr) << label;
    EXPECT_EQ(a->node, c.node) << label;
    EXPECT_EQ(a->repo, c.repo) << label;
    EXPECT_EQ(a->dry_run, c.dry) << label;
    EXPECT_EQ(a->json, c.json) << label;
  }
}

// The key has to differ between scopes that may run side by side and be equal for two runs of one
// scope. `asked` counts the slug lookups, to show that the callback runs only when the key depends
// on it.
TEST(ReconcileArgs, ClaimKeysPerScope) {
  int asked = 0;
  auto slug = [&](std::optional<std::string> s) {
    return [&asked, s]() {
      ++asked;
      return s;
    };
  };
  Args whole;
  EXPECT_EQ(claim_key(whole, slug("o/r")), "flight:backlog-reconcile");
  Args node;
  node.node = "ab-1";
  EXPECT_EQ(claim_key(node, slug("o/r")), "flight:backlog-reconcile:node:ab-1");
  // Neither the whole-graph key nor the node key contains a repository, so the lookup must not
  // have run yet.
  EXPECT_EQ(asked, 0);
  Args pr;
  pr.pr_number = 5;
  // Without a slug the key still gets a fixed word in the repository's place, so two such passes
  // for pull request 5 still exclude each other.
  EXPECT_EQ(claim_key(pr, slug(std::nullopt)), "flight:backlog-reconcile:pr:unresolved:5");
  EXPECT_EQ(claim_key(pr, slug("o/r")), "flight:backlog-reconcile:pr:o/r:5");
  pr.repo = "x/y";
  // An explicit repository beats the slug on offer, and the count below stays at 2: one lookup for
  // each of the two keys built before `repo` was set.
  EXPECT_EQ(claim_key(pr, slug("o/r")), "flight:backlog-reconcile:pr:x/y:5");
  EXPECT_EQ(asked, 2);
}

// Whether the scope's claim is free: a probe takes it and gives it back.
bool claim_free(const std::string& key) {
  // The probe's claim would lapse after 60,000 ms, one minute, if it were not given back. When the
  // claim is held by someone else the function returns before the release, so the holder's claim
  // is left as it was.
  claims::AcquireOpts opts;
  opts.ttl_ms = 60000;
  auto out = claims::acquire_with_session_witness(key, "probe", opts, nullptr);
  if (!out.acquired()) return false;
  (void)claim_store::release(key, "probe", std::nullopt, std::nullopt);
  return true;
}

// The two options exclude each other in either order, and the refusal goes to stderr with status 2
// and nothing on stdout. The probes at the end show that a refused run leaves neither the
// whole-graph scope nor the pull request scope taken.
TEST(ReconcileRun, UsageErrorsExitTwoAndTakeNoClaim) {
  for (const W& w : {W{"--node", "a", "--pr-number", "12"}, W{"--pr-number", "12", "--node", "a"}}) {
    Ran r = run_verb(w);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "--node and --pr-number are mutually exclusive: --pr-number already scopes the scan to every node its "
              "own trailer claims, which --node cannot narrow without silently stranding the other claimed nodes "
              "stamped-but-unclosed. Run them separately.\n");
  }
  Ran r = run_verb({"--bogus"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, kUsageLine);
  EXPECT_TRUE(claim_free("flight:backlog-reconcile"));
  EXPECT_TRUE(claim_free("flight:backlog-reconcile:pr:unresolved:12"));
}

// Standing down is a normal outcome with status 0, in both output modes. The test plays the other
// run by taking the node scope's claim itself, so the verb meets a live holder without a second
// process.
TEST(ReconcileRun, AHeldScopeStandsDownNamingTheHolder) {
  claims::AcquireOpts opts;
  opts.ttl_ms = 1800000;
  opts.reason = "single-flight";
  // The holder is named after a process id one above this one, so it cannot be mistaken for a
  // claim named after the test's own process.
  const std::string first = "reconcile-" + std::to_string(::getpid() + 1);
  ASSERT_TRUE(claims::acquire_with_session_witness("flight:backlog-reconcile:node:ab-1", first, opts, nullptr)
                  .acquired());
  Ran human = run_verb({"--node", "ab-1"});
  EXPECT_EQ(human.code, 0);
  // The seconds held depend on the clock, so the text before the number and the text after it are
  // checked separately.
  EXPECT_EQ(human.out.rfind("backlog reconcile: held, a run for this scope is already in flight (holder=" + first +
                                ", held_for_s=",
                            0),
            0u)
      << human.out;
  EXPECT_NE(human.out.find("s); the in-flight run owns the work, this one stood down\n"), std::string::npos);
  Ran json = run_verb({"--node", "ab-1", "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out.rfind("{\"held\": true, \"holder\": \"" + first + "\", \"held_for_s\": ", 0), 0u) << json.out;

  // A dry run takes no claim and runs beside the holder; another scope runs too.
  Ran dry = run_verb({"--node", "ab-1", "--dry-run"});
  EXPECT_EQ(dry.out, kHarvest + "No merged-PR drift found. Backlog is in sync.\n") << dry.err;
  (void)claim_store::release("flight:backlog-reconcile:node:ab-1", first, std::nullopt, std::nullopt);
}

// The dry run keeps claims out of the picture. Stdout must stay empty, which means that not even
// the harvest line may be printed when the graph cannot be read.
TEST(ReconcileRun, AnUnreadableGraphExitsOne) {
  t::write_file(settings::graph_path(), "{not json");
  Ran r = run_verb({"--dry-run"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("reconcile: the graph read failed: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

// Passes over a seeded graph with gh answered by the GitHub model.
class ReconcilePass : public ::testing::Test {
 protected:
  // Order matters here. The ledger lock is redirected first, then the model's variables enter the
  // environment, and only then is the checkout of `o/r` made, since the model works from those
  // variables. A fatal failure here makes gtest skip the test body.
  void SetUp() override {
    // Closing merged nodes writes the ship ledger under its lock: keep that lock in the tree.
    ledger_lock_.emplace(t::tree() / "ledger.lock");
    fake_ = t::tree() / "fake";
    fs::create_directories(fake_);
    auto vars = t::github_model_env(fake_);
    vars["JIV_BIN"] = t::fake_bin("jiv").string();
    env_.emplace(std::move(vars));
    co_ = t::tree() / "co";
    auto r = t::github_model_checkout("o/r", co_);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // An `ASSERT` returns from this helper only, not from the calling test; the failure is still
  // recorded, but the lines after the call go on running.
  void seed(std::vector<std::string> words) {
    auto r = t::github_model(std::move(words));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // PR n from branch b, merged when asked.
  void pr(int n, bool merged) {
    // `n` is not passed as the number: it appears in the title and selects what to merge. Calls
    // must therefore follow the model's own numbering, `pr(1, ...)` first, then `pr(2, ...)`.
    seed({"pr", "open", "o/r", "--head", "b", "--title", "T" + std::to_string(n)});
    if (merged) seed({"pr", "merge", "o/r", std::to_string(n)});
  }
  // Replaces the whole graph with the given JSON array instead of adding to it, so a test can call
  // it again to start from fresh rows. It writes through the store's own mutation path, with up to
  // ten seconds to finish.
  void graph(const std::string& rows_text) {
    auto doc = json_text::parse(rows_text);
    ASSERT_TRUE(doc) << rows_text;
    graph_store::MutationStep step = [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer,
                                                                              graph_store::StoreError> {
      rows.assign(doc->begin(), doc->end());
      return graph_store::StepAnswer::write;
    };
    auto out = graph_store::mutate_rows(settings::graph_path(), std::chrono::seconds(10), std::nullopt, nullptr, step);
    ASSERT_TRUE(out) << out.error().message();
  }
  // Returns the row as text that ends in its closing brace. Several tests rely on that and insert
  // further keys just before the last character. The id goes in unescaped, so it must not need
  // JSON escaping.
  std::string node(const std::string& id, int pr_number) {
    return R"({"id":")" + id + R"(","status":"open","title":"t","pr_number":)" + std::to_string(pr_number) +
           R"(,"pr_url":"https://github.com/o/r/pull/)" + std::to_string(pr_number) + R"(","cwd":")" + co_.string() +
           R"("})";
  }
  // An id that is not in the graph gives a null value, which `is_closed` reports as not closed.
  Json row(const std::string& id) {
    auto rows = graph_store::read_rows(settings::graph_path());
    EXPECT_TRUE(rows);
    for (const auto& r : *rows)
      if (r.value("id", "") == id) return r;
    return Json();
  }
  // The calls the `jiv` stand-in was asked, in order.
  std::vector<Json> jiv_calls() {
    std::vector<Json> out;
    std::istringstream in(t::read_file(fake_ / "calls.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (auto j = json_text::parse(line); j && (*j)["program"] == "jiv") out.push_back(*j);
    return out;
  }
  // Keyed by path, so a file that appears or vanishes makes two snapshots differ just as changed
  // bytes do.
  std::map<std::string, std::string> store_bytes() {
    std::map<std::string, std::string> out;
    // SQLite's shared-memory index changes on every read; the stored graph is the rest.
    for (const auto& f : t::files_under(settings::graph_path().parent_path()))
      if (!f.string().ends_with("-shm")) out[f.string()] = t::read_file(f);
    return out;
  }

  fs::path fake_, co_;
  // Optional because they can only be built in `SetUp`, once the paths inside the test's tree are
  // known.
  std::optional<t::EnvScope> env_;
  std::optional<ledger_axes::testing::ScopedLedgerLock> ledger_lock_;
};

// Closed means a `completed_at` that is present and not null; the status word is not consulted.
// The `contains` test has to come first, as indexing a const object needs the key to exist.
bool is_closed(const Json& r) { return r.is_object() && r.contains("completed_at") && !r["completed_at"].is_null(); }

// Follows one close from end to end. Pull request 1 is merged and 2 is not, so every count below
// is one, and each check also shows that the second node was left alone. The dry run comes first
// because it must leave the graph ready for the applying run.
TEST_F(ReconcilePass, ADryRunReportsAndWritesNothingThenTheApplyRunCloses) {
  pr(1, true);
  pr(2, false);
  graph("[" + node("ab-00000001", 1) + "," + node("ab-00000002", 2) + "]");
  // The manifest names pull request 1 and is in progress, which is what lets the close of that
  // node also satisfy session `s-9` further down.
  t::write_file(co_ / ".jiv" / "target-state.md", "---\nstatus: IN_PROGRESS\npr_number: 1\nsession_id: s-9\n---\n");
  auto before = store_bytes();

  Ran dry = run_verb({"--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, kHarvest +
            "Would close 1 node(s) (dry-run, nothing mutated):\n"
            "  ab-00000001  PR #1 MERGED  https://github.com/o/r/pull/1\n");
  EXPECT_TRUE(store_bytes() == before) << "a dry run leaves the graph byte-identical";

  Ran apply = run_verb({});
  EXPECT_EQ(apply.code, 0) << apply.err;
  // Only the start is compared because the line ends in a directory not known yet; the full ending
  // is checked once `retro_pending_dir` has given it.
  EXPECT_EQ(apply.out.rfind(kHarvest + "Closed 1 node(s):\n  ab-00000001  PR #1\nRetro sentinels written under ", 0), 0u)
      << apply.out;
  // Each close records its PR in the ship ledger, once.
  EXPECT_EQ(apply.err.find("warning: ledger upsert"), std::string::npos) << apply.err;
  // The ledger is found from the current directory, while the journal checked later is found from
  // the node's checkout `co_`.
  auto ledger = json_text::parse(t::read_file(paths::ledger_path(fs::current_path())));
  ASSERT_TRUE(ledger);
  ASSERT_EQ((*ledger)["entries"].size(), 1u) << ledger->dump();
  EXPECT_EQ((*ledger)["entries"][0]["graph_node_id"], "ab-00000001");
  EXPECT_EQ((*ledger)["entries"][0]["pr_number"], 1);
  EXPECT_EQ((*ledger)["entries"][0]["termination_reason"], "reconcile-backstop");
  Json one = row("ab-00000001");
  EXPECT_TRUE(is_closed(one));
  EXPECT_EQ(one["merge_status"], "merged");
  EXPECT_EQ(one["closed_by"]["path"], "reconcile");
  EXPECT_FALSE(is_closed(row("ab-00000002")));
  EXPECT_TRUE(claim_free("flight:backlog-reconcile")) << "the claim is released after the pass";

  // The sentinel names the close for a later retrospective.
  auto dir = retro_pending_dir();
  ASSERT_TRUE(dir);
  auto sentinel = json_text::parse(t::read_file(*dir / "ab-00000001.json"));
  ASSERT_TRUE(sentinel) << "no sentinel under " << dir->string();
  // Keys are collected in the order they are stored, so this pins the layout of the sentinel as
  // well as its set of keys.
  std::vector<std::string> keys;
  for (const auto& [k, v] : sentinel->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "pr_number", "pr_url", "merged_at", "plan_path", "closed_by",
                                            "closed_at"}));
  EXPECT_EQ((*sentinel)["pr_number"], 1);
  EXPECT_EQ((*sentinel)["closed_by"], "backlog-reconcile");
  // The length adds up as 10 for the date, 1 for `T`, 8 for the time, 1 for the dot, 6 fraction
  // digits and 1 for `Z`: 27.
  const std::string at = (*sentinel)["closed_at"];
  EXPECT_EQ(at.size(), 27u) << at;  // YYYY-MM-DDTHH:MM:SS.ffffffZ
  EXPECT_EQ(at.back(), 'Z');
  EXPECT_TRUE(apply.out.ends_with("Retro sentinels written under " + dir->string() + "\n")) << apply.out;

  // The merge counts as a human touch, in the checkout's project journal.
  auto touches = event_store::query_events(paths::events_path(co_), event_store::EventQuery::of_types({"human_touch"}));
  ASSERT_TRUE(touches);
  ASSERT_EQ(touches->size(), 1u);
  auto touch = json_text::parse((*touches)[0].line);
  ASSERT_TRUE(touch);
  EXPECT_EQ((*touch)["source"], "backlog");
  EXPECT_EQ((*touch)["data"], Json::parse(R"({"graph_node_id":"ab-00000001","source":"merge","resolution":"ok"})"));
  EXPECT_FALSE(fs::exists(co_ / ".jiv" / "events.jsonl")) << "nothing lands in the checkout's legacy place";
  // The close hands on to the advance verb, in the node's checkout.
  auto calls = jiv_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], Json::parse(R"(["backlog","advance","--closed","ab-00000001"])"));
  // Both paths are made canonical so that a tree reached through a symbolic link still compares
  // equal.
  EXPECT_EQ(fs::canonical(calls[0]["cwd"].get<std::string>()), fs::canonical(co_));
  // The session the manifest shows on this pull request is satisfied by the merge.
  auto satisfied =
      event_store::query_events(paths::events_path(co_), event_store::EventQuery::of_types({"session_satisfied"}));
  ASSERT_TRUE(satisfied);
  ASSERT_EQ(satisfied->size(), 1u);
  auto sat = json_text::parse((*satisfied)[0].line);
  ASSERT_TRUE(sat);
  EXPECT_EQ((*sat)["data"]["session_id"], "s-9");
  EXPECT_EQ((*sat)["data"]["reason"], "reconcile_detected_merge");

  // The next pass finds nothing left to do.
  Ran again = run_verb({});
  EXPECT_EQ(again.out, kHarvest + "No merged-PR drift found. Backlog is in sync.\n") << again.err;
}

// The advance after a close runs with the node's project; its exit status is
// not the pass's concern, but a child that cannot start is reported.
TEST_F(ReconcilePass, EachCloseStartsTheAdvanceOfItsProject) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string warning;  // empty: none
  } cases[] = {
      {{}, ""},
      {{{"FAKE_JIV_ADVANCE_EXIT", "3"}}, ""},
      {{{"JIV_BIN", (t::tree() / "no-such-jiv").string()}},
       "warning: auto-continue advance after closing ab-00000001 failed: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each round needs a new merged pull request, since the model keeps the earlier ones; `n`
    // moves through 1, 2 and 3 while the node keeps its id and is reset to open by `graph`.
    ++n;
    pr(n, true);
    std::string row = node("ab-00000001", n);
    row.insert(row.size() - 1, R"(,"project":"proj")");
    graph("[" + row + "]");
    // Clears the calls of earlier rounds and of the seeding, so the single call expected below can
    // only come from this pass.
    fs::remove(fake_ / "calls.jsonl");
    t::EnvScope env(c.env);
    Ran r = run_verb({});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(is_closed(this->row("ab-00000001")));
    // An advance that starts and exits with 3 counts as no warning, the same as success. Only the
    // binary that does not exist gives one, and the node is closed in all three rounds.
    if (c.warning.empty()) {
      EXPECT_EQ(r.err.find("auto-continue"), std::string::npos) << r.err;
      auto calls = jiv_calls();
      ASSERT_EQ(calls.size(), 1u) << n;
      EXPECT_EQ(calls[0]["argv"], Json::parse(R"(["backlog","advance","--closed","ab-00000001","--project","proj"])"));
    } else {
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
      EXPECT_TRUE(jiv_calls().empty());
    }
  }
}

// A merge the review gate never covered, and one a required bot never
// reviewed, each raise a gate escape after the close, before its advance.
TEST_F(ReconcilePass, AMergeWithoutReviewCoverageIsAGateEscape) {
  // Each pull request sets off just one of the two escapes. Number 1 has its bot review but a
  // journal row saying `uncovered`, so it gives `zero-coverage`; number 2 has no coverage row and
  // no bot review, so it gives `dead-bot`.
  pr(1, true);
  pr(2, true);
  graph("[" + node("ab-00000001", 1) + "," + node("ab-00000002", 2) + "]");
  t::write_file(co_ / ".jiv" / "config.toml", "[review]\ngithub_apps = [\"docs-checker\"]\n");
  seed({"pr", "review", "o/r", "1", "docs-checker[bot]"});
  const fs::path journal = paths::events_path(co_);
  t::write_file(journal, R"({"ts":"2026-01-01T00:00:00Z","type":"review_coverage","data":{"pr":1,"coverage":"uncovered","reviewed_count":0}})"
                         "\n");
  fs::remove(fake_ / "calls.jsonl");
  Ran r = run_verb({});
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<Json> argv;
  for (const auto& c : jiv_calls()) argv.push_back(c["argv"]);
  // Two closes with two calls each, in the order escape, advance, escape, advance: a node's calls
  // are finished before the next node's begin.
  ASSERT_EQ(argv.size(), 4u) << r.err;
  EXPECT_EQ(argv[0], Json::array({"doctor", "event", "gate-escape", "zero-coverage", "--pr-number", "1", "--detail",
                                  "merged with uncovered review coverage (0 reviewed) - nothing reviewed this diff",
                                  "--events", journal.string(), "--node", "ab-00000001"}));
  EXPECT_EQ(argv[1][0], "backlog");
  EXPECT_EQ(argv[2], Json::array({"doctor", "event", "gate-escape", "dead-bot", "--pr-number", "2", "--detail",
                                  "required bot(s) never reviewed: docs-checker", "--events", journal.string(),
                                  "--node", "ab-00000002"}));
  EXPECT_EQ(argv[3][0], "backlog");
}

TEST_F(ReconcilePass, NodeScopeAndTheJsonReport) {
  pr(1, true);
  pr(2, true);
  graph("[" + node("ab-00000001", 1) + "," + node("ab-00000002", 2) + "]");
  Ran r = run_verb({"--node", "ab-00000002", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto doc = json_text::parse(r.out);
  ASSERT_TRUE(doc && doc->is_object()) << r.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  // The full list in its order, so adding, dropping or moving a report key means changing this
  // list too.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "dry_run", "closure_claims", "closure_bound", "closure_refused", "open_pr_bound",
                      "open_binding_advisories", "supersession_unverified", "blocked_by_settlement", "epics_waiting",
                      "candidates", "closed", "healed_epics", "reparented", "reclaimed", "contained_closed",
                      "contained_released", "carried_stamped", "contained_errors", "reverted", "sync_catchup",
                      "claim_reap", "ledger_harvest", "failures", "promise_unmet", "promise_unknown", "reopen_held",
                      "promise_warnings", "supersession_evidence_failures"}));
  ASSERT_EQ((*doc)["candidates"].size(), 1u);
  EXPECT_EQ((*doc)["candidates"][0]["node_id"], "ab-00000002");
  ASSERT_EQ((*doc)["closed"].size(), 1u);
  EXPECT_EQ((*doc)["closed"][0]["node_id"], "ab-00000002");
  EXPECT_TRUE(is_closed(row("ab-00000002")));
  EXPECT_FALSE(is_closed(row("ab-00000001"))) << "outside the node scope";
  EXPECT_EQ((*doc)["sync_catchup"],
            Json::parse(R"({"outcome":"disabled","stale":false,"pr_number":null,"swept":0,"detail":""})"));
  EXPECT_EQ((*doc)["claim_reap"]["outcome"], "ok");
  EXPECT_EQ((*doc)["ledger_harvest"], Json::parse(R"({"filled":0,"marked":0})"));
  EXPECT_EQ(r.err.find("ledger harvest"), std::string::npos) << "the JSON mode prints no leg lines";

  // A dry run reports the catch-up as `not-run`, unlike the `disabled` outcome of the applying run
  // above, so a reader of the JSON can tell a skipped leg from one that is turned off.
  Ran dry = run_verb({"--dry-run", "--json"});
  auto preview = json_text::parse(dry.out);
  ASSERT_TRUE(preview) << dry.out;
  EXPECT_EQ((*preview)["sync_catchup"], Json::parse(R"({"outcome":"not-run"})"));
  EXPECT_EQ((*preview)["dry_run"], true);
}

TEST_F(ReconcilePass, AReopenAfterTheMergeHoldsTheNodeOpen) {
  pr(1, true);
  std::string n = node("ab-00000001", 1);
  // A year of 2099 puts the reopening after whatever merge time the model records. Holding the
  // node is not a failure: the status stays 0 and the notice is all there is on stderr.
  n.insert(n.size() - 1, R"(,"reopened_at":"2099-01-01T00:00:00Z","reopened_reason":"not really")");
  graph("[" + n + "]");
  Ran r = run_verb({});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err,
            "Held 1 node(s) open (deliberate reopen postdates the merge):\n"
            "  ab-00000001: reopened after PR #1 merged: not really\n");
  EXPECT_FALSE(is_closed(row("ab-00000001")));
}

TEST_F(ReconcilePass, AnUnreadablePrIsListedWithItsRemedyAndExitsFour) {
  // Node 1 resolves normally and node 2 points at pull request 7, which answers 404. One
  // unresolved node is enough for status 4, in a dry run and in both output modes.
  pr(1, true);
  graph("[" + node("ab-00000001", 1) + "," + node("ab-00000002", 7) + "]");
  seed({"knob", "repos/o/r/pulls/7", "--http", "404"});
  for (bool json : {false, true}) {
    W words{"--dry-run"};
    if (json) words.push_back("--json");
    Ran r = run_verb(words);
    EXPECT_EQ(r.code, 4) << r.out << r.err;
    if (!json) {
      EXPECT_NE(r.err.find("1 node(s) could not be resolved:\n  ab-00000002  PR #7: "), std::string::npos) << r.err;
    }
  }
}

// None of the nodes carries a pull request number, so the link can come only from the `Fixes:`
// line. The pass first stamps the number on the named nodes and then closes them.
TEST_F(ReconcilePass, APullRequestPassBindsEveryNodeItsClosureLineNames) {
  seed({"pr", "open", "o/r", "--head", "b", "--title", "T", "--body", "Work.\nFixes: ab-00000001, ab-00000002"});
  seed({"pr", "merge", "o/r", "1"});
  std::string a = R"({"id":"ab-00000001","status":"open","title":"a","cwd":")" + co_.string() + R"("})";
  std::string b = R"({"id":"ab-00000002","status":"open","title":"b","cwd":")" + co_.string() + R"("})";
  std::string other = R"({"id":"ab-00000003","status":"open","title":"c","cwd":")" + co_.string() + R"("})";
  graph("[" + a + "," + b + "," + other + "]");
  Ran r = run_verb({"--pr-number", "1", "--repo", "o/r"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("reconcile --pr-number 1: bound ab-00000001, ab-00000002\n"), std::string::npos) << r.err;
  EXPECT_TRUE(is_closed(row("ab-00000001")));
  EXPECT_TRUE(is_closed(row("ab-00000002")));
  EXPECT_EQ(row("ab-00000001")["pr_number"], 1);
  EXPECT_FALSE(is_closed(row("ab-00000003"))) << "a node the PR does not name stays open";
}

// One unknown id among the claimed ones refuses the whole claim, so the known node is neither
// stamped nor closed. The refusal is reported in the JSON with status 0. The second pull request
// names a known node but is still open, which gives a warning and no close.
TEST_F(ReconcilePass, APullRequestClaimBindsAllOrNothing) {
  // ab-0000000f is not in the graph: the claim binds nobody.
  seed({"pr", "open", "o/r", "--head", "b", "--title", "T", "--body", "Fixes: ab-00000001 ab-0000000f"});
  seed({"pr", "merge", "o/r", "1"});
  seed({"pr", "open", "o/r", "--head", "b", "--title", "U", "--body", "Fixes: ab-00000001"});
  graph(R"([{"id":"ab-00000001","status":"open","title":"a","cwd":")" + co_.string() + R"("}])");
  Ran refused = run_verb({"--pr-number", "1", "--repo", "o/r", "--json"});
  EXPECT_EQ(refused.code, 0) << refused.err;
  auto doc = json_text::parse(refused.out);
  ASSERT_TRUE(doc) << refused.out;
  EXPECT_EQ((*doc)["closure_claims"], (Json::array({"ab-00000001", "ab-0000000f"})));
  EXPECT_TRUE((*doc)["closure_bound"].empty());
  EXPECT_TRUE((*doc)["closure_refused"].is_string());
  EXPECT_FALSE(is_closed(row("ab-00000001")));
  // The key may be absent altogether, so its presence is tested before its type; a null number
  // would also count as unstamped.
  EXPECT_FALSE(row("ab-00000001").contains("pr_number") && row("ab-00000001")["pr_number"].is_number());

  Ran open = run_verb({"--pr-number", "2", "--repo", "o/r"});
  EXPECT_EQ(open.code, 0);
  EXPECT_NE(open.err.find("warning: reconcile --pr-number: PR #2 is not merged (state=OPEN)\n"), std::string::npos)
      << open.err;
  EXPECT_FALSE(is_closed(row("ab-00000001")));
}

// Only node 1 has a pull request reference. Its closure line leads the pass to node 2, which is
// stamped and closed too. Node 3 is named nowhere, so it stays open and keeps the epic open with
// it.
TEST_F(ReconcilePass, AWholeGraphPassDiscoversTheNodesAMergedPrNames) {
  seed({"pr", "open", "o/r", "--head", "b", "--title", "T", "--body", "Fixes: ab-00000001, ab-00000002"});
  seed({"pr", "merge", "o/r", "1"});
  auto child = [&](const std::string& id) {
    return R"({"id":")" + id + R"(","status":"open","title":"c","parent":"ab-0000000e","cwd":")" + co_.string() +
           R"("})";
  };
  std::string one = node("ab-00000001", 1);
  one.insert(one.size() - 1, R"(,"parent":"ab-0000000e")");
  graph("[" + std::string(R"({"id":"ab-0000000e","status":"open","title":"e","type":"epic"})") + "," + one + "," +
        child("ab-00000002") + "," + child("ab-00000003") + "]");
  Ran r = run_verb({});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(is_closed(row("ab-00000001")));
  EXPECT_TRUE(is_closed(row("ab-00000002"))) << "named by the merged PR's closure line";
  EXPECT_EQ(row("ab-00000002")["pr_number"], 1);
  EXPECT_FALSE(is_closed(row("ab-00000003")));
  EXPECT_FALSE(is_closed(row("ab-0000000e")));
  EXPECT_NE(r.err.find("ab-0000000e still open, waiting on: ab-00000003\n"), std::string::npos) << r.err;
}

TEST_F(ReconcilePass, AutoDiscoveryStopsAtItsBudget) {
  seed({"pr", "open", "o/r", "--head", "b", "--title", "T", "--body", "Fixes: ab-00000002"});
  seed({"pr", "merge", "o/r", "1"});
  graph("[" + node("ab-00000001", 1) + R"(,{"id":"ab-00000002","status":"open","title":"c"}])");
  // Every reading of the clock is a minute after the last.
  auto t = std::chrono::steady_clock::now();
  // One step is longer than the 60s budget: if the scan starts at reading 61, the next reading is
  // 122, so 61 seconds seem to have passed and discovery stops without any real waiting.
  auto clock = [&t] { return t += std::chrono::seconds(61); };
  Args dry;
  dry.dry_run = true;
  dry.json = true;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Calls the pass directly because `run` has no parameter for a clock. The empty `renew` stands
  // for a pass without a claim to keep alive.
  int code = once_at(dry, settings::graph_path(), {}, clock);
  auto out = ::testing::internal::GetCapturedStdout();
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0) << err;
  EXPECT_NE(err.find("reconcile: auto-discovery stopped at its 60s budget (gh is slow or degraded); the rest defers "
                     "to a later sweep\n"),
            std::string::npos)
      << err;
  auto doc = json_text::parse(out);
  ASSERT_TRUE(doc) << out;
  EXPECT_TRUE((*doc)["closure_claims"].empty());
  // Node 1 is still a candidate through its own reference; the spent budget costs only the
  // discovery of node 2.
  ASSERT_EQ((*doc)["candidates"].size(), 1u);
}

// The id becomes part of a path, so a parent step, a slash, a leading dash and an empty id are all
// refused. The directory must not exist afterwards, which means the id is checked before anything
// is created.
TEST(RetroSentinel, OnlyAWellFormedIdNamesAFile) {
  MergeDriftRecord r;
  r.pr_number = 4;
  const fs::path dir = t::tree() / "retro";
  for (const char* id : {"../evil", "ab-1/2", "-rf", ""}) {
    r.node_id = id;
    auto written = drift_emit::write_retro_sentinel(r, dir);
    ASSERT_FALSE(written) << id;
    EXPECT_EQ(written.error(), "the node id is not a file name");
  }
  EXPECT_FALSE(fs::exists(dir)) << "nothing written for a hostile id";
  r.node_id = "ab-00000004";
  auto written = drift_emit::write_retro_sentinel(r, dir);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, dir / "ab-00000004.json");
  auto doc = json_text::parse(t::read_file(*written));
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)["pr_url"].is_null());
  EXPECT_TRUE((*doc)["merged_at"].is_null());
  EXPECT_EQ(t::read_file(*written).back(), '\n');
}

}  // namespace
}  // namespace jiv::backlog::reconcile

namespace jiv::backlog::reconcile {
namespace {

// The event is written only if each condition on the manifest holds, so each refusing row breaks
// one of them. In the second accepted row the later status replaces `DONE`, the blanks around it
// are dropped and `+12` reads as 12. The overflow row is one above the largest signed 64-bit
// number.
TEST(SessionSatisfied, OnlyAManifestInProgressOnThisPullRequest) {
  const std::string good = "---\nstatus: IN_PROGRESS\npr_number: 12\nsession_id: \"s-1\"\n---\nbody\n";
  struct Case {
    const char* label;
    std::optional<std::string> manifest;  // none: no manifest file
    bool emits;
  } cases[] = {
      {"in progress on this pull request", good, true},
      {"leading newlines, CRLF, a later key wins", "---\n\n\r\nstatus: DONE\r\nstatus:  IN_PROGRESS \r\npr_number: +12\r\n"
                                                  "session_id: s-1\r\n---\n", true},
      {"no manifest", std::nullopt, false},
      {"no front matter", "status: IN_PROGRESS\npr_number: 12\nsession_id: s-1\n", false},
      {"unclosed front matter", "---\nstatus: IN_PROGRESS\npr_number: 12\nsession_id: s-1\n", false},
      {"status in another case", "---\nstatus: in_progress\npr_number: 12\nsession_id: s-1\n---\n", false},
      {"another pull request", "---\nstatus: IN_PROGRESS\npr_number: 13\nsession_id: s-1\n---\n", false},
      {"pull request number not whole", "---\nstatus: IN_PROGRESS\npr_number: 12a\nsession_id: s-1\n---\n", false},
      {"pull request number overflows", "---\nstatus: IN_PROGRESS\npr_number: 9223372036854775808\nsession_id: s\n---\n",
       false},
      {"session null", "---\nstatus: IN_PROGRESS\npr_number: 12\nsession_id: null\n---\n", false},
      {"session empty after its quotes", "---\nstatus: IN_PROGRESS\npr_number: 12\nsession_id: \"\"\n---\n", false},
      {"not UTF-8", "---\nstatus: IN_PROGRESS\npr_number: 12\nsession_id: s-1\n---\n\xff\n", false},
  };
  // Each case gets its own checkout, so a journal written by an accepted case cannot be found by a
  // later one.
  int i = 0;
  for (const auto& c : cases) {
    const fs::path co = t::tree() / ("co" + std::to_string(i++));
    fs::create_directories(co / ".jiv");
    if (c.manifest) t::write_file(co / ".jiv" / "target-state.md", *c.manifest);
    MergeDriftRecord r;
    r.node_id = "ab-00000012";
    r.pr_number = 12;
    r.pr_url = "https://github.com/o/r/pull/12";
    r.cwd = co.string();
    auto journal = drift_emit::emit_session_satisfied_for_record(r, "reconcile_detected_merge");
    ASSERT_EQ(journal.has_value(), c.emits) << c.label;
    if (!c.emits) {
      // A refusal leaves no journal file at all, not merely one without the event.
      EXPECT_FALSE(fs::exists(paths::events_path(co))) << c.label;
      continue;
    }
    EXPECT_EQ(*journal, paths::events_path(co)) << c.label;
    auto rows =
        event_store::query_events(*journal, event_store::EventQuery::of_types({"session_satisfied"}));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u) << c.label;
    auto ev = json_text::parse((*rows)[0].line);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["source"], "backlog");
    Json want = Json::object();
    want["source"] = "pr_merge";
    want["reason"] = "reconcile_detected_merge";
    // The first manifest has this id in quotes and the second has it bare; both must give the same
    // value.
    want["session_id"] = "s-1";
    // The hash covers the raw bytes of the manifest file, with its body and line endings, so the
    // two accepted cases give different hashes despite equal fields.
    want["gate_state_hash"] = digest::md5_hex(t::read_file(co / ".jiv" / "target-state.md"));
    want["evidence_url"] = "https://github.com/o/r/pull/12";
    EXPECT_EQ((*ev)["data"], want) << c.label;
  }
}

TEST(SessionSatisfied, NoDirectoryNoEventAndNoUrlNoEvidence) {
  const fs::path co = t::tree() / "co";
  t::write_file(co / ".jiv" / "target-state.md", "---\nstatus: IN_PROGRESS\npr_number: 3\nsession_id: s-3\n---\n");
  MergeDriftRecord r;
  r.node_id = "ab-00000003";
  r.pr_number = 3;
  // The current directory is no stand-in for the record's checkout.
  std::error_code ec;
  // The current directory belongs to the whole process, so it is kept here and put back before the
  // second half of the test.
  const fs::path before = fs::current_path();
  fs::current_path(co, ec);
  ASSERT_FALSE(ec);
  // `EXPECT` lets the test go on after a failure, so the directory is restored on the next line
  // either way; an `ASSERT` would return first.
  EXPECT_FALSE(drift_emit::emit_session_satisfied_for_record(r, "x"));
  fs::current_path(before);
  r.cwd = co.string();
  auto journal = drift_emit::emit_session_satisfied_for_record(r, "x");
  ASSERT_TRUE(journal);
  auto rows = event_store::query_events(*journal, event_store::EventQuery::of_types({"session_satisfied"}));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  auto ev = json_text::parse((*rows)[0].line);
  ASSERT_TRUE(ev);
  // Without a URL the key is left out of the event, not set to null.
  EXPECT_FALSE((*ev)["data"].contains("evidence_url"));
  // An MD5 digest is 16 bytes, written as 32 hex digits.
  EXPECT_EQ((*ev)["data"]["gate_state_hash"].get<std::string>().size(), 32u);
}

}  // namespace
}  // namespace jiv::backlog::reconcile
