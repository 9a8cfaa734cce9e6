#include "session/finalize/node_stamp.h"

#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "journal/event_store/journal_text.h"
#include "session/lifecycle/manifest_fields.h"

namespace jiv::finalize::stamps {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// The jiv stand-in answers in place of the front end and the backlog verbs.
struct FakeJiv {
  // The two exit variables start without a value; a test that wants a failure sets one later in an
  // EnvScope of its own.
  jiv::testing::EnvScope env{{{"JIV_BIN", jiv::testing::fake_bin("jiv").string()},
                              {"JIV_FAKE_DIR", (tree() / "fake").string()},
                              {"FAKE_JIV_EXIT", std::nullopt},
                              {"FAKE_JIV_BACKLOG_EXIT", std::nullopt}}};
  // Reads the log afresh on each call and keeps its order, so an index into the result is the
  // position of that call since the test began.
  std::vector<nlohmann::json> argvs() const {
    std::vector<nlohmann::json> out;
    std::istringstream log(jiv::testing::read_file(tree() / "fake" / "calls.jsonl"));
    for (std::string line; std::getline(log, line);) out.push_back(nlohmann::json::parse(line)["argv"]);
    return out;
  }
  // Sets the answer to the pull request lookup; until this is called the lookup finds no pull
  // request.
  void pr(const std::string& answer) const { write_file(tree() / "fake" / "answers" / "pr-info", answer); }
};

// Trailing newlines are cut from the output, so the result of `rev-parse HEAD` can be used
// directly as a hash in a manifest or a range.
std::string git(const fs::path& dir, std::vector<std::string> args,
                std::map<std::string, std::optional<std::string>> env = {}) {
  std::vector<std::string> argv{"/usr/bin/git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // std::map::insert leaves existing keys alone, so an identity given by the caller wins over
  // these defaults. Setting them here keeps commits independent of the machine's git
  // configuration.
  env.insert({{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"}, {"GIT_COMMITTER_NAME", "t"},
              {"GIT_COMMITTER_EMAIL", "t@t"}});
  jiv::testing::RunOptions opts;
  opts.env = env;
  auto r = jiv::testing::run(argv, opts);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// 2026-03-01T10:00:00+02:00.
constexpr std::int64_t kStart = 1772352000;

// A commit that changes a file: the listing over the whole tree skips empty ones.
std::string commit_at(const fs::path& repo, std::int64_t when, const std::string& msg) {
  // The message is both file name and content, so use a message once per repository: a repeat
  // would change nothing and leave git without a commit to make.
  write_file(repo / (msg + ".txt"), msg);
  git(repo, {"add", "-A"});
  // Only the author date is set, as that is the one the gate reads; the committer date stays at
  // the real time of the run. For kStart + 5 the value is "@1772352005 +0000".
  git(repo, {"commit", "-q", "-m", msg}, {{"GIT_AUTHOR_DATE", "@" + std::to_string(when) + " +0000"}});
  return git(repo, {"rev-parse", "HEAD"});
}

// Gives a repository on `main` with a single commit authored 1000 seconds before the session, and
// stores its hash in `head`, which must not be null.
fs::path repo_at_initial_head(std::string* head) {
  fs::path repo = tree() / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  *head = commit_at(repo, kStart - 1000, "before the session");
  return repo;
}

// A manifest that passes G2, and G4 as soon as a fitting commit exists. `created_at` is the same
// instant as `kStart` but written with an offset, so the tests also cover its conversion to UTC.
// `plan_path` stays unset, and a test that wants the plan guard adds it.
ManifestFields shipping_manifest(const std::string& head) {
  ManifestFields m;
  m.graph_node_id = "N-7";
  m.harness_session_id = "h-1";
  m.initial_head = head;
  m.created_at = "2026-03-01T10:00:00+02:00";
  return m;
}

// GoogleTest permits one stderr capture at a time, so calls to this must not be nested.
std::string captured(const std::function<void()>& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

// Starts from a complete manifest and takes away one thing at a time, then adds commits until the
// last gate opens.
TEST(ShipGates, each_gate_names_what_is_missing_in_the_order_they_are_checked) {
  std::string head;
  fs::path repo = repo_at_initial_head(&head);
  ManifestFields m = shipping_manifest(head);
  EXPECT_EQ(ship_gates(repo, m, "DoneDelivery"), (GateFailure{"G1", "DoneDelivery is not a ship terminal"}));
  // Differs from an accepted reason only in its first letter, which shows that case matters.
  EXPECT_EQ(ship_gates(repo, m, "donePRGreen"), (GateFailure{"G1", "donePRGreen is not a ship terminal"}));
  ManifestFields no_harness = m;
  no_harness.harness_session_id.reset();
  // With the initial head missing too, both G2 and G4 would fail; the expected G2 pins the order.
  no_harness.initial_head.reset();
  EXPECT_EQ(ship_gates(repo, no_harness, "DonePRGreen"), (GateFailure{"G2", "manifest carries no harness_session_id"}));
  ManifestFields old = m;
  old.initial_head.reset();
  EXPECT_EQ(ship_gates(repo, old, "DoneAwaitingMerge"),
            (GateFailure{"G4", "manifest predates initial_head/created_at"}));
  ManifestFields garbled = m;
  garbled.created_at = "yesterday";
  EXPECT_EQ(ship_gates(repo, garbled, "DoneUnreviewed"), (GateFailure{"G4", "unparseable created_at yesterday"}));
  const GateFailure no_commit{"G4", "no non-merge commit in " + head + "..HEAD authored at/after " + *m.created_at};
  // HEAD is still the initial head here, so the range is empty.
  EXPECT_EQ(ship_gates(repo, m, "DonePRGreen"), no_commit);

  // A rebased old commit and a merge do not count; a commit at the start second does.
  commit_at(repo, kStart - 1, "rebased from before");
  git(repo, {"checkout", "-q", "-b", "side"});
  // Its author time, 1772352050, is late enough and it is no merge; it is refused only because it
  // is reached through the merge's second parent.
  commit_at(repo, kStart + 50, "on the side");
  git(repo, {"checkout", "-q", "main"});
  // `--no-ff` is essential: `main` has not moved since `side` branched off, so a fast-forward
  // would put the side commit on the first-parent line and open the gate. The merge itself is
  // dated 100 seconds after the start, which leaves `--no-merges` as the reason it is not counted.
  git(repo, {"merge", "-q", "--no-ff", "-m", "merge side", "side"}, {{"GIT_AUTHOR_DATE", "@1772352100 +0000"}});
  EXPECT_EQ(ship_gates(repo, m, "DonePRGreen"), no_commit);
  commit_at(repo, kStart, "in the session");
  EXPECT_EQ(ship_gates(repo, m, "DoneAwaitingReview"), std::nullopt);

  ManifestFields unknown_head = m;
  // No object has this hash, so git can list no commits and the gate stays closed instead of
  // letting the session through.
  unknown_head.initial_head = "0000000000000000000000000000000000000001";
  EXPECT_EQ(ship_gates(repo, unknown_head, "DonePRGreen")->gate, "G4");
}

TEST(StampNodeDo, a_shipped_session_is_recorded_on_its_node_and_any_other_is_skipped_with_its_gate) {
  FakeJiv jiv;
  std::string head;
  fs::path repo = repo_at_initial_head(&head);
  // Five seconds after the start, which satisfies G4 for the whole test; from here only the reason
  // and the node decide.
  commit_at(repo, kStart + 5, "work");
  ManifestFields m = shipping_manifest(head);
  m.plan_path = "plans/p.md";

  ManifestFields nodeless = m;
  nodeless.graph_node_id.reset();
  EXPECT_EQ(captured([&] { stamp_node_do(repo, nodeless, "DonePRGreen"); }), "");
  EXPECT_EQ(captured([&] { stamp_node_do(repo, m, "DoneDelivery"); }),
            "finalize: do stamp skipped for node N-7 (G1: DoneDelivery is not a ship terminal)\n");
  // Neither a missing node nor a failed gate may start `jiv` at all.
  EXPECT_TRUE(jiv.argvs().empty());

  EXPECT_EQ(captured([&] { stamp_node_do(repo, m, "DonePRGreen"); }), "\n");
  auto calls = jiv.argvs();
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> argv = calls[0];
  // Eight arguments up to the session id, two for the plan guard, and four for the start and end
  // times.
  ASSERT_EQ(argv.size(), 14u);
  // The last argument is the current time, so it is left out of the comparison and checked only
  // for its shape below.
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end() - 1),
            (std::vector<std::string>{"backlog", "session", "add", "N-7", "--phase", "execute", "--require-session",
                                      "h-1", "--guard-plan", "plans/p.md", "--started-at",
                                      "2026-03-01T10:00:00+02:00", "--ended-at"}));
  EXPECT_TRUE(std::regex_match(argv.back(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << argv.back();

  jiv::testing::EnvScope failing("FAKE_JIV_BACKLOG_EXIT", "3");
  EXPECT_EQ(captured([&] { stamp_node_do(repo, m, "DonePRGreen"); }),
            "finalize: do stamp failed for node N-7 (non-fatal)\n");
}

TEST(StampNodePr, the_branchs_pr_is_stamped_with_its_trimmed_url_and_its_absence_or_a_failure_is_said) {
  FakeJiv jiv;
  const fs::path dir = tree() / "checkout";
  fs::create_directories(dir);
  EXPECT_EQ(captured([&] { stamp_node_pr(dir, std::nullopt); }), "");
  EXPECT_TRUE(jiv.argvs().empty());
  EXPECT_EQ(captured([&] { stamp_node_pr(dir, "N-7"); }),
            "finalize: no open PR found for branch; skipped pr_number stamp for node N-7\n");

  // The blanks around the URL are deliberate: the update below must carry it without them.
  jiv.pr(R"({"number":42,"url":"  https://h/o/r/pull/42  "})");
  EXPECT_EQ(captured([&] { stamp_node_pr(dir, "N-7"); }), "\nfinalize: stamped pr_number 42 on node N-7\n");
  auto calls = jiv.argvs();
  // One lookup from the call that found nothing, then a lookup and an update from the second, so
  // the update is at index 2.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], nlohmann::json({"backlog", "update", "N-7", "--pr-number", "42", "--pr-url",
                                      "https://h/o/r/pull/42"}));

  jiv::testing::EnvScope failing("FAKE_JIV_BACKLOG_EXIT", "1");
  EXPECT_EQ(captured([&] { stamp_node_pr(dir, "N-7"); }), "finalize: pr_number stamp failed for node N-7 (non-fatal)\n");
}

TEST(StampAndGraduate, a_session_stamps_its_plan_then_graduates_it_to_done_with_both_events_journaled) {
  FakeJiv jiv;
  const fs::path dir = tree() / "checkout";
  // The claim on N-7 is where the `node_id` of both journaled events comes from.
  write_file(dir / "plans" / "p.md", "---\nstatus: active\nclaims: [N-7]\n---\n# P\n");
  const fs::path journal = tree() / "events.jsonl";
  int validations = 0;
  PlanValidator validate = [&](const fs::path&, const fs::path& plan) {
    ++validations;
    EXPECT_EQ(plan, dir / "plans" / "p.md");
    return Result<bounded_cmd::Output, bounded_cmd::Error>(bounded_cmd::Output{});
  };
  std::optional<std::string> failed;
  std::string err = captured(
      [&] { failed = stamp_and_graduate(dir, "plans/p.md", "s-1", 1, true, "https://h/o/r/pull/9", journal, validate); });
  EXPECT_EQ(failed, std::nullopt) << err;
  // Failures of the stamp and of the graduation both begin with this text, so its absence rules
  // out either.
  EXPECT_EQ(err.find("finalize: plan"), std::string::npos) << err;
  EXPECT_EQ(validations, 1);
  const std::string plan = jiv::testing::read_file(dir / "plans" / "p.md");
  EXPECT_NE(plan.find("status: done\n"), std::string::npos) << plan;
  EXPECT_NE(plan.find("urls: [https://h/o/r/pull/9]\n"), std::string::npos) << plan;
  EXPECT_NE(plan.find("session_ids: [s-1]\n"), std::string::npos) << plan;
  EXPECT_NE(plan.find("done_at: "), std::string::npos) << plan;
  std::vector<std::string> outcomes;
  // Only the two named event types are read back, and comparing them as a list also checks that
  // the stamp came before the graduation.
  std::istringstream lines(event_store::journal_text(journal, {"plan_stamped", "plan_graduated"}));
  for (std::string line; std::getline(lines, line);) {
    auto e = nlohmann::json::parse(line);
    outcomes.push_back(e["type"].get<std::string>() + ":" + e["data"]["outcome"].get<std::string>());
    EXPECT_EQ(e["data"]["node_id"], "N-7");
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"plan_stamped:stamped", "plan_graduated:graduated"}));
  EXPECT_TRUE(jiv.argvs().empty()) << "an override needs no PR lookup";
}

// Covers two ways for the stamp to fail, a missing plan and an expected count of zero. Both return
// "stamp" though graduation was asked for.
TEST(StampAndGraduate, a_plan_that_cannot_be_stamped_fails_the_stamp_step_and_goes_no_further) {
  FakeJiv jiv;
  const fs::path dir = tree() / "checkout";
  fs::create_directories(dir);
  int validations = 0;
  PlanValidator validate = [&](const fs::path&, const fs::path&) {
    ++validations;
    return Result<bounded_cmd::Output, bounded_cmd::Error>(bounded_cmd::Output{});
  };
  std::optional<std::string> failed;
  std::string err =
      captured([&] { failed = stamp_and_graduate(dir, "plans/none.md", "s-1", 2, true, std::nullopt, {}, validate); });
  EXPECT_EQ(failed, "stamp");
  EXPECT_NE(err.find("finalize: plan stamp exit 1: error: "), std::string::npos) << err;
  // The early return comes before validation, so the validator must not have run; nor may the
  // failed stamp create the plan file.
  EXPECT_EQ(validations, 0);
  EXPECT_FALSE(fs::exists(dir / "plans" / "none.md"));
  // Without an override the branch's PR URL is looked up for the stamp.
  ASSERT_EQ(jiv.argvs().size(), 1u);
  EXPECT_EQ(jiv.argvs()[0], nlohmann::json({"do", "pr", "info"}));

  // A usage error of the count is the stamp's code 2.
  write_file(dir / "plans" / "p.md", "---\nstatus: active\n---\n");
  err = captured([&] { failed = stamp_and_graduate(dir, "plans/p.md", "s-1", 0, true, "u", {}, validate); });
  EXPECT_EQ(failed, "stamp");
  EXPECT_TRUE(err.ends_with("finalize: plan stamp exit 2: error: --expected-url-count must be >= 1 (got 0)\n")) << err;
  // The count is refused before anything is written, so the plan must be unchanged to the byte.
  EXPECT_EQ(jiv::testing::read_file(dir / "plans" / "p.md"), "---\nstatus: active\n---\n");
}

TEST(ExpectedUrlCount, the_projects_entries_of_the_front_matter_are_counted) {
  const fs::path dir = tree();
  struct Case {
    const char* name;
    const char* text;
    bool cross;
    std::optional<std::uint64_t> count;
  };
  // In "three" the entry depth is 2: a, b and c count, while the deeper `url` lines, the blank
  // line and the note do not. "status: active" then closes the block, so "late" is not a fourth
  // entry. The other cases cover line endings, a block outside the front matter, entries without
  // indentation and a block without entries.
  const Case cases[] = {
      {"three", "---\ntitle: x\nprojects:\n  - name: a\n    url: u\n\n  # a note\n  - name: b\n    url: u\n  - name: c\n"
                "    url: u\nstatus: active\n  - name: late\n---\n",
       true, 3},
      {"crlf", "---\r\nprojects:\r\n  - a\r\n  - b\r\n---\r\n", true, 2},
      {"not-cross", "---\nprojects:\n  - a\n---\n", false, std::nullopt},
      {"after-close", "---\ntitle: x\n---\nprojects:\n  - a\n", true, std::nullopt},
      {"unindented", "---\nprojects:\n- name: a\n- name: b\n---\n", true, std::nullopt},
      {"before-open", "projects:\n  - a\n---\ntitle: x\n---\n", true, std::nullopt},
      {"empty-block", "---\nprojects:\n---\n", true, std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(dir / "plans" / (std::string(c.name) + ".md"), c.text);
    EXPECT_EQ(derive_expected_url_count(dir, "plans/" + std::string(c.name) + ".md", c.cross), c.count) << c.name;
  }
  // An unreadable plan gives none, the same answer as a plan that lists no projects.
  EXPECT_EQ(derive_expected_url_count(dir, "plans/missing.md", true), std::nullopt);
}

}  // namespace
}  // namespace jiv::finalize::stamps
