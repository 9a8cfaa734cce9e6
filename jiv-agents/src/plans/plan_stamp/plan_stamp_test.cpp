/*
 * Checks stamping, graduation and the field readers against real plan files and journals in a test
 * directory. The helpers write a plan from frontmatter and body, read its fields back and reduce
 * journal lines to the parts that don't vary between runs. The tests run a command, then compare
 * the exit code, the plan on disk and the journaled events, with tables of cases for the status,
 * count and list rules. Cases in a table get their own plan file, and the graduation table its own
 * journal too, so one case can't affect the next.
 */
#include "plans/plan_stamp/plan_stamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "base/testkit/test_env.h"
#include "journal/event_store/journal_text.h"
#include "plans/plan_doc/codec.h"
#include "plans/plan_doc/lock.h"

namespace jiv::plan_doc::stamp {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// `frontmatter` must be empty or end with a line break, because the closing `---` is added
// straight after it.
fs::path stamp_plan(const std::string& name, const std::string& frontmatter, const std::string& body = "# Plan\n") {
  const fs::path p = tree() / "plans" / name;
  write_file(p, "---\n" + frontmatter + "---\n" + body);
  return p;
}

// Uses EXPECT rather than ASSERT, since a fatal GoogleTest assertion can't be used in a function
// that returns a value. After a failed read the caller gets empty fields, in which a lookup finds
// nothing.
codec::Fields fields_of(const fs::path& p) {
  auto r = codec::read_plan_file(p);
  EXPECT_TRUE(r) << p;
  return r ? r->fields : codec::Fields{};
}

// The journaled events of `journal`, each as {type, data}.
std::vector<Json> stamp_events(const fs::path& journal) {
  std::vector<Json> out;
  std::istringstream in(event_store::journal_text(journal, {"plan_stamped", "plan_graduated"}));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    Json e = Json::parse(line);
    // Leaves out `ts`, which differs from run to run.
    out.push_back(Json{{"type", e["type"]}, {"source", e["source"]}, {"data", e["data"]}});
  }
  return out;
}

// A missing status gives an empty string, so the graduation table can check a plan that never had
// one.
std::string status_text(const codec::Fields& f) {
  const codec::Value* v = f.find("status");
  return v ? std::get<codec::Scalar>(*v).text : "";
}

