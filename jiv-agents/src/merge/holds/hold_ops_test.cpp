/*
 * Drives the hold operations end to end through run() and checks the receipt together with what it
 * leaves behind: the plan's bytes, the graph row, the pull request's auto-merge. Tests seed rows
 * first, then name a node by id or slug in a JSON payload. Comparisons on the raw text of run()
 * pin member order and spacing as well as values, while answer() parses the receipt where single
 * members matter. Within a test the steps build on each other, since a set changes what the next
 * verdict, set or release finds.
 */
#include "merge/holds/hold_ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "merge/holds/hold_store.h"
#include "merge/holds/testing/gh_model.h"
#include "plans/decision_index/decision_index.h"

namespace jiv::merge_hold {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// The expectation is not fatal: a receipt that does not parse is reported with its raw text and
// the caller goes on with a null value.
Json answer(std::string_view op, Json payload) {
  const std::string text = run(op, payload);
  auto parsed = json_text::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

// The day is counted in UTC, because system_clock is floored to whole days without a time zone.
// The result is ten characters, as in 2099-01-01, so it fits the buffer with its terminator.
std::string today_plus(int days) {
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::days(days);
  const std::chrono::year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// A payload that passes every check of a set, so a test can erase or overwrite one member and know
// that this member caused the answer. The far review date keeps the "has passed" note out of the
// verdicts.
Json set_payload(const std::string& node, const std::string& set_by = "agent-7") {
  return Json{{"node", node}, {"reason", "waiting on the schema"}, {"release_when", "schema approved"},
              {"set_by", set_by}, {"review_on", "2099-01-01"}};
}

// Front matter with both fences, which a plan needs to take a hold block. Tests compare a released
// plan with this text byte for byte.
const std::string kPlanText = "---\ntitle: the plan\nstatus: ready\n---\n# body\n";

TEST(HoldOps, AVerdictFromEntriesAloneReadsNoGraph) {
  const Json held{{"reason", "r"}, {"release_when", "w"}, {"review_on", "2099-01-01"}, {"set_by", "s"}};
  // Only ab-2 carries a hold, and ab-1 reaches it through `contained_in`. The row with a number
  // for an id must be passed over without spoiling the answer for the others.
  const Json entries = Json::array({Json{{"id", "ab-1"}, {"slug", "one"}, {"contained_in", "ab-2"}},
                                    Json{{"id", "ab-2"}, {"dispatch_hold", held}}, Json{{"id", 3}}});
  // The graph path lies in a directory the test never makes, so an answer that names a hold can
  // only have come from `entries`.
  const Json base{{"graph", (t::tree() / "no" / "graph.db").string()}, {"entries", entries}};
  auto with = [&](const char* node) {
    Json p = base;
    p["node"] = node;
    return p;
  };
  // The asked node has no hold of its own, so `owner` and `guard_reason` name ab-2, the container
  // whose hold governs it.
  EXPECT_EQ(run("hold-verdict", with("ab-1")),
            R"({"outcome":"held","exit_code":0,"detail":"","owner":"ab-2","guard_reason":"dispatch-hold:ab-2","reason":"r","release_when":"w","review_on":"2099-01-01","set_by":"s"})");
  // The "hold-" prefix is optional, so both spellings must give the same bytes.
  EXPECT_EQ(run("verdict", with("ab-1")), run("hold-verdict", with("ab-1")));
  // By slug, a node not among the rows, or an id in another case: absent.
  for (const char* node : {"one", "ab-9", "AB-1"})
    EXPECT_EQ(run("hold-verdict", with(node)), R"({"outcome":"absent","exit_code":0,"detail":""})") << node;
  // An invalid hold answers "invalid" with what is wrong in `detail`, kept third.
  Json bad = base;
  // This replaces the whole hold with one that has only a reason. The receipt then blanks all four
  // hold fields, the "r" that was present included.
  bad["entries"][1]["dispatch_hold"] = Json{{"reason", "r"}};
  bad["node"] = "ab-2";
  EXPECT_EQ(run("hold-verdict", bad),
            R"({"outcome":"invalid","exit_code":0,"detail":"dispatch_hold is invalid: a required field is missing or blank","owner":"ab-2","guard_reason":"dispatch-hold-invalid:ab-2","reason":"","release_when":"","review_on":"","set_by":""})");
  // Without entries the graph is read: a missing one holds no node, a damaged one is reported.
  Json no_entries = with("ab-1");
  // The same payload now falls back to the graph path, where no file exists. That counts as a
  // graph without nodes and not as a read failure.
  no_entries.erase("entries");
  EXPECT_EQ(answer("hold-verdict", no_entries)["detail"], "no node resolves to 'ab-1'");
  // The bytes carry no SQLite header, so the file exists but cannot be read as a database. This
  // must be told apart from the missing file above: refused with exit code 5, not "no node
  // resolves".
  t::write_file(t::tree() / "damaged.db", std::string(4096, 'x'));
  no_entries["graph"] = (t::tree() / "damaged.db").string();
  Json damaged = answer("hold-verdict", no_entries);
  EXPECT_EQ(damaged["outcome"], "refused");
  EXPECT_EQ(damaged["exit_code"], 5);
  EXPECT_TRUE(damaged["detail"].get<std::string>().starts_with("graph read failed: ")) << damaged.dump();
}

TEST(HoldOps, APayloadOrOpThatCannotBeServedIsARefusal) {
  // With ab-1 in the graph, the cases that name it get past the lookup and reach the check they
  // are about.
  graph_test::seed({Json{{"id", "ab-1"}, {"title", "one"}}});
  // The table also fixes the order of the checks: node given, node found, operation known, then
  // the fields of the operation. So "hold-frob" on ab-9 complains about the node, and only on AB-1
  // about the operation. A set asks for reason, release_when and set_by in that order, and a value
  // that is not a string, such as 3, counts as blank. One "hold-" is stripped, which leaves
  // "hold-set" of "hold-hold-set" as an unknown name.
  struct Case {
    const char* op;
    Json payload;
    std::string detail;
  } cases[] = {
      {"hold-set", Json::object(), "payload needs a node id or slug"},
      {"hold-set", Json{{"node", ""}}, "payload needs a node id or slug"},
      {"hold-set", Json{{"node", 7}}, "payload needs a node id or slug"},
      {"hold-frob", Json{{"node", "ab-9"}}, "no node resolves to 'ab-9'"},
      {"hold-frob", Json{{"node", "AB-1"}}, "unknown hold op: frob"},
      {"hold-", Json{{"node", "ab-1"}}, "unknown hold op: "},
      {"hold-hold-set", Json{{"node", "ab-1"}}, "unknown hold op: hold-set"},
      {"hold-set", Json{{"node", "ab-1"}, {"reason", " "}}, "set needs a non-blank --reason"},
      {"hold-set", Json{{"node", "ab-1"}, {"reason", "r"}, {"release_when", 3}}, "set needs a non-blank --release-when"},
      {"hold-set", Json{{"node", "ab-1"}, {"reason", "r"}, {"release_when", "w"}}, "set needs a non-blank --set-by"},
      {"hold-set", Json{{"node", "ab-1"}, {"reason", "r"}, {"release_when", "w"}, {"set_by", "s"}, {"review_on", "soon "}},
       "--review-on must parse as YYYY-MM-DD, got: soon "},
      {"hold-release", Json{{"node", "ab-1"}, {"evidence", " \t"}}, "release needs a non-blank --evidence"},
      {"hold-release", Json{{"node", "ab-1"}, {"evidence", "d-1"}}, "node ab-1 carries no merge hold; nothing to release"},
  };
  for (const auto& c : cases) {
    // The whole detail is compared because it is what the caller gets to read; the exit code only
    // has to be non-zero here.
    Json got = answer(c.op, c.payload);
    EXPECT_EQ(got["detail"], c.detail) << c.op << " " << c.payload.dump();
    EXPECT_NE(got["exit_code"], 0) << c.op;
  }
  // A payload that is no object at all gets the same refusal as one without a node.
  EXPECT_EQ(run("hold-set", Json::array()),
            R"({"outcome":"refused","exit_code":2,"detail":"payload needs a node id or slug"})");
}

TEST(HoldOps, APlanHoldIsSetProvenVerdictedAndReleasedBackToTheOriginalBytes) {
  const fs::path plan = t::tree() / "plans" / "one.md";
  t::write_file(plan, kPlanText);
  graph_test::seed({Json{{"id", "ab-1"}, {"slug", "one"}, {"title", "one"}, {"plan_path", plan.string()}}});
  // The set names the node by its slug, while the receipt below answers with its id, ab-1.
  Json p = set_payload("one");
  // Without `review_on` the set chooses the date itself, seven days from today.
  p.erase("review_on");
  const std::string review = today_plus(7);
  EXPECT_EQ(run("hold-set", p),
            R"({"outcome":"held","exit_code":0,"detail":"","node":"ab-1","action":"set","plan":")" + plan.string() +
                R"(","hold":{"reason":"waiting on the schema","release_when":"schema approved","review_on":")" + review +
                R"(","set_by":"agent-7"},"pr":null,"disarm":"skipped"})");
  // The block lands directly before the closing fence with each value double-quoted, and the lines
  // around it are unchanged.
  EXPECT_EQ(t::read_file(plan), "---\ntitle: the plan\nstatus: ready\ndispatch_hold:\n  reason: \"waiting on the schema\"\n"
                                "  release_when: \"schema approved\"\n  review_on: \"" + review +
                                    "\"\n  set_by: \"agent-7\"\n---\n# body\n");
  // The graph row seeded above has no hold, so this verdict has to come from the plan file.
  EXPECT_EQ(answer("hold-verdict", Json{{"node", "ab-1"}})["guard_reason"], "dispatch-hold:ab-1");
  // A second set does not overwrite the first. It refuses and quotes the reason and release
  // condition already in force.
  EXPECT_EQ(answer("hold-set", set_payload("ab-1"))["detail"],
            "node ab-1 is already held: reason=waiting on the schema release_when=schema approved; lift it with `jiv "
            "do pr hold release ab-1 --evidence <proof>`");
  // An agent's hold naming no question comes off on any evidence.
  EXPECT_EQ(run("hold-release", Json{{"node", "ab-1"}, {"evidence", " done "}}),
            R"({"outcome":"released","exit_code":0,"detail":"","node":"ab-1","action":"release","plan":")" +
                plan.string() + R"(","hold":{"evidence":" done ","still_held_by":null},"disarm":"skipped"})");
  // The release takes out exactly the lines the set put in, so no blank line or changed ending may
  // remain.
  EXPECT_EQ(t::read_file(plan), kPlanText);
  EXPECT_EQ(answer("hold-verdict", Json{{"node", "ab-1"}})["outcome"], "absent");
}

