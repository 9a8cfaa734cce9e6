/*
 * Drives whole sweeps against a throwaway directory tree and checks their receipt lines, the
 * events they journal and the calls they make to the umbrella program. A test writes scripts under
 * jobs, may seed graph nodes, sets the scripted answer, then runs sweep() and compares. Journal,
 * graph and call log persist between sweeps inside one test, so a later sweep sees what an earlier
 * one journaled, and calls has to be cleared where counts matter. The scripted program changes
 * nothing in the graph, so a filing does not show up as a node in the next sweep. The last test
 * checks the filing decision alone, on hand-built nodes.
 */
#include "plans/scratch/sweep.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "graph/store/testing/graph_test_util.h"
#include "journal/events/events.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::scratch {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using jiv::testing::write_file;
using json_text::Json;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// The tests pin these texts to shapes: kCi is ci_probe, kGraph is graph and kLive is liveness. A
// change to the wording can move a script to another shape and break the expected receipts.
const char* const kCi = "gh pr checks 12 --watch\n";
const char* const kGraph = "python3 -c 'import json; json.load(open(\"graph.json\"))'\n";
const char* const kGit = "git status --short\n";
const char* const kLive = "pgrep -f claude\n";
const char* const kThreads = "gh pr review 3 --approve\n";

// A jobs directory, a one-specimen control fixture, the journal and graph of a
// state root, and a scripted umbrella program that logs every call.
class Sweep : public ::testing::Test {
 protected:
  // Declared before paths, whose initializer reads it; emitter in turn reads paths, so the order
  // of these members matters.
  fs::path jobs = tree() / "jobs";
  SweepPaths paths{jobs, tree() / "state" / "events.jsonl", tree() / "state" / "graph.json", tree() / "repo",
                   tree() / "fixtures"};
  std::vector<Lines> calls;
  // Refuses every call by default, help probes included. A refused probe counts as "not served",
  // so tests that want a filing need only answer the backlog calls.
  std::function<Result<std::string, std::string>(const Lines&)> answer = [](const Lines&) {
    return Result<std::string, std::string>(Err(std::string("jiv help: unsupported")));
  };
  events::EventEmitter emitter{paths.events_path, "agents"};
  // Taken before the test writes its scripts, so those files are at most moments newer than this.
  // The tests therefore place node times hours or days away, where that gap cannot change the
  // outcome.
  WallTime now = std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now());

  void SetUp() override {
    write_file(tree() / "fixtures" / "ci_probe" / "a.sh", kCi);
    fs::create_directories(paths.repo_root);
    fs::create_directories(jobs);
  }
  void script(const std::string& job, const std::string& name, const std::string& text) {
    write_file(jobs / job / "tmp" / name, text);
  }
  // Writes one script per job, so n is both the job count and the file count: prefix "c" with 3
  // gives c0, c1 and c2.
  void jobs_of(const char* text, const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) script(prefix + std::to_string(i), "s.sh", text);
  }
  // The defaults mean three jobs reach the threshold and closes within 28 days count as recent. A
  // dry run gets no emitter at all, and every call is logged before it is answered, so refused
  // calls show up in calls too.
  Lines sweep(std::uint64_t threshold = 3, bool dry = false, std::uint64_t window = 28) {
    JivRunner jiv = [this](const Lines& args) {
      calls.push_back(args);
      return answer(args);
    };
    return run_sweep(paths, threshold, window, dry, dry ? nullptr : &emitter, jiv, now);
  }
  // Returns the data payloads in journal order, so back() is the latest observation.
  std::vector<Json> observed() {
    std::vector<Json> out;
    for (auto& e : read_journal(paths.events_path))
      if (e["type"] == "scratch_shape_observed") out.push_back(e["data"]);
    return out;
  }
  std::vector<Json> filed_events() {
    std::vector<Json> out;
    for (auto& e : read_journal(paths.events_path))
      if (e["type"] == "scratch_shape_filed") out.push_back(e["data"]);
    return out;
  }
  // Fields in extra override the base row. Calls add up: a test may seed several nodes, and the
  // origin_evidence prefix is what ties each of them to its shape.
  void node(const std::string& id, const std::string& shape, const std::string& status, Json extra = Json::object()) {
    Json row = {{"id", id}, {"title", "scratch " + shape}, {"status", status},
                {"origin_evidence", "scratch-shape:" + shape}};
    for (auto& [k, v] : extra.items()) row[k] = v;
    graph_test::seed_at(paths.graph_path, {row});
  }
  static std::string stamp(WallTime t) { return time_text::rfc3339_seconds(t); }
};

