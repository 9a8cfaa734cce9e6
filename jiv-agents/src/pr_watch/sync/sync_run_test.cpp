/*
 * Drives run_sync_with_shell through a World whose gh, origin, canonical check, pull, clock and
 * shell are fakes that record their calls, while config, markers, receipts and leases go through
 * the real code on a test directory. Each test writes a checkout with its own [post_merge] config,
 * adjusts one answer of the World, runs the sync and compares the output lines, exit code and
 * files left behind. The default World describes a merge that succeeds, so a test states only what
 * differs. The last test uses two Worlds on one checkout to put two runs in competition.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <latch>
#include <sstream>
#include <thread>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "pr_watch/sync/sync_canonical.h"

namespace jiv::sync_canonical {
namespace run_tests {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::tree;
using testing::write_file;

// Messages show the first 12 characters, "0123456789ab", while markers and payload carry all 40.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";
// Stand for other merges waiting in the pending directory. They differ from kSha so that a marker
// stamped for them by mistake would show.
const std::string kOld = std::string(40, 'e');
const std::string kOld2 = std::string(40, 'f');

// The second argument is the body of the [post_merge] table. Each case passes its own name, which
// keeps markers and receipts of one case from answering for another.
fs::path checkout(const std::string& name, const std::string& post_merge) {
  fs::path p = tree() / name;
  fs::create_directories(p);
  write_file(p / ".jiv" / "config.toml", "[post_merge]\n" + post_merge);
  return p;
}

// Passes each check ahead of the lease: the state is MERGED, the URL names the same owner/repo as
// World::slug, and a commit id is present. Tests for refusals spoil one of these fields.
json merged_view(json files = json::array({json{{"path", "src/a.cc"}}})) {
  return json{{"state", "MERGED"},
              {"url", "https://github.com/owner/repo/pull/5"},
              {"mergeCommit", {{"oid", kSha}}},
              {"files", std::move(files)}};
}

// The lambdas made by deps() and shell() capture this, so a World has to stay in place while a run
// uses them. The recorded calls add up over several runs of the same World.
struct World {
  Result<std::string, GhErr> gh_out = merged_view().dump();
  std::optional<std::string> slug = "owner/repo";
  // A null refusal means go on, since only a non-empty string turns the run away.
  json answer = json{{"refusal", nullptr}};
  // Twenty characters on purpose: the re-pull line must cut it to the first 12, "fedcba987654".
  Result<std::string, std::string> pull_out = std::string("fedcba9876543210fedc");
  ShellOutcome shell_out{"built\n", "", 0, false};
  std::vector<std::vector<std::string>> gh_calls;
  std::vector<json> payloads;
  std::vector<std::string> commands;
  int pulls = 0;

  Deps deps() {
    Deps d;
    d.gh = [this](const std::vector<std::string>& args, const fs::path&) {
      gh_calls.push_back(args);
      return gh_out;
    };
    d.origin = [this](const fs::path&) { return slug; };
    d.canonical_answer = [this](const json& p) {
      payloads.push_back(p);
      return answer;
    };
    d.pull = [this](const fs::path&) {
      ++pulls;
      return pull_out;
    };
    // Fixed time for the receipts. The leases do not read this clock, so their expiry times follow
    // real time.
    d.clock = [] { return *time_text::parse_rfc3339("2027-03-10T12:00:00Z"); };
    return d;
  }
  ShellRunner shell() {
    return [this](const std::string& c, const fs::path&) {
      commands.push_back(c);
      return shell_out;
    };
  }
  // PR 5 is the number in the default URL and in the expected "#5" messages.
  SyncOutcome run(const fs::path& root, std::uint64_t pr = 5) { return run_sync_with_shell(deps(), root, pr, shell()); }
};

// The receipt file holds one JSON object per line. A line that does not parse throws and so fails
// the test.
std::vector<json> receipts(const fs::path& root) {
  std::vector<json> out;
  std::istringstream in(testing::read_file(root / ".jiv" / "post-merge-sync-receipt.jsonl"));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

bool synced(const fs::path& root) { return fs::exists(synced_marker(root, kSha)); }

// Each row fails at a later check than the row before it or in another way at the same one. Exit 1
// belongs only to a gh call that failed; a missing gh, an unmerged PR or a foreign repository
// exits 0.
TEST(SyncRun, runs_that_are_turned_away_before_the_lease_give_their_line_stream_and_exit) {
  json open = merged_view();
  open["state"] = "OPEN";
  json stateless = merged_view();
  // Without a state the message prints an empty value, "(state=)".
  stateless.erase("state");
  json other_repo = merged_view();
  other_repo["url"] = "https://github.com/someone/else/pull/5";
  json no_commit = merged_view();
  // A null mergeCommit is not an object, so no commit id is found and the run ends before any
  // marker is looked up.
  no_commit["mergeCommit"] = nullptr;
  struct Case {
    std::string name, command;
    std::optional<std::string> slug;
    Result<std::string, GhErr> gh;
    std::vector<std::string> out, err;
    std::int32_t exit;
  } cases[] = {
      {"blank", "   ", "owner/repo", open.dump(), {"post-merge sync: not configured"}, {}, 0},
      {"no-origin", "make", std::nullopt, open.dump(), {}, {"post-merge sync: canonical @ has no resolvable origin; skipping"}, 0},
      {"no-gh", "make", "owner/repo", tl::unexpected(GhErr{GhErr::Kind::unavailable, ""}), {},
       {"post-merge sync: gh not found on PATH; skipping"}, 0},
      {"gh-failed", "make", "owner/repo", tl::unexpected(GhErr{GhErr::Kind::failed, "exit 1: boom"}), {},
       {"post-merge sync: gh pr view #5 failed: exit 1: boom"}, 1},
      {"open", "make", "owner/repo", open.dump(), {"post-merge sync: PR #5 not merged (state=OPEN); skipping"}, {}, 0},
      {"stateless", "make", "owner/repo", stateless.dump(), {"post-merge sync: PR #5 not merged (state=); skipping"}, {}, 0},
      {"other-repo", "make", "owner/repo", other_repo.dump(), {},
       {"post-merge sync: PR repo someone/else != canonical origin owner/repo; refusing to sync the wrong repo"}, 0},
      {"no-commit", "make", "owner/repo", no_commit.dump(), {"post-merge sync: PR #5 has no merge commit yet; skipping"}, {}, 0},
  };
  for (auto& c : cases) {
    fs::path root = checkout(c.name, "sync_command = \"" + c.command + "\"\n");
    World w;
    w.slug = c.slug;
    w.gh_out = c.gh;
    auto o = w.run(root);
    // '@' in the table stands for the checkout path, which is known only once the directory has
    // been made.
    for (auto& l : c.err)
      if (auto at = l.find('@'); at != std::string::npos) l.replace(at, 1, root.string());
    EXPECT_EQ(o.stdout_lines, c.out) << c.name;
    EXPECT_EQ(o.stderr_lines, c.err) << c.name;
    EXPECT_EQ(o.exit, c.exit) << c.name;
    EXPECT_TRUE(w.commands.empty()) << c.name;
    EXPECT_FALSE(synced(root)) << c.name;
    // A blank command is noticed before gh is called, so an unconfigured checkout costs no
    // request.
    if (c.name == "blank") {
      EXPECT_TRUE(w.gh_calls.empty());
    }
  }
  // Kept out of the table because the end of the message is the JSON parser's own text; only the
  // part before it is compared.
  World garbage;
  garbage.gh_out = std::string("not json");
  auto o = garbage.run(checkout("garbage", "sync_command = \"make\"\n"));
  ASSERT_EQ(o.stderr_lines.size(), 1u);
  EXPECT_TRUE(o.stderr_lines[0].starts_with("post-merge sync: gh pr view #5 failed: non-JSON gh output: "));
  EXPECT_EQ(o.exit, 1);
  // The field list must name all that the run reads from the answer: state, mergeCommit, files and
  // url.
  EXPECT_EQ(garbage.gh_calls.at(0),
            (std::vector<std::string>{"pr", "view", "5", "--repo", "owner/repo", "--json", "state,mergeCommit,files,url"}));
}

TEST(SyncRun, a_success_drops_update_legs_runs_the_rest_once_stamps_the_marker_and_writes_a_receipt) {
  fs::path root = checkout("ok", "sync_command = \"git pull && cargo install --path . && jiv update\"\n");
  World w;
  // Only the URL changes, and the run must still get past the repository comparison.
  w.gh_out = [] {
    json v = merged_view();
    v["url"] = "https://github.com/OWNER/Repo/pull/5";  // another letter case is the same repository
    return v.dump();
  }();
  auto o = w.run(root);
  EXPECT_EQ(o.exit, 0);
  // Three legs go in: "git pull" is kept, "cargo install --path ." and "jiv update" are dropped,
  // and the shell is called once with what remains.
  EXPECT_EQ(w.commands, std::vector<std::string>{"git pull"});
  const std::string tail =
      "' from sync_command: a post-merge sync never starts a binary update or compile (the tarball for the new rev "
      "is not published yet)";
  // The order matters too: "running" is printed before the command is split, so it precedes the
  // lines about dropped legs.
  EXPECT_EQ(o.stdout_lines, (std::vector<std::string>{"post-merge sync: running in " + root.string() + " for 0123456789ab",
                                                      "post-merge sync: dropped 'cargo install --path ." + tail,
                                                      "post-merge sync: dropped 'jiv update" + tail,
                                                      "post-merge sync: synced 0123456789ab"}));
  // front() is evaluated only when the check fails, and then the vector has at least one element.
  EXPECT_TRUE(o.stderr_lines.empty()) << o.stderr_lines.front();
  EXPECT_TRUE(synced(root));
  ASSERT_EQ(w.payloads.size(), 1u);
  // Compares the whole payload, so an extra key would fail as well. The literal 5 equals the
  // unsigned number stored by the run because the JSON library compares integers by value.
  EXPECT_EQ(w.payloads[0], (json{{"canonical", root.string()}, {"files", {"src/a.cc"}}, {"pr", 5}, {"sha", kSha}}));
  EXPECT_FALSE(w.payloads[0].contains("fetch"));
  auto r = receipts(root);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["exit"], 0);
  EXPECT_EQ(r[0]["re_pulled"], 0);
  EXPECT_EQ(w.pulls, 0) << "no pending markers, no re-pull";
  // The leases are gone: the next run takes the lease and answers from the marker.
  EXPECT_EQ(claims::status("post-merge-sync", root).first, claims::ClaimState::Free);
  // The lane is asked for without a root because the run takes it that way; the sync lease above
  // is asked for with one.
  EXPECT_EQ(claims::status("test:priority", std::nullopt).first, claims::ClaimState::Free);
  auto again = w.run(root);
  EXPECT_EQ(again.stdout_lines, std::vector<std::string>{"post-merge sync: already synced 0123456789ab"});
  // commands still holds the entry of the first run, so a size of 1 shows that the second run did
  // not reach the shell.
  EXPECT_EQ(w.commands.size(), 1u);
}

// All rows end with exit 0 and a stamped marker, and runs tells whether the shell was used. An
// empty out means that the output of that row is not compared.
TEST(SyncRun, the_buildable_check_and_a_command_of_only_update_legs_mark_the_merge_without_running) {
  struct Case {
    std::string name, cfg;
    json files;
    std::vector<std::string> out;
    std::size_t runs;
  } cases[] = {
      {"unmatched", "sync_command = \"make\"\nsync_paths = [\"src/*\", \"*.toml\"]\n", json::array(),
       {"post-merge sync: skipped - no buildable change (0 files, none matched ['src/*', '*.toml']); marked 0123456789ab"},
       0},
      {"unmatched-two", "sync_command = \"make\"\nsync_paths = [\"lib/*\"]\n",
       json::array({json{{"path", "docs/x.md"}}, json{{"path", 3}}, json{{"path", "README"}}}),
       {"post-merge sync: skipped - no buildable change (2 files, none matched ['lib/*']); marked 0123456789ab"}, 0},
      {"no-paths-no-files", "sync_command = \"make\"\n", json::array(), {}, 1},
      {"matched", "sync_command = \"make\"\nsync_paths = [\"docs/*\"]\n", json::array({json{{"path", "docs/x.md"}}}), {}, 1},
      {"only-updates", "sync_command = \"jiv doctor update\"\n", json::array(),
       {"post-merge sync: running in @ for 0123456789ab",
        "post-merge sync: dropped 'jiv doctor update' from sync_command: a post-merge sync never starts a binary update "
        "or compile (the tarball for the new rev is not published yet)",
        "post-merge sync: sync_command held only update/compile legs; nothing to run; marked 0123456789ab"},
       0},
  };
  // In "unmatched-two" three entries go in, but the one whose path is the number 3 is ignored,
  // hence "2 files". In "no-paths-no-files" an empty list still runs the command, because without
  // sync_paths nothing is filtered.
  for (auto& c : cases) {
    fs::path root = checkout(c.name, c.cfg);
    World w;
    w.gh_out = merged_view(c.files).dump();
    auto o = w.run(root);
    EXPECT_EQ(o.exit, 0) << c.name;
    EXPECT_EQ(w.commands.size(), c.runs) << c.name;
    EXPECT_TRUE(synced(root)) << c.name;
    for (auto& l : c.out)
      if (auto at = l.find('@'); at != std::string::npos) l.replace(at, 1, root.string());
    if (!c.out.empty()) {
      EXPECT_EQ(o.stdout_lines, c.out) << c.name;
    }
  }
  // The row with only update legs takes the lane and then leaves early, so this also covers the
  // release on that path.
  EXPECT_EQ(claims::status("test:priority", std::nullopt).first, claims::ClaimState::Free);
}

// "cargo installx" is kept since an 'x' and not a space follows the word, and "Jiv update" since
// case counts. "cargo install  y" keeps its inner double space because only the ends of a leg are
// trimmed.
TEST(SplitLegs, only_the_exact_update_and_compile_legs_are_dropped) {
  struct Case {
    std::string command;
    std::vector<std::string> kept, dropped;
  } cases[] = {
      {"a && b", {"a", "b"}, {}},
      {"cargo installx && cargo install && cargo install  y", {"cargo installx"}, {"cargo install", "cargo install  y"}},
      {"Jiv update&&jiv updater&&jiv update --now", {"Jiv update", "jiv updater"}, {"jiv update --now"}},
      {"make &&  && make", {"make", "", "make"}, {}},
      {"jiv doctor update", {}, {"jiv doctor update"}},
  };
  for (const auto& c : cases) {
    auto legs = split_legs(c.command);
    EXPECT_EQ(legs.kept, c.kept) << c.command;
    EXPECT_EQ(legs.dropped, c.dropped) << c.command;
  }
}

TEST(SyncRun, a_refusal_of_the_canonical_check_or_a_failing_command_withholds_the_marker) {
  fs::path refused = checkout("refused", "sync_command = \"make\"\n");
  World r;
  // The refusal has two lines of text but must come through unchanged as a single entry of
  // stderr_lines.
  r.answer = json{{"refusal", "post-merge sync: canonical checkout is dirty - the pull would refuse:\n  checkout: x"}};
  auto o = r.run(refused);
  EXPECT_EQ(o.exit, 1);
  EXPECT_EQ(o.stderr_lines, std::vector<std::string>{r.answer["refusal"].get<std::string>()});
  EXPECT_TRUE(r.commands.empty());
  EXPECT_FALSE(synced(refused));
  // A refusal happens while the lease is held, so this shows that the early return still frees it.
  EXPECT_EQ(claims::status("post-merge-sync", refused).first, claims::ClaimState::Free);

  fs::path failing = checkout("failing", "sync_command = \"make && jiv update\"\n");
  World f;
  // The fields are stdout, stderr, exit code and the timeout flag, in that order.
  f.shell_out = ShellOutcome{"compiling\n", "error: no rule\n", 3, false};
  auto fo = f.run(failing);
  EXPECT_EQ(fo.exit, 3);
  // Only "make" was run, yet the report shows the command as configured, with the dropped "jiv
  // update" leg.
  EXPECT_EQ(fo.stderr_lines, (std::vector<std::string>{"post-merge sync: failed (exit 3); marker withheld, will retry",
                                                      "  command: make && jiv update", "  stderr: error: no rule\n",
                                                      "  stdout: compiling\n"}));
  EXPECT_FALSE(synced(failing));
  auto rec = receipts(failing);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["exit"], 3);
  EXPECT_EQ(rec[0]["timed_out"], false);

  fs::path slow = checkout("slow", "sync_command = \"make\"\n");
  World s;
  // The stderr text is only blanks and stdout is empty, so neither gets a line in the report. The
  // timeout adds its own line ahead of the usual failure line.
  s.shell_out = ShellOutcome{"", "  \n", 124, true};
  auto so = s.run(slow);
  EXPECT_EQ(so.exit, 124);
  EXPECT_EQ(so.stderr_lines, (std::vector<std::string>{
                                 "post-merge sync: sync_command timed out after 600s; marker withheld, will retry",
                                 "post-merge sync: failed (exit 124); marker withheld, will retry", "  command: make"}));
  EXPECT_EQ(receipts(slow).at(0)["timed_out"], true);
}

// Both rounds succeed at the command itself, so exit is 0 and the marker for kSha is stamped
// whatever the pull does.
TEST(SyncRun, a_success_re_pulls_for_pending_markers_and_a_failed_pull_keeps_them) {
  for (bool pull_ok : {true, false}) {
    fs::path root = checkout(pull_ok ? "drain" : "drain-fails", "sync_command = \"make\"\n");
    std::vector<std::string> lines;
    write_pending(root, kOld, lines);
    write_pending(root, kOld2, lines);
    World w;
    if (!pull_ok) w.pull_out = tl::unexpected(std::string("not a fast-forward"));
    auto o = w.run(root);
    EXPECT_EQ(o.exit, 0);
    // Two pending markers lead to one pull, not one for each.
    EXPECT_EQ(w.pulls, 1);
    if (pull_ok) {
      EXPECT_EQ(o.stdout_lines.back(), "post-merge sync: re-pulled 2 pending merge(s), head fedcba987654");
      EXPECT_TRUE(drain_pending(root).empty());
      EXPECT_EQ(receipts(root).at(0)["re_pulled"], 2);
    } else {
      EXPECT_EQ(o.stderr_lines, std::vector<std::string>{"post-merge sync: re-pull failed (not a fast-forward); 2 "
                                                         "pending marker(s) kept, next sweep retries"});
      // The run has listed these names once already; finding both again shows that listing does
      // not remove them.
      EXPECT_EQ(drain_pending(root).size(), 2u);
      EXPECT_EQ(receipts(root).at(0)["re_pulled"], 0);
    }
    EXPECT_TRUE(synced(root));
    // The pull brings the code of kOld in, but the command was not run on its behalf, so a later
    // run for kOld is not answered with "already synced".
    EXPECT_FALSE(fs::exists(synced_marker(root, kOld))) << "a drain stamps no markers";
  }
}

TEST(SyncRun, a_held_lease_turns_the_run_away_with_a_pending_marker_and_a_held_lane_only_warns) {
  fs::path root = checkout("held", "sync_command = \"make\"\n");
  claims::AcquireOpts opts;
  opts.ttl_ms = 60'000;
  // The lease must be tied to the same checkout, or the run under test would not meet it.
  opts.root = root;
  ASSERT_TRUE(claims::acquire("post-merge-sync", "sync-canonical:9:1:2", opts).acquired());
  World w;
  auto o = w.run(root);
  ASSERT_EQ(o.stdout_lines.size(), 1u);
  // The expiry comes from real time, so only its start "20" and its closing "Z" are checked.
  EXPECT_TRUE(o.stdout_lines[0].starts_with("post-merge sync: in progress elsewhere for 0123456789ab (held by "
                                            "sync-canonical:9:1:2, expires 20"))
      << o.stdout_lines[0];
  EXPECT_TRUE(o.stdout_lines[0].ends_with("Z); marked pending; skipping"));
  EXPECT_EQ(drain_pending(root), std::vector<std::string>{kSha});
  EXPECT_TRUE(w.commands.empty());
  // Without this release the second run below would be turned away in the same manner as the
  // first.
  ASSERT_TRUE(claims::release("post-merge-sync", "sync-canonical:9:1:2", root, std::nullopt));

  claims::AcquireOpts lane;
  lane.ttl_ms = 60'000;
  ASSERT_TRUE(claims::acquire("test:priority", "worktree:/elsewhere", lane).acquired());
  auto with_lane_held = w.run(root);
  EXPECT_EQ(with_lane_held.exit, 0);
  EXPECT_EQ(with_lane_held.stderr_lines,
            std::vector<std::string>{"post-merge install: test:priority held by worktree:/elsewhere; building without priority"});
  EXPECT_EQ(w.commands.size(), 1u);
  // The run did not get the lane, so its release step must leave the other holder's claim as it
  // was.
  EXPECT_EQ(claims::status("test:priority", std::nullopt).second->holder, "worktree:/elsewhere");
  // The one pending merge is this same commit, recorded when the first run was turned away; the
  // second run clears it after its own sync.
  EXPECT_EQ(with_lane_held.stdout_lines.back(), "post-merge sync: re-pulled 1 pending merge(s), head fedcba987654");
}

// The latches fix the order: the first run sits in its shell, holding the lease, until the second
// has been turned away. The pending marker of the second is thus on disk before the first lists
// the pending directory, which makes the count of 1 certain.
TEST(SyncRun, two_runs_of_one_merge_at_once_run_the_command_once_and_the_second_is_drained_by_the_first) {
  fs::path root = checkout("race", "sync_command = \"make\"\n");
  std::latch first_running(1), second_done(1);
  World first, second;
  // Runs on the thread and captures by reference; the join further down keeps the World and the
  // latches alive long enough.
  ShellRunner held = [&](const std::string& c, const fs::path&) {
    first.commands.push_back(c);
    first_running.count_down();
    second_done.wait();
    return first.shell_out;
  };
  SyncOutcome a;
  std::thread t([&] { a = run_sync_with_shell(first.deps(), root, 5, held); });
  // Returns only once the first run has reached its shell, which lies behind the lease, so the
  // second cannot win it.
  first_running.wait();
  SyncOutcome b = second.run(root);
  second_done.count_down();
  // a is written by the thread, so it may be read only after this join.
  t.join();
  EXPECT_EQ(first.commands.size(), 1u);
  EXPECT_TRUE(second.commands.empty());
  ASSERT_EQ(b.stdout_lines.size(), 1u);
  // The rest of the holder name is a process id and a nanos() value, which differ from run to run.
  EXPECT_TRUE(b.stdout_lines[0].starts_with("post-merge sync: in progress elsewhere for 0123456789ab (held by "
                                            "sync-canonical:5:"))
      << b.stdout_lines[0];
  EXPECT_EQ(a.exit, 0);
  EXPECT_EQ(a.stdout_lines.back(), "post-merge sync: re-pulled 1 pending merge(s), head fedcba987654");
  EXPECT_TRUE(drain_pending(root).empty());
  EXPECT_TRUE(synced(root));
}

}  // namespace run_tests
}  // namespace jiv::sync_canonical