TEST(HoldOps, ReviewDatesKeepTheirBlanksAndAPastOneIsNoted) {
  const fs::path plan = t::tree() / "one.md";
  t::write_file(plan, kPlanText);
  graph_test::seed({Json{{"id", "ab-1"}, {"title", "one"}, {"plan_path", plan.string()}}, Json{{"id", "ab-2"}, {"title", "two"}}});
  Json blanks = set_payload("ab-1");
  // The blanks around the date do not stop it from parsing, and the hold stores the text as sent,
  // without trimming.
  blanks["review_on"] = " 2099-01-01 ";
  EXPECT_EQ(answer("hold-set", blanks)["hold"]["review_on"], " 2099-01-01 ");
  Json past = set_payload("ab-2");
  // A date in the past is no reason to refuse a set.
  past["review_on"] = "2020-01-01";
  EXPECT_EQ(answer("hold-set", past)["outcome"], "held");
  // The passed date shows up only as a note in `detail`; it does not lift the hold.
  EXPECT_EQ(answer("hold-verdict", Json{{"node", "ab-2"}})["detail"], "review date 2020-01-01 has passed; hold remains active");
}

TEST(HoldOps, PlansThatCannotCarryAHoldAreLeftAlone) {
  const fs::path bare = t::tree() / "plans" / "bare.md";
  t::write_file(bare, "# no front matter\n");
  // Both plans belong to the same directory, which exists because bare.md was written into it.
  // That matters for ab-2, whose own plan file is missing.
  graph_test::seed({Json{{"id", "ab-1"}, {"title", "bare"}, {"plan_path", bare.string()}},
                    Json{{"id", "ab-2"}, {"title", "gone"}, {"plan_path", (t::tree() / "plans" / "gone.md").string()}}});
  // Without front matter there is no place for the block, so the set fails with exit code 1 and
  // does not fall back to the row.
  EXPECT_EQ(run("hold-set", set_payload("ab-1")),
            R"({"outcome":"error","exit_code":1,"detail":"plan )" + bare.string() +
                R"( has no closing --- fence; refusing to edit"})");
  // The failed set must not have touched the file.
  EXPECT_EQ(t::read_file(bare), "# no front matter\n");
  // A plan missing in an existing plan directory reads as an invalid hold.
  EXPECT_EQ(answer("hold-set", set_payload("ab-2"))["detail"],
            "node ab-2 is already held: reason= release_when=; lift it with `jiv do pr hold release ab-2 --evidence "
            "<proof>`");
}