// A specimen's directory name is the shape it must classify as. b.sh sits under ci_probe but reads
// as pr_state, so the sweep ends with that message before it journals or calls anything, although
// three jobs would have met the threshold.
TEST_F(Sweep, ControlRunStopsAtTheFirstDisagreement) {
  write_file(tree() / "fixtures" / "ci_probe" / "b.sh", "gh pr view 4\n");
  jobs_of(kCi, "j", 3);
  auto lines = sweep();
  EXPECT_EQ(lines, (Lines{"insufficient: control failed (" + (tree() / "fixtures" / "ci_probe" / "b.sh").string() +
                          " classified Some(\"pr_state\"), dir says ci_probe)"}));
  EXPECT_TRUE(observed().empty());
  EXPECT_TRUE(calls.empty());

  struct Case {
    std::optional<fs::path> fixtures;
    std::optional<std::string> message;
  };
  // Holds a shape directory without a file, which must fail as "no specimens" rather than pass for
  // lack of a disagreement.
  fs::create_directories(tree() / "empty" / "graph");
  // The monitor directory checks an attribute instead of a shape. Here the sleep stands before the
  // loop, not inside it as in two.sh of the pairs test, and the script does not count as a
  // monitor.
  write_file(tree() / "mon" / "monitor" / "m.sh", "sleep 1\nwhile true; do x; done\n");
  // These two bytes are not valid UTF-8; the file is passed over, which leaves the same message as
  // an empty directory.
  write_file(tree() / "binary" / "graph" / "x.sh", std::string("\xff\xfe", 2));
  const Case cases[] = {
      {std::nullopt, "control failed (no fixtures dir resolved; set JIV_AGENTS_FIXTURES or run from the repo)"},
      {tree() / "none", "control failed (fixtures not readable at " + (tree() / "none").string() +
                            ": No such file or directory)"},
      {tree() / "empty", "control failed (no fixture specimens found)"},
      {tree() / "binary", "control failed (no fixture specimens found)"},
      {tree() / "mon", "control failed (" + (tree() / "mon" / "monitor" / "m.sh").string() +
                           " lost the monitor attribute)"},
      // The repository's own specimens: one or more per rule, a monitor and a copy.
      {jiv::testing::source_path("tests/fixtures/scratch"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(control_run(c.fixtures), c.message) << c.fixtures.value_or("(none)");
}

TEST_F(Sweep, ShortfallsAndOk) {
  EXPECT_EQ(sweep(), (Lines{"insufficient: 0 candidates"}));
  EXPECT_EQ(sweep(3, true), (Lines{"insufficient: 0 candidates"}));
  // Many jobs of a shape no remedy files, and too few of one it would.
  jobs_of(kGit, "g", 5);
  // Two jobs against a threshold of three: one short, so the receipt is a plain "ok" and no call
  // goes out.
  jobs_of(kThreads, "t", 2);
  EXPECT_EQ(sweep(), (Lines{"ok"}));
  EXPECT_TRUE(calls.empty());
  // Threshold 1 would let shapes through, but the cutoff cannot be computed for such a window, and
  // the sweep reports that instead of wrapping round to some other date.
  EXPECT_EQ(sweep(1, false, std::numeric_limits<std::uint64_t>::max()),
            (Lines{"insufficient: window of 18446744073709551615 days is too large"}));
}

// Four files in three jobs give three pairs, since job a holds two ci_probe scripts. The threshold
// of 3 is met by jobs, not by files.
TEST_F(Sweep, PairsAreJournaledOncePerShapeAndJob) {
  script("a", "one.sh", kCi);
  script("a", "two.sh", std::string("while true; do\n") + kCi + "sleep 9\ndone\n");
  script("b", "x.sh", kCi);
  script("c", "sub/y.sh", kCi);
  EXPECT_EQ(sweep(3, true), (Lines{"would-file:ci_probe"}));
  EXPECT_TRUE(observed().empty()) << "a dry run journals nothing";
  // The reply carries an id and no outcome, which is enough for a "filed" receipt.
  answer = [](const Lines& a) -> Result<std::string, std::string> {
    if (a[0] == "backlog") return std::string("{\"id\":\"n-1\"}");
    return Err(std::string("no"));
  };
  EXPECT_EQ(sweep(), (Lines{"filed:n-1"}));
  auto obs = observed();
  ASSERT_EQ(obs.size(), 3u);
  std::map<std::string, Json> by_job;
  for (auto& o : obs) by_job[o["job_id"].get<std::string>()] = o;
  EXPECT_EQ(by_job["a"]["lines"], 2);
  // One looping script marks the whole pair: two.sh is a monitor and one.sh is not, yet the merged
  // observation of job a says true.
  EXPECT_EQ(by_job["a"]["monitor"], true);
  EXPECT_EQ(by_job["b"]["monitor"], false);
  EXPECT_EQ(by_job["c"]["path"], (jobs / "c" / "tmp" / "sub" / "y.sh").string());
  EXPECT_EQ(by_job["b"]["fingerprint"], fingerprint(kCi));
  EXPECT_EQ(by_job["b"]["verb_hint"], remedy("ci_probe").verb_hint);
  const auto keys = by_job["a"].items();
  // Pins the order in which the fields are written, not just their presence.
  std::vector<std::string> order;
  for (auto& kv : by_job["a"].items()) order.push_back(kv.key());
  EXPECT_EQ(order, (Lines{"shape", "fingerprint", "job_id", "path", "lines", "verb_hint", "first_seen", "last_seen",
                          "monitor"}));
  // Known pairs are not journaled again; one new job is.
  sweep(100);
  // A threshold of 100 is out of reach, so these sweeps exercise the journaling without any
  // filing.
  EXPECT_EQ(observed().size(), 3u);
  script("d", "z.sh", kCi);
  sweep(100);
  ASSERT_EQ(observed().size(), 4u);
  EXPECT_EQ(observed().back()["job_id"], "d");
}

TEST_F(Sweep, CopiesOfRepositoryBlobs) {
  // ASSERT_TRUE returns from the lambda alone, so a failed git command marks the test as failed
  // but does not stop its body.
  auto git = [&](Lines args) {
    bounded_cmd::Command cmd("git", std::move(args));
    cmd.cwd = paths.repo_root;
    ASSERT_TRUE(bounded_cmd::output_with_timeout_result(std::move(cmd), 60)->success());
  };
  write_file(paths.repo_root / "tools" / "probe.sh", kCi);
  git({"init", "-q"});
  git({"add", "."});
  // The identity is passed on the command line, so the commit works on a machine with no git user
  // configured.
  git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "x"});
  // Jobs a and b hold the exact bytes of the committed probe.sh, while c adds a line and so is a
  // different blob. a becomes copy_for_diff, c is judged by its contents, and b, whose copy lies
  // in a subdirectory, gets no observation.
  script("a", "probe.sh", kCi);
  script("b", "deep/probe.sh", kCi);
  script("c", "own.sh", std::string(kCi) + "# mine\n");
  sweep(100);
  std::map<std::string, std::string> shape_of;
  for (auto& o : observed()) shape_of[o["job_id"].get<std::string>()] = o["shape"].get<std::string>();
  EXPECT_EQ(shape_of, (std::map<std::string, std::string>{{"a", "copy_for_diff"}, {"c", "ci_probe"}}));
  // Without git nothing is known to be a copy, and the contents decide.
  fs::remove(paths.events_path);
  fs::remove_all(paths.events_path.string() + ".db");
  // Everything beside the journal goes as well. A leftover record would make c's ci_probe pair
  // already known, and it would be missing from the second map.
  for (auto& f : fs::directory_iterator(paths.events_path.parent_path())) fs::remove_all(f.path());
  // The directory is not created, so no git can be found through PATH.
  EnvScope no_git("PATH", (tree() / "no-bin").string());
  sweep(100);
  shape_of.clear();
  for (auto& o : observed()) shape_of[o["job_id"].get<std::string>()] = o["shape"].get<std::string>();
  EXPECT_EQ(shape_of, (std::map<std::string, std::string>{{"a", "ci_probe"}, {"b", "ci_probe"}, {"c", "ci_probe"}}));
}

TEST_F(Sweep, CandidatesByJobsThenFilesAndTheOneIdeaLatch) {
  jobs_of(kCi, "c", 3);
  jobs_of(kGraph, "g", 3);
  script("g0", "more.sh", kGraph);
  jobs_of(kLive, "l", 4);
  // liveness leads with 4 jobs. graph and ci_probe tie at 3 jobs, and graph's extra file, 4
  // against 3, puts it ahead.
  EXPECT_EQ(sweep(3, true), (Lines{"would-file:liveness", "would-file:graph", "would-file:ci_probe"}));
  EXPECT_TRUE(calls.empty()) << "a dry run neither probes nor files";

  // liveness is served; graph's idea call fails, which leaves the latch open
  // for ci_probe; once that one files, nothing after it would be tried.
  answer = [](const Lines& a) -> Result<std::string, std::string> {
    if (a == Lines{"help", "agents", "--all"}) return std::string("Commands:\n  liveness  is it alive\n");
    if (a[0] == "backlog" && a[2].starts_with("Graph read")) return Err(std::string("jiv backlog: refused"));
    // The JSON follows a line of progress text, so the id must be found in output that is not JSON
    // as a whole.
    if (a[0] == "backlog") return std::string("filing...\n{\"outcome\":\"filed\",\"id\":\"n-40\"}\n");
    return std::string("nothing here\n");
  };
  EXPECT_EQ(sweep(), (Lines{"served:liveness", "insufficient: idea call failed for graph", "filed:n-40"}));
  // One probe for liveness, which is served, then a probe and an idea call each for graph and
  // ci_probe. The check must stop the test on failure, because calls[4] is indexed below.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1], (Lines{"help", "backlog", "--all"}));
  // The body at index 15 is copied from the call itself, so this comparison fixes every other
  // argument and the body is checked by its opening words alone. The origin-evidence value has the
  // form that node() seeds, which is how later sweeps recognise the node.
  const Lines want = {"backlog",
                      "idea",
                      "CI state for a commit, main, or PR recurs: 3 jobs wrote it",
                      "-p",
                      "p1",
                      "--source-kind",
                      "from_observation",
                      "--origin-evidence",
                      "scratch-shape:ci_probe",
                      "--separate",
                      "--difficulty",
                      "medium",
                      "--domain",
                      "code",
                      "-d",
                      calls[4][15],
                      "-J"};
  EXPECT_EQ(calls[4], want);
  EXPECT_TRUE(calls[4][15].starts_with("Scratch-shape sweep (census ")) << calls[4][15];
  auto filed = filed_events();
  ASSERT_EQ(filed.size(), 1u);
  // Comparing the dump fixes the field order and shows that caused_by is absent when no older
  // close led to the filing.
  EXPECT_EQ(filed[0].dump(), R"({"shape":"ci_probe","node_id":"n-40","outcome":"filed","jobs":3,"files":3})");

  // With every idea call answering, the first files and the rest wait for a later run.
  calls.clear();
  answer = [](const Lines& a) -> Result<std::string, std::string> {
    if (a[0] == "backlog") return std::string("{\"id\":\"n-41\"}");
    return Err(std::string("no"));
  };
  EXPECT_EQ(sweep(), (Lines{"filed:n-41"}));
  EXPECT_EQ(calls.size(), 2u);  // the probe of liveness and its idea
}

TEST_F(Sweep, ClosedNodesSuppressOrCauseAndOpenNodesFold) {
  jobs_of(kCi, "c", 3);
  jobs_of(kGraph, "g", 3);
  // Closed 2 days ago, inside the 28-day window, so ci_probe stays quiet. n-8 closed 40 days ago,
  // outside it, so graph is filed again with n-8 as its cause.
  node("n-7", "ci_probe", "done", {{"completed_at", stamp(now - 2 * 24h)}});
  node("n-8", "graph", "superseded", {{"completed_at", stamp(now - 40 * 24h)}});
  answer = [](const Lines& a) -> Result<std::string, std::string> {
    if (a[0] == "backlog") return std::string("{\"id\":\"n-9\"}");
    return Err(std::string("no"));
  };
  // Equal in jobs and files, the shapes go by name; a dry run says the same without a call.
  EXPECT_EQ(sweep(3, true), (Lines{"suppressed:n-7", "would-file:graph"}));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(sweep(), (Lines{"suppressed:n-7", "filed:n-9"}));
  ASSERT_FALSE(calls.empty());
  const Lines& idea = calls.back();
  ASSERT_GE(idea.size(), 3u);
  EXPECT_EQ(Lines(idea.end() - 3, idea.end()), (Lines{"--caused-by", "n-8", "-J"}));
  EXPECT_EQ(filed_events().back()["caused_by"], "n-8");
}

TEST_F(Sweep, FoldsOnlyNewerSightings) {
  jobs_of(kCi, "c", 3);
  // The progress note, an hour ahead of now, counts as the node's last activity despite the
  // creation date 30 days back. No sighting is newer, so there is nothing to fold.
  node("n-3", "ci_probe", "in_progress",
       {{"created_at", stamp(now - 30 * 24h)},
        {"progress_notes", Json::array({{{"ts", stamp(now + 1h)}, {"text", "folded"}}})}});
  answer = [](const Lines& a) -> Result<std::string, std::string> {
    if (a[0] == "backlog") return std::string("{\"outcome\":\"wave\",\"id\":\"w-1\",\"node_id\":\"n-3\"}");
    return Err(std::string("no"));
  };
  EXPECT_EQ(sweep(), (Lines{"ok"}));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(sweep(3, true), (Lines{"ok"}));

  node("n-4", "ci_probe", "open", {{"created_at", stamp(now + 2h)}});
  // Seeded last and old enough to accept a fold, so choosing by row order instead of by latest
  // activity would show up as a "folded" receipt.
  node("n-5", "ci_probe", "open", {{"created_at", stamp(now - 5 * 24h)}});
  // n-4 is the open node with the latest activity, and it is newer than every sighting.
  EXPECT_EQ(sweep(), (Lines{"ok"}));
}

TEST_F(Sweep, FoldIntoAnOlderOpenNode) {
  jobs_of(kCi, "c", 3);
  node("n-3", "ci_probe", "in_progress", {{"created_at", stamp(now - 3 * 24h)}});
  answer = [](const Lines& a) -> Result<std::string, std::string> {
    if (a[0] == "backlog") return std::string("{\"outcome\":\"wave\",\"id\":\"w-1\",\"node_id\":\"n-3\"}");
    return Err(std::string("no"));
  };
  // The receipt names the node folded into, n-3, and not the wave's own id w-1.
  EXPECT_EQ(sweep(), (Lines{"folded:n-3"}));
  // A fold goes straight to the idea call; no help probe comes first.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Lines(calls[0].begin(), calls[0].begin() + 8),
            (Lines{"backlog", "idea", "CI state for a commit, main, or PR recurs: 3 jobs wrote it", "--wave-of", "n-3",
                   "--difficulty", "low", "-d"}));
  EXPECT_EQ(calls[0].back(), "-J");
  // A fold is journaled under the same event type as a filing and differs in its outcome.
  EXPECT_EQ(filed_events().back()["outcome"], "folded");
  answer = [](const Lines&) -> Result<std::string, std::string> { return Err(std::string("down")); };
  // n-3 still looks older than the sightings, since the scripted wave left the graph untouched, so
  // the fold is tried again and its failure reported.
  EXPECT_EQ(sweep(), (Lines{"insufficient: fold failed for ci_probe"}));
}