// Keeps the order in which the object iterates, so a test can pin the key order and not just the
// set of keys.
std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// GoogleTest allows one stderr capture at a time, so `f` must not start its own.
std::string captured_stderr(const std::function<void()>& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

TEST(PlanStamp, a_stamp_adds_the_session_and_urls_moves_to_review_and_journals_what_it_decided) {
  // The padded first claim checks trimming and that N-8 is ignored; u1 is there beforehand so that
  // the stamp below meets a known URL.
  const fs::path p = stamp_plan("p.md", "status: active\nclaims: [\" N-7 \", N-8]\nurls: [u1]\n", "# Body\nkept\n");
  const fs::path journal = tree() / "events.jsonl";
  // Passes u2 twice and the known u1 between them; only one u2 may be added, after u1.
  auto r = cmd_stamp(p, "s-1", {"u2", "u1", "u2"}, 3, false, journal);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output, "");
  auto f = fields_of(p);
  EXPECT_EQ(*f.find("urls"), codec::Value(codec::InlineList{{"u1", "u2"}}));
  EXPECT_EQ(*f.find("session_ids"), codec::Value(codec::InlineList{{"s-1"}}));
  EXPECT_EQ(*f.find("status"), codec::Value(codec::Scalar{"in_review"}));
  EXPECT_EQ(*f.find("expected_url_count"), codec::Value(codec::Scalar{"3"}));
  ASSERT_TRUE(f.find("shipped_at"));
  // The time itself can't be predicted, so only its length is compared, 20 characters for a UTC
  // time to the second.
  EXPECT_EQ(std::get<codec::Scalar>(*f.find("shipped_at")).text.size(), std::string("2026-01-01T00:00:00Z").size());
  EXPECT_TRUE(read_file(p).ends_with("---\n# Body\nkept\n"));

  auto events = stamp_events(journal);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "plan_stamped");
  EXPECT_EQ(events[0]["source"], "target");
  const Json& d = events[0]["data"];
  // `reason` is missing from the list because a real stamp passes none; the other optional keys
  // are present because the plan has a claim, a prior status, URLs and a count.
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"plan_path", "session_id", "outcome", "node_id", "status_from",
                                                  "status_to", "urls", "expected_url_count"}));
  EXPECT_EQ(d["plan_path"], p.string());
  EXPECT_EQ(d["outcome"], "stamped");
  EXPECT_EQ(d["node_id"], "N-7");
  EXPECT_EQ(d["status_from"], "active");
  EXPECT_EQ(d["status_to"], "in_review");
  EXPECT_EQ(d["urls"], Json({"u1", "u2"}));
  EXPECT_EQ(d["expected_url_count"], 3);

  // The same session with no new URL is a decided no-op: nothing written, the reason journaled.
  const std::string before = read_file(p);
  // An empty URL list counts as all present, so the known session alone makes this a no-op.
  EXPECT_EQ(cmd_stamp(p, "s-1", {}, std::nullopt, false, journal).code, 0);
  EXPECT_EQ(read_file(p), before);
  events = stamp_events(journal);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["data"]["outcome"], "idempotent_noop");
  EXPECT_EQ(events[1]["data"]["reason"], "stamp already contains the session and URL");
  EXPECT_EQ(events[1]["data"]["status_from"], "in_review");
  // The same no-op reached with a URL the plan already holds, this time with no journal named.
  EXPECT_EQ(cmd_stamp(p, "s-1", {"u2"}, std::nullopt, false, std::nullopt).code, 0);
  EXPECT_EQ(read_file(p), before);
}