TEST(HoldOps, ThePrNumberOfARow) {
  // The largest accepted text is 2^64 - 1, and the next number up overflows to none. A sign is
  // accepted only as "+" with digits after it, and only in a string. 42.0 is a floating-point
  // value in JSON and therefore no integer, even though it equals 42.
  struct Case {
    Json value;
    std::optional<std::uint64_t> pr;
  } cases[] = {
      {42, 42u}, {0, 0u}, {"+42", 42u}, {"42", 42u}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"-42", std::nullopt}, {-42, std::nullopt}, {"+", std::nullopt},
      {"", std::nullopt}, {"4 2", std::nullopt}, {42.0, std::nullopt}, {nullptr, std::nullopt}, {true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pr_number(Json{{"pr_number", c.value}}), c.pr) << c.value.dump();
  // A row without the member gives none, the same as one with an unusable value.
  EXPECT_EQ(pr_number(Json::object()), std::nullopt);
}

TEST(HoldOps, ASetDisarmsTheNodesPrAndANodeHoldLivesInTheRow) {
  testing::GhModel model;
  const long pr = model.open_pr("held");
  // The pull request must be armed first, or the disarm would have nothing to undo.
  model.seed({"pr", "arm", "acme/tools", std::to_string(pr)});
  // None of these rows has a plan, so their holds are kept in the graph row. Only ab-1 has a pull
  // request and the clone directory to reach it from.
  graph_test::seed({Json{{"id", "ab-1"}, {"title", "one"}, {"cwd", model.clone.string()}, {"pr_number", pr}},
                    Json{{"id", "ab-2"}, {"title", "two"}, {"contained_in", "ab-3"}},
                    Json{{"id", "ab-3"}, {"title", "three"}}});
  Json got = answer("hold-set", set_payload("ab-1"));
  EXPECT_EQ(got["plan"], nullptr);
  EXPECT_EQ(got["pr"], pr);
  EXPECT_EQ(got["disarm"], "issued");
  // The receipt's "issued" is checked against the modelled pull request itself, whose auto-merge
  // must be gone.
  EXPECT_TRUE(json_text::parse(model.pull(pr))->at("auto_merge").is_null());
  auto rows = graph_store::read_rows(graph_test::graph());
  ASSERT_TRUE(rows);
  // The row stores the four hold fields and nothing else from the payload, such as `node`.
  EXPECT_EQ((*rows)[0]["dispatch_hold"].dump(),
            R"({"reason":"waiting on the schema","release_when":"schema approved","review_on":"2099-01-01","set_by":"agent-7"})");
  // A second disarm finds nothing armed; the hold is held all the same.
  EXPECT_EQ(answer("hold-release", Json{{"node", "ab-1"}, {"evidence", "x"}})["plan"], nullptr);
  // The first set already disarmed the pull request and nothing armed it again, so gh fails this
  // time. The failure is reported in `disarm` only, and the outcome stays "held".
  got = answer("hold-set", set_payload("ab-1"));
  EXPECT_EQ(got["outcome"], "held");
  EXPECT_EQ(got["disarm"], "failed: gh exited 1");

  // A number written "+N" disarms N; "-N" is no number, so nothing is disarmed.
  model.seed({"pr", "arm", "acme/tools", std::to_string(pr)});
  // The steps at the end still use ab-2 and ab-3 from the first seed, so this one has to add to
  // the graph and not replace it.
  graph_test::seed({Json{{"id", "ab-4"}, {"title", "four"}, {"cwd", model.clone.string()}, {"pr_number", "+" + std::to_string(pr)}},
                    Json{{"id", "ab-5"}, {"title", "five"}, {"cwd", model.clone.string()}, {"pr_number", "-" + std::to_string(pr)}}});
  got = answer("hold-set", set_payload("ab-4"));
  EXPECT_EQ(got["pr"], pr);
  EXPECT_EQ(got["disarm"], "issued");
  got = answer("hold-set", set_payload("ab-5"));
  // The unusable number reads as no pull request, which gives "skipped" and not a failed disarm.
  EXPECT_EQ(got["pr"], nullptr);
  EXPECT_EQ(got["disarm"], "skipped");

  // Held only through its container: the verdict names the container, the release refuses.
  EXPECT_EQ(answer("hold-set", set_payload("ab-3"))["outcome"], "held");
  // ab-2 has no hold yet, so the owner is found by following its `contained_in` to ab-3.
  EXPECT_EQ(answer("hold-verdict", Json{{"node", "ab-2"}})["owner"], "ab-3");
  EXPECT_EQ(answer("hold-release", Json{{"node", "ab-2"}, {"evidence", "x"}})["detail"],
            "node ab-2 carries no merge hold; nothing to release");
  // The node's own hold comes off while its container's still governs it.
  EXPECT_EQ(answer("hold-set", set_payload("ab-2"))["outcome"], "held");
  got = answer("hold-release", Json{{"node", "ab-2"}, {"evidence", "x"}});
  EXPECT_EQ(got["outcome"], "released");
  // The release succeeds, yet the node stays blocked, and `still_held_by` tells the caller which
  // hold is left.
  EXPECT_EQ(got["hold"]["still_held_by"], "dispatch-hold:ab-3");
}

