/*
 * Drives the freeze operations end to end against a record on disk and compares whole receipts,
 * refusal texts and file bytes, so field order and wording are part of what is pinned. The tests
 * call `run_in` through the `op` helper and read the same record back through `verdict_for_in`,
 * `refusal_in` and `refusal`. Each test builds its own agents directory path and either sets a
 * freeze or writes the record by hand. Steps inside a test build on each other: a set must precede
 * the check, and a clear ends the freeze that later lines rely on.
 */
#include "merge/freeze/freeze.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::merge_freeze {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

const ClearCaller kShell{};  // the operator's own shell: no agent

// The caller is passed explicitly, so a clear does not fall back to `ambient_caller()` and the
// result does not depend on who runs the tests.
std::string op(const fs::path& dir, std::string_view word, Json request, const ClearCaller& caller = kShell) {
  return run_in(dir, word, request, &caller);
}

// A request that passes the set checks as long as `allow` holds at least one integer, so a test
// varies just the allow-list or the subject.
Json set_request(Json allow, std::string subject = "release week") {
  return Json{{"subject", std::move(subject)}, {"set_by", "operator"}, {"reason", "cut"}, {"allow", std::move(allow)}};
}

TEST(MergeFreeze, ASetRecordIsCheckedAndLifted) {
  const fs::path dir = t::tree() / "agents";
  EXPECT_EQ(op(dir, "freeze-check", Json{{"pr", 7}}), R"({"outcome":"clear","exit_code":0,"detail":""})");
  // The allow-list keeps JSON integers alone: the string "13" and the float 14.0 are dropped
  // without an error, while -5 stays. The subject is stored with its blanks, although a subject of
  // blanks alone is refused.
  EXPECT_EQ(op(dir, "freeze-set", set_request(Json::array({12, "13", 14.0, -5}), "  release week ")),
            R"({"outcome":"frozen","exit_code":0,"detail":"","subject":"  release week ","allow":[12,-5]})");
  EXPECT_EQ(t::read_file(dir / "merge-freeze.json"),
            R"({"version":1,"subject":"  release week ","set_by":"operator","reason":"cut","allow":[12,-5]})"
            "\n");
  EXPECT_EQ(t::mode_of(dir / "merge-freeze.json"), 0600u);
  // One file in the directory means the write leaves no temporary or lock file behind.
  EXPECT_EQ(t::files_under(dir).size(), 1u);
  EXPECT_EQ(op(dir, "check", Json{{"pr", 12}}), R"({"outcome":"clear","exit_code":0,"detail":""})");
  // A PR given as a string is no PR; no PR is frozen.
  for (const Json& r : {Json{{"pr", "12"}}, Json{{"pr", 7}}, Json::object()})
    EXPECT_EQ(op(dir, "freeze-check", r),
              R"({"outcome":"frozen","exit_code":0,"detail":"  release week  operator"})")
        << r.dump();
  // A valid second set does not replace the first record; the allow-list can change only after a
  // clear.
  EXPECT_EQ(op(dir, "freeze-set", set_request(Json::array({3}))),
            R"({"outcome":"refused","exit_code":3,"detail":"a merge freeze is already active (  release week ); lift it with a freeze-clear op"})");
  EXPECT_EQ(op(dir, "freeze-clear", Json{{"evidence", " ok "}}),
            R"({"outcome":"lifted","exit_code":0,"detail":"","evidence":" ok "})");
  EXPECT_FALSE(fs::exists(dir / "merge-freeze.json"));
  EXPECT_EQ(op(dir, "freeze-clear", Json{{"evidence", "ok"}}),
            R"({"outcome":"refused","exit_code":3,"detail":"no merge freeze is active; nothing to lift"})");
}