TEST(PlanStamp, statuses_list_styles_and_kept_fields_follow_their_rules) {
  // `shipped_at` is either the exact text expected or `new` for a time set by this run. An empty
  // `count` means the plan must end up without the field.
  struct Case {
    const char* name;
    std::string frontmatter;
    std::optional<std::uint64_t> expected;
    std::string status, urls_style, shipped_at, count;
  };
  // The rows fall into four groups: which statuses survive a stamp, how the URL list is styled,
  // when `shipped_at` is replaced, and when a passed count replaces the one in the plan. Passing 2
  // leaves 4 alone but replaces 0, -3 and abc; passing nothing leaves even abc in place.
  const std::vector<Case> cases = {
      {"shipped kept", "status: shipped\n", std::nullopt, "shipped", "inline", "new", ""},
      {"done kept", "status: \"Done\"\n", std::nullopt, "Done", "inline", "new", ""},
      {"review alias kept", "status: in_review\n", std::nullopt, "in_review", "inline", "new", ""},
      {"design moves", "status: design\n", std::nullopt, "in_review", "inline", "new", ""},
      {"unset moves", "", std::nullopt, "in_review", "inline", "new", ""},
      {"block list kept", "urls:\n  - u0\n", std::nullopt, "in_review", "block", "new", ""},
      {"scalar becomes inline", "urls: u0\n", std::nullopt, "in_review", "inline", "new", ""},
      {"shipped_at kept", "shipped_at: 2020-01-01T00:00:00Z\n", std::nullopt, "in_review", "inline",
       "2020-01-01T00:00:00Z", ""},
      {"empty shipped_at replaced", "shipped_at: \"\"\n", std::nullopt, "in_review", "inline", "new", ""},
      {"positive count kept", "expected_url_count: 4\n", 2, "in_review", "inline", "new", "4"},
      {"zero count replaced", "expected_url_count: 0\n", 2, "in_review", "inline", "new", "2"},
      {"negative count replaced", "expected_url_count: -3\n", 2, "in_review", "inline", "new", "2"},
      {"letters replaced", "expected_url_count: abc\n", 2, "in_review", "inline", "new", "2"},
      {"no count given keeps letters", "expected_url_count: abc\n", std::nullopt, "in_review", "inline", "new",
       "abc"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path p = stamp_plan("c" + std::to_string(i++) + ".md", c.frontmatter);
    // None of the plans holds s-1 or u9, so each case takes the full stamping path and not the
    // no-op.
    auto r = cmd_stamp(p, "s-1", {"u9"}, c.expected, false, std::nullopt);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.output;
    auto f = fields_of(p);
    EXPECT_EQ(std::get<codec::Scalar>(*f.find("status")).text, c.status) << c.name;
    const codec::Value& urls = *f.find("urls");
    EXPECT_EQ(std::holds_alternative<codec::BlockList>(urls), c.urls_style == "block") << c.name;
    const std::string shipped = std::get<codec::Scalar>(*f.find("shipped_at")).text;
    // The old time from the `shipped_at kept` row also starts with 20 and ends with Z, so it is
    // ruled out by name.
    if (c.shipped_at == "new")
      EXPECT_TRUE(shipped.starts_with("20") && shipped.ends_with("Z") && shipped != "2020-01-01T00:00:00Z") << c.name;
    else
      EXPECT_EQ(shipped, c.shipped_at) << c.name;
    const codec::Value* count = f.find("expected_url_count");
    EXPECT_EQ(count ? std::get<codec::Scalar>(*count).text : "", c.count) << c.name;
  }
}

TEST(PlanStamp, a_dry_run_writes_and_journals_nothing_even_for_a_no_op) {
  // The plan already lists s-1, so the calls below cover both a stamp that would change it and one
  // that is a no-op.
  const fs::path p = stamp_plan("p.md", "status: design\nsession_ids: [s-1]\n");
  const fs::path journal = tree() / "events.jsonl";
  const std::string before = read_file(p);
  EXPECT_EQ(cmd_stamp(p, "s-2", {"u1"}, 2, true, journal).code, 0);
  EXPECT_EQ(cmd_stamp(p, "s-1", {}, std::nullopt, true, journal).code, 0);
  // The status is design, so graduation takes its not-in-review branch, which would journal an
  // event if this weren't a dry run.
  EXPECT_EQ(cmd_graduate(p, true, journal).code, 0);
  EXPECT_EQ(read_file(p), before);
  EXPECT_TRUE(stamp_events(journal).empty());
}

TEST(PlanStamp, bad_input_and_failures_leave_the_plan_and_the_journal_alone) {
  const fs::path journal = tree() / "events.jsonl";
  const fs::path p = stamp_plan("p.md", "status: design\n");
  const std::string before = read_file(p);

  auto zero = cmd_stamp(p, "s-1", {"u"}, 0, false, journal);
  EXPECT_EQ(zero.code, 2);
  EXPECT_EQ(zero.output, "error: --expected-url-count must be >= 1 (got 0)");
  // Refused before the lock is taken: no lock file was made.
  EXPECT_FALSE(fs::exists(lock::lock_path_for(p)));

  // A plan that doesn't exist gives 1 here, as with any read failure in lock_and_read; only
  // cmd_set_expected has a separate code for it.
  auto missing = cmd_stamp(tree() / "plans" / "none.md", "s-1", {"u"}, std::nullopt, false, journal);
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.output.starts_with("error: ")) << missing.output;
  EXPECT_EQ(cmd_graduate(tree() / "plans" / "none.md", false, journal).code, 1);

  {
    // The scope matters: the lock is released at its end, and without that the stamp after it
    // would fail on the busy lock instead of on the write.
    auto held = lock::PlanDocLock::acquire(p, std::chrono::seconds(0));
    ASSERT_TRUE(held) << held.error();
    // Waits out the full two seconds before giving up, and so does the graduation below, which
    // makes this test take at least four seconds.
    auto busy = cmd_stamp(p, "s-1", {"u"}, std::nullopt, false, journal);
    EXPECT_EQ(busy.code, 1);
    EXPECT_EQ(busy.output, "plan_doc_lock: " + lock::lock_path_for(p).string() + " busy > 2s");
    EXPECT_EQ(cmd_graduate(p, false, journal).code, 1);
  }

  // A URL with a line break cannot be written back; the write is refused whole.
  auto unwritable = cmd_stamp(p, "s-1", {"https://h/pull/1\nstatus: done"}, std::nullopt, false, journal);
  EXPECT_EQ(unwritable.code, 1);
  EXPECT_TRUE(unwritable.output.starts_with("error: ")) << unwritable.output;
  EXPECT_EQ(read_file(p), before);
  // Covers all the failures above at once: the zero count, the missing plan, the busy lock and the
  // refused write journaled nothing.
  EXPECT_TRUE(stamp_events(journal).empty());
}