// A set reads only the rows its reference can name, and picks among them the
// row the lookup over all rows picks: an id (ASCII case folded) before a slug.
TEST(HoldOps, ASetHoldsTheRowItsReferenceNamesAmongAllRows) {
  // The slug of ab-1 is the id of ab-2, so the reference "ab-2" fits two rows, and the one with
  // the slug comes first.
  graph_test::seed({Json{{"id", "ab-1"}, {"slug", "ab-2"}, {"title", "one"}},
                    Json{{"id", "ab-2"}, {"title", "two"}},
                    Json{{"id", "ab-3"}, {"slug", "three"}, {"title", "three"}},
                    Json{{"id", "ab-4"}, {"title", "four"}}});
  struct Case {
    const char* reference;
    const char* held;
  };
  // One case each for an id that beats an equal slug, a slug in another case, and an id in another
  // case.
  for (const Case& c : {Case{"ab-2", "ab-2"}, Case{"THREE", "ab-3"}, Case{"AB-4", "ab-4"}}) {
    const Json got = answer("hold-set", set_payload(c.reference));
    EXPECT_EQ(got["outcome"], "held") << c.reference;
    EXPECT_EQ(got["node"], c.held) << c.reference;
  }
  EXPECT_EQ(run("hold-set", set_payload("ab-9")),
            R"({"outcome":"refused","exit_code":2,"detail":"no node resolves to 'ab-9'"})");
  auto rows = graph_store::read_rows(graph_test::graph());
  ASSERT_TRUE(rows);
  // Three sets succeeded, on ab-2, ab-3 and ab-4. ab-1 must stay free, although its slug was used
  // as a reference.
  for (const auto& r : *rows)
    EXPECT_EQ(r.contains("dispatch_hold"), r["id"] != "ab-1") << r.dump();
}