// The "freeze-" prefix is stripped once, so "freeze-freeze-check" is looked up as "freeze-check"
// and reported under that name. An allow-list without a single integer counts as empty, whether it
// is ["12"] or the bare number 12.
TEST(MergeFreeze, RequestsThatCannotBeServed) {
  const fs::path dir = t::tree() / "agents";
  struct Case {
    const char* word;
    Json request;
    std::string detail;
  } cases[] = {
      {"freeze-freeze-check", Json::object(), "unknown freeze op: freeze-check"},
      {"freeze-", Json::object(), "unknown freeze op: "},
      {"thaw", Json::object(), "unknown freeze op: thaw"},
      {"set", Json{{"subject", "   "}, {"set_by", "op"}, {"allow", Json::array({1})}}, "set needs a non-blank --subject"},
      {"set", Json{{"subject", "s"}, {"set_by", 4}, {"allow", Json::array({1})}}, "set needs a non-blank --set-by"},
      {"set", Json{{"subject", "s"}, {"set_by", "op"}, {"allow", Json::array({"12"})}},
       "set needs a non-empty --allow list of PR numbers; a freeze with nothing allowed stops every merge, which the "
       "fleet breaker owns"},
      {"set", Json{{"subject", "s"}, {"set_by", "op"}, {"allow", 12}},
       "set needs a non-empty --allow list of PR numbers; a freeze with nothing allowed stops every merge, which the "
       "fleet breaker owns"},
      {"clear", Json{{"evidence", " "}}, "clear needs a non-blank --evidence"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text::parse(op(dir, c.word, c.request))->at("detail"), c.detail) << c.word;
  // Refused requests leave no trace: not even the agents directory is created.
  EXPECT_FALSE(fs::exists(dir));
}

TEST(MergeFreeze, ARecordThisBuildCannotUseFailsClosedUntilCleared) {
  const fs::path dir = t::tree() / "agents";
  const fs::path record = dir / "merge-freeze.json";
  // PR 7 is on this record's allow-list, yet the version alone makes the record unusable, so the
  // list gives PR 7 no pass.
  t::write_file(record, R"({"version":2,"subject":"later","allow":[7]})");
  const std::string not_one = record.string() + " is not a version-1 freeze record";
  // The check itself succeeded, hence exit code 0; a reader must look at the outcome to see that
  // the record is unusable.
  EXPECT_EQ(op(dir, "check", Json{{"pr", 7}}), Json({{"outcome", "unavailable"}, {"exit_code", 0}, {"detail", not_one}}).dump());
  auto r = refusal_in(dir, 7);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 83);
  EXPECT_EQ(r->text, "refused: the merge-freeze record is unreadable (" + not_one + "); the merge fails closed\n");
  // An unusable record still blocks a new set, and its subject is quoted when it can be read.
  EXPECT_EQ(json_text::parse(op(dir, "set", set_request(Json::array({1}))))->at("detail"),
            "a merge freeze is already active (later); lift it with a freeze-clear op");
  // A clear does not need a usable record, which gives the operator a way out of one this build
  // cannot read.
  EXPECT_EQ(json_text::parse(op(dir, "clear", Json{{"evidence", "x"}}))->at("outcome"), "lifted");

  // The version must be the JSON integer 1: the float 1.0 and the string "1" both fail, as does an
  // array at the top level. Text that is no JSON gets a "parse" message instead.
  struct Case {
    const char* text;
    std::string message_start;
  } unusable[] = {
      {R"({"version":1.0})", record.string() + " is not a version-1"},
      {R"({"version":"1"})", record.string() + " is not a version-1"},
      {R"([1])", record.string() + " is not a version-1"},
      {"{not json", "parse " + record.string() + ": "},
  };
  for (const auto& c : unusable) {
    t::write_file(record, c.text);
    auto v = verdict_for_in(dir, 1);
    ASSERT_TRUE(std::holds_alternative<Unreadable>(v)) << c.text;
    EXPECT_TRUE(std::get<Unreadable>(v).message.starts_with(c.message_start)) << std::get<Unreadable>(v).message;
  }
  // A directory at the record's path is a read failure, not a missing record, so it stops merges
  // rather than opening the door.
  fs::remove(record);
  fs::create_directories(record);
  auto v = verdict_for_in(dir, 1);
  ASSERT_TRUE(std::holds_alternative<Unreadable>(v));
  EXPECT_TRUE(std::get<Unreadable>(v).message.starts_with("read " + record.string() + ": "));
}