TEST(PlanStamp, a_failed_event_append_only_warns) {
  const fs::path p = stamp_plan("p.md", "status: design\n");
  // The journal's directory is a file, so no store can be made beside it.
  write_file(tree() / "blocked", "x");
  CmdResult r;
  // `r` is declared outside the lambda so that the exit code is still there once the capture has
  // ended.
  std::string err = captured_stderr([&] { r = cmd_stamp(p, "s-1", {"u"}, std::nullopt, false, tree() / "blocked" / "e.jsonl"); });
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(err.find("warning: failed to emit plan_stamped: "), std::string::npos) << err;
  // The plan is in review although the event was lost, which shows that the write comes first and
  // isn't undone.
  EXPECT_EQ(std::get<codec::Scalar>(*fields_of(p).find("status")).text, "in_review");
}

TEST(PlanGraduate, the_required_count_decides_and_each_outcome_is_journaled) {
  // Declares two waves, so a plan with this body and no count of its own requires two URLs.
  const std::string strategy =
      "## Execution Strategy\n```yaml\ntasks:\n  - id: a\n  - id: b\nwaves:\n  - tasks: [a]\n  - tasks: [b]\n```\n";
  // An unset `required` or an empty `reason` means that the key must be absent from the event, not
  // that it is empty.
  struct Case {
    const char* name;
    std::string frontmatter;
    std::string body;
    std::string outcome;  // graduated, not_met, idempotent_noop
    std::optional<std::int64_t> required;
    std::string reason;
    bool warns = false;
  };
  // Counts of 0 and -2 graduate with no URLs at all, while abc falls back to 1 and warns whether
  // or not that is met. The wave rows have no count: one URL against two waves is not met, two
  // are. The no-op rows carry no required count, since the status is checked before it is worked
  // out.
  const std::vector<Case> cases = {
      {"zero count, no urls", "status: in_review\nexpected_url_count: 0\n", "", "graduated", 0, ""},
      {"negative count", "status: in_review\nexpected_url_count: -2\n", "", "graduated", -2, ""},
      {"letters need one", "status: in_review\nexpected_url_count: abc\n", "", "not_met", 1,
       "0 URL(s) present; 1 required", true},
      {"letters met by one", "status: in_review\nexpected_url_count: abc\nurls: [u1]\n", "", "graduated", 1, "", true},
      {"declared waves", "status: in_review\nurls: [u1]\n", strategy, "not_met", 2, "1 URL(s) present; 2 required"},
      {"declared waves met", "status: in_review\nurls: [u1, u2]\n", strategy, "graduated", 2, ""},
      {"no count, no strategy", "status: in_review\nurls: [u1]\n", "", "graduated", 1, ""},
      {"not met", "status: in_review\nexpected_url_count: 3\nurls: [u1]\n", "", "not_met", 3,
       "1 URL(s) present; 3 required"},
      {"not in review", "status: design\n", "", "idempotent_noop", std::nullopt, "status is design"},
      {"unset status", "", "", "idempotent_noop", std::nullopt, "status is (unset)"},
      {"shipped is in review", "status: shipped\nurls: [u1]\n", "", "graduated", 1, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Two sessions are listed so that the check for s-2 below proves that the last one is
    // reported.
    const fs::path p = stamp_plan("g" + std::to_string(i) + ".md", c.frontmatter + "session_ids: [s-1, s-2]\n", c.body);
    const fs::path journal = tree() / ("g" + std::to_string(i++) + ".jsonl");
    CmdResult r;
    std::string err = captured_stderr([&] { r = cmd_graduate(p, false, journal); });
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.output;
    // The raw count appears in quotes because the warning prints it as a JSON string. The rows
    // that don't warn must leave stderr empty.
    if (c.warns)
      EXPECT_EQ(err,
                "warning: expected_url_count=\"abc\" is not an integer; defaulting to 1. Cross-project plans may "
                "graduate early if this was set by an earlier writer.\n")
          << c.name;
    else
      EXPECT_EQ(err, "") << c.name;
    auto f = fields_of(p);
    auto events = stamp_events(journal);
    ASSERT_EQ(events.size(), 1u) << c.name;
    const Json& d = events[0]["data"];
    EXPECT_EQ(events[0]["type"], "plan_graduated");
    EXPECT_EQ(d["outcome"], c.outcome) << c.name;
    EXPECT_EQ(d["session_id"], "s-2") << c.name;
    if (c.required)
      EXPECT_EQ(d["expected_url_count"], *c.required) << c.name;
    else
      EXPECT_FALSE(d.contains("expected_url_count")) << c.name;
    if (c.reason.empty())
      EXPECT_FALSE(d.contains("reason")) << c.name;
    else
      EXPECT_EQ(d["reason"], c.reason) << c.name;
    const bool graduated = c.outcome == "graduated";
    // Both checks work in two directions: a plan that wasn't graduated must have neither the done
    // status nor a `done_at`.
    EXPECT_EQ(status_text(f) == "done", graduated) << c.name;
    EXPECT_EQ(f.contains_key("done_at"), graduated) << c.name;
  }
}

TEST(PlanGraduate, done_at_is_kept_and_a_second_graduation_is_a_no_op) {
  // `session_ids` is a plain scalar here, which covers the branch that reads a single session
  // without a list.
  const fs::path p = stamp_plan("p.md", "status: in_review\nurls: [u1]\ndone_at: 2021-02-03T04:05:06Z\nsession_ids: s-9\n");
  const fs::path journal = tree() / "events.jsonl";
  ASSERT_EQ(cmd_graduate(p, false, journal).code, 0);
  auto f = fields_of(p);
  EXPECT_EQ(std::get<codec::Scalar>(*f.find("done_at")).text, "2021-02-03T04:05:06Z");
  const std::string after = read_file(p);
  // The first run set the status to done, which no longer counts as in review, so this run stops
  // before any change.
  ASSERT_EQ(cmd_graduate(p, false, journal).code, 0);
  EXPECT_EQ(read_file(p), after);
  auto events = stamp_events(journal);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["data"]["outcome"], "graduated");
  EXPECT_EQ(events[0]["data"]["session_id"], "s-9");
  EXPECT_EQ(events[0]["data"]["status_from"], "in_review");
  EXPECT_EQ(events[0]["data"]["status_to"], "done");
  EXPECT_EQ(events[1]["data"]["outcome"], "idempotent_noop");
  EXPECT_EQ(events[1]["data"]["reason"], "status is done");
}