TEST(ScratchResolveFiling, Rules) {
  const WallTime cutoff = std::chrono::time_point_cast<WallTime::duration>(*time_text::parse_rfc3339("2026-01-10T00:00:00Z"));
  auto t = [](const char* s) {
    return std::optional<WallTime>(std::chrono::time_point_cast<WallTime::duration>(*time_text::parse_rfc3339(s)));
  };
  // Flattens the variant into one word plus the node id, so a table row can state the expected
  // decision as text.
  auto kind = [](const Filing& f) -> std::string {
    if (auto* x = std::get_if<Filing::Fold>(&f.what)) return "fold " + x->id;
    if (auto* x = std::get_if<Filing::Suppressed>(&f.what)) return "suppressed " + x->id;
    auto& file = std::get<Filing::File>(f.what);
    return "file" + (file.caused_by ? " " + *file.caused_by : std::string());
  };
  struct Case {
    std::vector<KeyedNode> nodes;
    std::string want;
  };
  // The rows fix these rules: an open node beats a closed one; among open nodes the latest
  // activity wins, a missing time loses, and a tie goes to the later row. Status is
  // case-sensitive, so "Done" counts as open. A close without completed_at uses its last activity,
  // and one exactly at the cutoff is still recent. A dated close is preferred to an undated one,
  // and an undated close standing alone suppresses.
  const Case cases[] = {
      {{}, "file"},
      {{{"a", "open", std::nullopt, std::nullopt}, {"b", "open", std::nullopt, t("2026-01-01T00:00:00Z")}}, "fold b"},
      {{{"a", "open", std::nullopt, t("2026-01-01T00:00:00Z")}, {"b", "open", std::nullopt, t("2026-01-01T00:00:00Z")}},
       "fold b"},
      {{{"a", "done", t("2026-01-01T00:00:00Z"), std::nullopt}, {"b", "Done", std::nullopt, std::nullopt}}, "fold b"},
      {{{"a", "done", t("2026-01-01T00:00:00Z"), std::nullopt}}, "file a"},
      {{{"a", "done", std::nullopt, t("2026-01-10T00:00:00Z")}}, "suppressed a"},
      {{{"a", "done", std::nullopt, std::nullopt}, {"b", "done", t("2025-12-01T00:00:00Z"), std::nullopt}}, "file b"},
      {{{"a", "done", std::nullopt, std::nullopt}}, "suppressed a"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind(resolve_filing(c.nodes, cutoff)), c.want) << c.want;
}

}  // namespace
}  // namespace jiv::scratch