TEST(MergeFreeze, TheMergeRefusalNamesTheFreezeAndThePr) {
  const fs::path dir = t::tree() / "agents";
  EXPECT_FALSE(refusal_in(dir, 3));
  // The string "4" puts no PR on the list, so PR 3 merges and PR 4 is refused.
  t::write_file(dir / "merge-freeze.json", R"({"version":1,"allow":[3,"4"]})");
  EXPECT_FALSE(refusal_in(dir, 3));
  const std::string tail = "; lift it with `{\"op\": \"freeze-clear\", \"evidence\": ...}` on the authorized-merge verb\n";
  auto r = refusal_in(dir, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 82);
  EXPECT_EQ(r->text, "refused: a merge freeze holds (unnamed freeze); PR 4 is not on its allow-list" + tail);
  // An empty subject is present and is printed as it stands, giving "( (set_by op))"; the
  // "unnamed" wording is for a record with no subject key.
  t::write_file(dir / "merge-freeze.json", R"({"version":1,"subject":"","set_by":"op","allow":[3]})");
  EXPECT_EQ(refusal_in(dir, std::nullopt)->text, "refused: a merge freeze holds ( (set_by op)); no PR resolved for this ask" + tail);
  EXPECT_EQ(json_text::parse(op(dir, "set", set_request(Json::array({1}))))->at("detail"),
            "a merge freeze is already active (); lift it with a freeze-clear op");
  t::write_file(dir / "merge-freeze.json", R"({"version":1})");
  EXPECT_EQ(json_text::parse(op(dir, "set", set_request(Json::array({1}))))->at("detail"),
            "a merge freeze is already active (unnamed); lift it with a freeze-clear op");
  // Outside text reaches the terminal with its controls made visible.
  t::write_file(dir / "merge-freeze.json", R"({"version":1,"subject":"a\u001b[2Jb","set_by":"x\ny","allow":[3]})");
  // JSON decoding turns the escapes into a real ESC and a real newline; the refusal prints them as
  // the visible text \x1b and \n.
  EXPECT_EQ(refusal_in(dir, 4)->text,
            "refused: a merge freeze holds (a\\x1b[2Jb (set_by x\\ny)); PR 4 is not on its allow-list" + tail);
  // The environment's agents home is the one asked.
  t::EnvScope env("JIV_AGENTS_HOME", dir.string());
  EXPECT_TRUE(refusal(4));
  EXPECT_FALSE(refusal(3));
}

TEST(MergeFreeze, AnAgentsClearCountsOnlyInAnAttendedOperatorTurn) {
  const fs::path dir = t::tree() / "agents";
  const fs::path journal = dir / "events.jsonl";
  ASSERT_EQ(json_text::parse(op(dir, "set", set_request(Json::array({1}))))->at("outcome"), "frozen");
  // Appends one journal line by rewriting the file with its old text in front. The line's `ts` is
  // the current time in each case, so just `submit_ms` makes a prompt look old.
  auto submit = [&](const std::string& session, std::int64_t ago_ms) {
    t::write_file(journal, t::read_file(journal) + R"({"ts":")" + time_text::now_rfc3339_ms() +
                               R"(","type":"operator_submit","source":"daemon","data":{"mux_session":"s","pane":"%1","via":"pane","resolution":"ok","harness_session":")" +
                               session + R"(","submit_ms":)" + std::to_string(time_text::now_unix_ms() - ago_ms) + "}}\n");
  };
  submit("ses_Other", 1000);
  submit("ses_Stale", 11 * 60'000);
  const std::string refused =
      R"({"outcome":"refused","exit_code":3,"detail":"a merge freeze is lifted only in an attended operator turn"})";
  // Three ways to lack proof: an agent with no session, a session whose prompt is absent while
  // another session's is there, and a session whose prompt is 11 minutes old.
  for (const ClearCaller& c : {ClearCaller{true, std::nullopt, journal}, ClearCaller{true, "ses_Agent", journal},
                               ClearCaller{true, "ses_Stale", journal}})
    EXPECT_EQ(op(dir, "clear", Json{{"evidence", "x"}}, c), refused) << c.session.value_or("-");
  EXPECT_TRUE(fs::exists(dir / "merge-freeze.json"));
  // A prompt 2 minutes old in the same session is enough, so the attended window ends somewhere
  // between 2 and 11 minutes.
  submit("ses_Agent", 2 * 60'000);
  EXPECT_EQ(json_text::parse(op(dir, "clear", Json{{"evidence", "x"}}, ClearCaller{true, "ses_Agent", journal}))
                ->at("outcome"),
            "lifted");
}

}  // namespace
}  // namespace jiv::merge_freeze