TEST(PlanGraduate, without_a_session_the_last_key_takes_the_place_of_session_id) {
  const fs::path p = stamp_plan("p.md", "status: in_review\nurls: [u1]\nexpected_url_count: 1\n");
  const fs::path journal = tree() / "events.jsonl";
  ASSERT_EQ(cmd_graduate(p, false, journal).code, 0);
  auto events = stamp_events(journal);
  ASSERT_EQ(events.size(), 1u);
  // Before the removal `expected_url_count` stood last, after `urls`; it moves into the second
  // place, where `session_id` was, and the other keys keep their order.
  EXPECT_EQ(keys_of(events[0]["data"]), (std::vector<std::string>{"plan_path", "expected_url_count", "outcome",
                                                                  "status_from", "status_to", "urls"}));
}

TEST(PlanStamp, the_url_and_count_readers) {
  struct Case {
    const char* frontmatter;
    std::vector<std::string> urls;
    std::optional<std::int64_t> count;
  };
  // The counts cover the edges of the parser: ` +2 ` is trimmed and gives 2, a lone + has no
  // digits, twenty nines overflow 64 bits, and the largest signed value still passes. An empty
  // scalar and the indented text under `urls` both give no URLs.
  const std::vector<Case> cases = {
      {"urls: [a, b]\nexpected_url_count: \" +2 \"\n", {"a", "b"}, 2},
      {"urls:\n  - a\nexpected_url_count: 0\n", {"a"}, std::nullopt},
      {"urls: a\nexpected_url_count: -1\n", {"a"}, std::nullopt},
      {"urls: \"\"\nexpected_url_count: +\n", {}, std::nullopt},
      {"urls:\n  run it\nexpected_url_count: 99999999999999999999\n", {}, std::nullopt},
      {"expected_url_count: 9223372036854775807\n", {}, 9223372036854775807LL},
  };
  for (const auto& c : cases) {
    auto parsed = codec::parse_frontmatter(std::string("---\n") + c.frontmatter + "---\n");
    ASSERT_TRUE(parsed) << c.frontmatter;
    EXPECT_EQ(plan_urls(parsed->fields), c.urls) << c.frontmatter;
    EXPECT_EQ(plan_expected_url_count(parsed->fields), c.count) << c.frontmatter;
  }
  // The smallest signed value parses too, so the minus sign must be part of the conversion;
  // negating a positive result would overflow.
  EXPECT_EQ(parse_count("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  // Trimming only reaches the ends, so a space between digits makes the text invalid.
  EXPECT_EQ(parse_count("1 2"), std::nullopt);
}

TEST(PlanStamp, unshipped_waves_needs_two_or_more_required_urls) {
  // Three waves are declared over a single task, so the requirement follows the number of waves,
  // not of tasks.
  const std::string strategy =
      "## Execution Strategy\n```yaml\ntasks:\n  - id: a\nwaves:\n  - tasks: [a]\n  - tasks: [a]\n  - tasks: [a]\n```\n";
  struct Case {
    const char* frontmatter;
    std::string body;
    bool unshipped;
  };
  // With three waves, one URL leaves the plan unshipped and three complete it. A count of 1 gives
  // false even with no URLs, as a requirement below two never reports missing waves.
  const std::vector<Case> cases = {
      {"expected_url_count: 1\n", "", false},
      {"expected_url_count: 1\n", strategy, false},  // the count wins over the declared waves
      {"", "", false},
      {"urls: [a]\n", strategy, true},
      {"urls: [a, b, c]\n", strategy, false},
      {"expected_url_count: 2\nurls: [a]\n", "", true},
      {"expected_url_count: 0\nurls: [a]\n", strategy, true},  // a count of 0 is none: the waves decide
  };
  int i = 0;
  for (const auto& c : cases) {
    // The plan has to be on disk, because the declared waves are looked up through its path and
    // not from the fields.
    const fs::path p = stamp_plan("u" + std::to_string(i++) + ".md", c.frontmatter, c.body);
    EXPECT_EQ(unshipped_waves(fields_of(p), p), c.unshipped) << c.frontmatter << c.body;
  }
}

}  // namespace
}  // namespace jiv::plan_doc::stamp