TEST(HoldOps, APlanHoldReleasedUnderARowHoldFailsItsReadBackAndIsRestored) {
  const fs::path plan = t::tree() / "one.md";
  t::write_file(plan, kPlanText);
  // The hold sits in the row although the node has a plan, so the two places can disagree.
  graph_test::seed({Json{{"id", "ab-1"}, {"title", "one"}, {"plan_path", plan.string()},
                         {"dispatch_hold", {{"reason", "row"}, {"release_when", "w"}, {"review_on", "2099-01-01"}, {"set_by", "s"}}}}});
  // The plan carries no hold yet, so the set reads the row's and refuses.
  EXPECT_EQ(answer("hold-set", set_payload("ab-1"))["exit_code"], 3);
  // Puts a second hold into the plan directly, since a set would refuse as just shown. Now both
  // the plan and the row hold the node.
  const std::string held = *insert_before_closing_fence(kPlanText, *hold_block(set_payload("ab-1")));
  t::write_file(plan, held);
  // Taking the block out of the plan uncovers the row's hold, so the read-back still answers HELD.
  // The release then counts as failed and puts the plan back.
  EXPECT_EQ(run("hold-release", Json{{"node", "ab-1"}, {"evidence", "x"}}),
            R"({"outcome":"error","exit_code":1,"detail":"readback answered HELD where ABSENT was required; original bytes restored"})");
  // The plan must carry its own hold again, byte for byte.
  EXPECT_EQ(t::read_file(plan), held);
}

TEST(HoldOps, AnOperatorsHoldComesOffOnlyOnAnAttendedLiveRuling) {
  const fs::path plan = t::tree() / "one.md";
  t::write_file(plan, kPlanText);
  graph_test::seed({Json{{"id", "ab-1"}, {"title", "one"}, {"plan_path", plan.string()}}});
  // The hold is set by "user" here, not by an agent, and this is what makes the release ask for a
  // ruling in place of any evidence.
  ASSERT_EQ(answer("hold-set", set_payload("ab-1", "user"))["outcome"], "held");
  const fs::path store = decision_index::default_state_path() / "decisions.jsonl";
  // Makes one line of the decision store. A null trace leaves the member out altogether, so the
  // two rulings below differ only in their id and in whether a session is recorded.
  auto rule = [&](const std::string& id, Json trace) {
    Json data{{"decision_id", id}, {"decision", "release"}, {"subject", "ab-1"}, {"authority_source", "operator"}};
    if (!trace.is_null()) data["trace"] = trace;
    return Json{{"ts", "2027-01-15T08:00:00Z"}, {"type", "operator_decision"}, {"source", "target"}, {"data", data}}.dump() + "\n";
  };
  t::write_file(store, rule("d-agent", Json{{"actor_session", "ses_Agent"}}) + rule("d-op", nullptr));
  // Both rulings claim operator authority, but this one records an agent session. The claim alone
  // is not enough, and the release refuses.
  Json got = answer("hold-release", Json{{"node", "ab-1"}, {"evidence", "d-agent"}});
  EXPECT_EQ(got["detail"],
            "decision d-agent is not superuser lane (authority_source=operator, not written in an attended operator "
            "turn): only an operator or chat_attested ruling at node ab-1 lifts this hold");
  // The refused release must leave the hold block in the plan.
  EXPECT_NE(t::read_file(plan), kPlanText);
  // The ruling without a recorded agent session is accepted, and the plan returns to its first
  // bytes.
  got = answer("hold-release", Json{{"node", "ab-1"}, {"evidence", "d-op"}});
  EXPECT_EQ(got["outcome"], "released") << got.dump();
  EXPECT_EQ(t::read_file(plan), kPlanText);
}

}  // namespace
}  // namespace jiv::merge_hold
