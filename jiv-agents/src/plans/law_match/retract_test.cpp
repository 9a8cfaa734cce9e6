/*
 * Runs the retraction against stores in a test directory and compares the exit code, both output
 * streams and the journals with what is expected. Most tests name the caller and go through
 * `run_retract_as`; the terminal test starts this binary again as a child, so that the real caller
 * lookup runs. Rulings are mostly seeded into the recall index, never into the project journal, so
 * a project journal that exists shows that a retraction was written. Refusal tests rely on that by
 * checking that the file is absent.
 */
#include "plans/law_match/retract.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>

#include "base/testkit/test_env.h"
#include "graph/api/decision_writes.h"
#include "graph/store/graph_path.h"
#include "journal/event_store/journal_text.h"
#include "plans/decision_index/decision_index.h"
#include "plans/law_match/testing/under_harness.h"

namespace jiv::law_match {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// These labels and usage lines are passed in and expected back, so the tests pin where they appear
// in the output, not the wording the real commands use.
constexpr const char* kDecideLabel = "jiv backlog decide-retract";
constexpr const char* kDecideUsage =
    "usage: jiv backlog decide-retract <subject-or-decision-id> --reason <why> [-R] [--authority "
    "operator|team|agent|beastmode]";
constexpr const char* kLawLabel = "jiv inbox law retract";
constexpr const char* kLawUsage = "usage: jiv inbox law retract <subject-or-decision-id> --reason <why>";

const CallerAuthority kOperator{"operator", "operator", std::string("operator")};
// Has no `attested_by`, so a record written for this caller must lack that key altogether.
const CallerAuthority kAgent{"chat_attested", "ab12cd34", std::nullopt};

struct Ran {
  int code;
  std::string out, err;
};

// The stores of one test: the state home, the graph's state directory and the project root.
struct Stores {
  // The code under test finds its stores through these variables. `index()` and `project()` below
  // spell out the resulting paths by hand, so they must change together with the variables.
  testing::EnvScope env{{{"JIV_HOME", (testing::tree() / "jh").string()},
                         {"JIV_STATE_DIR", (testing::tree() / "state").string()},
                         {"JIV_REPO_ROOT", (testing::tree() / "repo").string()},
                         {"JIV_GLOBAL_SETTINGS_PATH", (testing::tree() / "no-settings" / "settings.yaml").string()}}};

  fs::path index() const { return testing::tree() / "jh" / "decisions.jsonl"; }
  fs::path project() const { return testing::tree() / "repo" / ".jiv" / "events.jsonl"; }

  // Adds rows to the recall index by rewriting the whole file with the new lines at the end, so a
  // test may call it more than once. Each row is wrapped in an envelope, whose time is the row's
  // own "ts" or a default when it has none.
  void seed(const std::vector<Json>& data, const std::string& type = "operator_decision") const {
    std::string text = fs::exists(index()) ? testing::read_file(index()) : "";
    for (const Json& d : data)
      text += Json{{"ts", d.value("ts", "2026-09-01T00:00:00Z")}, {"type", type}, {"source", "target"}, {"data", d}}
                  .dump() +
              "\n";
    testing::write_file(index(), text);
  }

  // Picks out the retraction envelopes, because the index also holds the seeded rulings.
  std::vector<Json> retractions(const fs::path& journal) const {
    std::vector<Json> out;
    std::istringstream in(event_store::journal_text(journal, {"decision_retracted"}));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
};

// The defaults give a row that counts as a law. Both the authority and the time matter: the agent
// test below makes non-laws by passing "agent" as the authority, or by keeping "operator" with a
// January time.
Json ruling(const std::string& id, const std::string& subject, const std::string& authority = "operator",
            const std::string& ts = "2026-09-01T00:00:00Z") {
  return Json{{"decision_id", id}, {"subject", subject}, {"decision", "rule " + id}, {"authority_source", authority},
              {"ts", ts}};
}

// Runs one retraction with both streams captured. Both captures are closed before returning, since
// gtest allows one capture per stream at a time and the tests call this repeatedly.
Ran retract(bool law_mode, const std::vector<std::string>& args, const Result<CallerAuthority, std::string>& caller) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = law_mode ? run_retract_as(kLawLabel, kLawUsage, args, true, caller)
                      : run_retract_as(kDecideLabel, kDecideUsage, args, false, caller);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

// Needs no stores, because bad arguments end the run before any row is read.
TEST(Retract, UsageErrorsExitTwoWithTheUsageLine) {
  struct Case {
    bool law;
    std::vector<std::string> args;
    std::string error;
  };
  // The flag in each row selects law mode. There "-R" and "--authority" are unknown options and a
  // blank reason counts as missing; in decide mode "-R" is a short form whose error still names
  // "--reason".
  const std::vector<Case> cases = {
      {false, {}, "a subject or decision id is required"},
      {false, {"a", "b"}, "exactly one subject or decision id"},
      {false, {"a", "--reason"}, "--reason needs a value"},
      {false, {"a", "-R"}, "--reason needs a value"},
      {false, {"a", "--authority"}, "--authority needs a value"},
      {false, {"a", "--bogus"}, "no such option: --bogus"},
      {true, {"a", "-R", "why"}, "no such option: -R"},
      {true, {"a", "--authority", "operator", "--reason", "why"}, "no such option: --authority"},
      {true, {"a", "--reason", "   "}, "--reason is required"},
      {true, {"a"}, "--reason is required"},
  };
  for (const auto& c : cases) {
    auto r = retract(c.law, c.args, kOperator);
    EXPECT_EQ(r.code, 2) << c.error;
    // The parse error already contains the line break and the usage, so the whole text is the
    // label, the error, the usage and a final newline.
    EXPECT_EQ(r.err, std::string(c.law ? kLawLabel : kDecideLabel) + ": " + c.error + "\n" +
                         (c.law ? kLawUsage : kDecideUsage) + "\n");
  }
  // Shows two parsing rules at once: a lone "-" is a target, and the later "two" replaces the
  // reason "one" although the two flags are spelled differently.
  auto door = parse_retract_door({"-", "-R", "one", "--reason", "two", "--authority", "team"}, "u", false, true);
  ASSERT_TRUE(door) << door.error();
  EXPECT_EQ(*door, (RetractDoor{"-", "two", std::string("team")}));

  // An unknown authority word parses without error and is rejected afterwards by `run_retract_as`,
  // so this message has no usage line.
  auto odd = retract(false, {"a", "--authority", "boss"}, kOperator);
  EXPECT_EQ(odd.code, 2);
  EXPECT_EQ(odd.err, "jiv backlog decide-retract: --authority 'boss' is not one of operator, team, agent, beastmode\n");
}

TEST(Retract, AnOperatorRetractsALawIntoAllThreeStores) {
  Stores s;
  // The blank subject must come out as "(unscoped)". The second ruling gives the id lookup
  // something to pass over.
  s.seed({ruling("d-0a1b2c3d", "  "), ruling("d-11111111", "merge-order")});
  // The order of trimming and cutting shows in the result: 3004 characters trim to 3000 and cut to
  // 2000 letters. Cutting first would keep two blanks and just 1998 letters.
  const std::string reason = "  " + std::string(3000, 'r') + "  ";
  auto r = retract(true, {"d-0a1b2c3d", "--reason", reason}, kOperator);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "d-0a1b2c3d\n");
  EXPECT_EQ(r.err, "jiv inbox law retract: retracted d-0a1b2c3d. The original decision remains in the append-only "
                   "history.\n");
  // Both journals must hold the same record, with its keys in this order; `attested_by` comes last
  // because it is optional.
  for (const fs::path& journal : {s.project(), s.index()}) {
    auto rows = s.retractions(journal);
    ASSERT_EQ(rows.size(), 1u) << journal;
    const Json& d = rows[0]["data"];
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"retraction_id", "target_decision_id", "subject", "reason",
                                              "retracted_by", "authority_source", "attested_by"}));
    EXPECT_TRUE(std::regex_match(d["retraction_id"].get<std::string>(), std::regex("r-[0-9a-f]{8}")));
    EXPECT_EQ(d["subject"], "(unscoped)");
    EXPECT_EQ(d["reason"], std::string(2000, 'r'));
    EXPECT_EQ(d["attested_by"], "operator");
  }
  // The second path names a file this test never creates, and the rulings were seeded into the
  // index alone, so the single row has to be the retraction stored in the graph.
  auto graph = decision_index::read_store_rows_counted(graph_store::default_graph_path(), testing::tree() / "none.jsonl");
  ASSERT_TRUE(graph) << graph.error();
  ASSERT_EQ(graph->rows.size(), 1u);
  EXPECT_EQ(graph->rows[0]["target_decision_id"], "d-0a1b2c3d");

  // Retracted once: again it is refused, and nothing more is written.
  auto again = retract(true, {"d-0a1b2c3d", "--reason", "x"}, kOperator);
  EXPECT_EQ(again.code, 3);
  EXPECT_EQ(again.err, "jiv law: refused: d-0a1b2c3d is already retracted; nothing live to retract. Nothing was "
                       "recorded.\n");
  EXPECT_EQ(s.retractions(s.project()).size(), 1u);
}

TEST(Retract, TargetsAreFoundByIdOrBySubjectWithTheirRefusals) {
  Stores s;
  // The first two subjects differ just in case and a trailing blank, so they collide as one
  // subject. The third and fourth each share one word with them, which separates near misses from
  // unrelated subjects.
  s.seed({ruling("d-00000001", "merge-order"), ruling("d-00000002", "Merge-Order "), ruling("d-00000003", "merge-window"),
          ruling("d-00000004", "review-order"), ruling("d-00000005", "old"), ruling("d-00000006", "new"),
          ruling("d-0a1b2c3d", "billing")});
  // Retires d-00000005 by naming it in "supersedes", which sets up the refusal that sends the user
  // to the successor.
  s.seed({Json{{"decision_id", "d-00000007"}, {"subject", "new"}, {"supersedes", "d-00000005"},
               {"authority_source", "operator"}}});
  struct Case {
    std::vector<std::string> args;
    std::string refusal;
  };
  // One case for each way a lookup can fail. "order" matches no subject exactly but is part of
  // three, and "merge-window" is rightly not among them. "D-0A1B2C3D" is searched as a subject
  // although its lower-case form is a seeded id, because upper case does not have the shape of an
  // id.
  const std::vector<Case> cases = {
      {{"merge-order", "--reason", "x"},
       "2 live laws under the subject \"merge-order\" (d-00000001, d-00000002). Retract by id, or supersede all but one "
       "with an explicit --supersedes."},
      {{"order", "--reason", "x"},
       "no live law under the subject \"order\". Near: merge-order (d-00000001); Merge-Order  (d-00000002); "
       "review-order (d-00000004)"},
      {{"D-0A1B2C3D", "--reason", "x"}, "no live law under the subject \"D-0A1B2C3D\"."},
      {{"d-99999999", "--reason", "x"}, "decision d-99999999 is not recoverable from the decision index"},
      {{"d-00000005", "--reason", "x"},
       "d-00000005 is superseded and already out of the live set; retract its successor instead"},
  };
  for (const auto& c : cases) {
    auto r = retract(true, c.args, kOperator);
    EXPECT_EQ(r.code, 3) << c.args[0];
    EXPECT_EQ(r.err, "jiv law: refused: " + c.refusal + ". Nothing was recorded.\n") << c.args[0];
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(s.project())) << "a refusal writes nothing";
  // One live law under a subject is its target, whatever its case and blanks.
  auto one = retract(true, {"MERGE-WINDOW", "--reason", "x"}, kOperator);
  EXPECT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.out, "d-00000003\n");
}

TEST(Retract, AnAgentRetractsNoLawButMayRetractADecision) {
  Stores s;
  // No store at all: the agent is refused in law mode before any row is read.
  auto law = retract(true, {"x", "--reason", "why"}, kAgent);
  EXPECT_EQ(law.code, 3);
  EXPECT_EQ(law.err, "jiv law: refused: retracting a law needs operator authority (got chat_attested); run it from "
                     "an attended terminal. Nothing was recorded.\n");

  // Three kinds of row: a law, a decision with agent authority, and an operator ruling whose early
  // time keeps it from being a law.
  s.seed({ruling("d-00000001", "a-law"), ruling("d-00000002", "a-coord", "agent"),
          ruling("d-00000003", "pre-cutover", "operator", "2026-01-01T00:00:00Z")});
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  };
  // The order matters, because the third case really retracts d-00000002, which the second case
  // needs to be live. In the last case the claim equals the resolved authority and still exits 2:
  // "chat_attested" is not among the four words the flag accepts, and that check runs before the
  // lookup.
  const std::vector<Case> cases = {
      {{"d-00000001", "--reason", "x"}, 3,
       "jiv law: refused: retracting a law needs operator authority (got chat_attested); run it from an attended "
       "terminal."},
      {{"d-00000002", "--reason", "x", "--authority", "agent"}, 3,
       "jiv law: refused: --authority agent does not match this caller's resolved authority (chat_attested); state "
       "nothing and let the session speak."},
      {{"d-00000002", "--reason", "x"}, 0, "jiv backlog decide-retract: retracted d-00000002."},
      {{"pre-cutover", "--reason", "x", "--authority", "chat_attested"}, 2, "jiv backlog decide-retract: --authority"},
  };
  for (const auto& c : cases) {
    auto r = retract(false, c.args, kAgent);
    EXPECT_EQ(r.code, c.code) << c.args[0] << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
  }
  auto rows = s.retractions(s.project());
  // Four runs and one success, so exactly one record may be there.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["data"]["retracted_by"], "ab12cd34");
  EXPECT_EQ(rows[0]["data"]["authority_source"], "chat_attested");
  EXPECT_FALSE(rows[0]["data"].contains("attested_by"));

  // A non-law is no law-mode target even for the operator; the gate names the decide door.
  auto not_law = retract(true, {"d-00000003", "--reason", "x"}, kOperator);
  EXPECT_EQ(not_law.code, 3);
  EXPECT_EQ(not_law.err, "jiv law: refused: d-00000003 is not a law-lane decision; retract it with `jiv backlog "
                         "decide-retract d-00000003`. Nothing was recorded.\n");
  // The arguments and the target are fine, so the refusal can come just from the missing caller,
  // whose error text is passed through.
  auto unknown = retract(false, {"d-00000003", "--reason", "x"},
                         Err(std::string("no session identity and no terminal, so nothing here marks a decider")));
  EXPECT_EQ(unknown.code, 3);
  EXPECT_EQ(unknown.err, "jiv law: refused: no session identity and no terminal, so nothing here marks a decider. "
                         "Nothing was recorded.\n");
}

TEST(Retract, AGraphRefusalStillRetractsAndARecallIndexFailureExitsOne) {
  Stores s;
  s.seed({ruling("d-00000001", "a")});
  // The graph's database place is a directory: the graph store refuses, the journals hold.
  fs::create_directories(testing::tree() / "state" / "graph.db");
  // The exit code stays 0 and the id is still printed: losing the graph write is a warning, not a
  // failure.
  auto refused = retract(false, {"d-00000001", "--reason", "x"}, kOperator);
  EXPECT_EQ(refused.code, 0) << refused.err;
  EXPECT_EQ(refused.out, "d-00000001\n");
  EXPECT_TRUE(refused.err.starts_with("jiv backlog decide-retract: retracted d-00000001, but the graph store refused "
                                      "the retraction ("))
      << refused.err;
  EXPECT_NE(refused.err.find("The retraction is durable in the journal and the index.\n"), std::string::npos);
  EXPECT_EQ(s.retractions(s.index()).size(), 1u);
  // The directory has to go before `decision_record` below can open a database at the same path.
  fs::remove_all(testing::tree() / "state" / "graph.db");

  // The rulings in the graph alone, the state home a file: the recall index cannot take the record.
  Json env = {{"ts", "2026-09-01T00:00:00Z"}, {"type", "operator_decision"}, {"source", "target"},
              {"data", ruling("d-00000002", "b")}};
  ASSERT_TRUE(backlog::api::decision_record(graph_store::default_graph_path(), env));
  // Replaces the JIV_HOME set by `Stores`, so the index seeded above is out of reach and the
  // ruling must be found through the graph.
  testing::EnvScope home("JIV_HOME", (testing::tree() / "home-file").string());
  testing::write_file(testing::tree() / "home-file", "x");
  auto missed = retract(false, {"d-00000002", "--reason", "x"}, kOperator);
  EXPECT_EQ(missed.code, 1) << missed.err;
  // The id is printed after the index write, so a run that fails there leaves standard output
  // empty.
  EXPECT_EQ(missed.out, "");
  // The leading newline requires this message to start a line of its own after earlier output.
  EXPECT_NE(missed.err.find("\njiv backlog decide-retract: retracted d-00000002 to the project journal, but the "
                            "recall index write failed ("),
            std::string::npos)
      << missed.err;
  EXPECT_TRUE(missed.err.ends_with("). Run `jiv backlog decide-reindex`; do not re-run the retract command.\n"));
  // One record from each half of the test: the project journal took the second retraction as well,
  // although that run exited 1.
  EXPECT_EQ(s.retractions(s.project()).size(), 2u);
}

// The child half of the terminal test below: it runs only when that test starts
// this binary under a harness-named parent, with no identity variables.
TEST(RetractOnATerminal, ChildHalf) {
  const char* dir = std::getenv("JIV_TEST_RETRACT_CHILD");
  if (!dir) GTEST_SKIP() << "started only by AnAgentWithoutItsVariablesIsStillAnAgent";
  const fs::path root(dir);
  // The paths are built from the directory the parent passed on, not from `testing::tree()`, so
  // the child works on the stores the parent seeded.
  testing::EnvScope env{{{"JIV_HOME", (root / "jh").string()},
                         {"JIV_STATE_DIR", (root / "state").string()},
                         {"JIV_REPO_ROOT", (root / "repo").string()},
                         {"JIV_GLOBAL_SETTINGS_PATH", (root / "no-settings" / "settings.yaml").string()}}};
  // Recorded so that the parent can confirm a terminal was present. Without one, the run would say
  // nothing about whether a terminal makes an agent the operator.
  const bool tty = ::isatty(0) == 1;
  ::testing::internal::CaptureStderr();
  // Goes through the labeled entry, which resolves the caller itself; the other tests pass one in.
  const int code = run_retract_labeled(kLawLabel, kLawUsage, {"d-00000001", "--reason", "mine now"}, true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The result goes back through a file: a first line with the terminal state and the exit code,
  // then the captured error text.
  testing::write_file(root / "child-result", std::string(tty ? "tty " : "no-tty ") + std::to_string(code) + "\n" + err);
}

TEST(RetractOnATerminal, AnAgentWithoutItsVariablesIsStillAnAgent) {
  Stores s;
  s.seed({ruling("d-00000001", "a-law")});
  testing_harness::run_under_harness(testing::tree(), "JIV_TEST_RETRACT_CHILD", "RetractOnATerminal.ChildHalf",
                                     testing::tree());
  // A fatal assertion inside the helper ends just the helper, so the test has to stop here by
  // itself.
  if (HasFatalFailure()) return;
  ASSERT_TRUE(fs::exists(testing::tree() / "child-result")) << "the child half did not run";
  // "tty 3" is the point of the test: standard input was a terminal and no identity variable was
  // set, yet the caller resolved to "chat_attested" rather than to the operator.
  EXPECT_EQ(testing::read_file(testing::tree() / "child-result"),
            "tty 3\njiv law: refused: retracting a law needs operator authority (got chat_attested); run it from an "
            "attended terminal. Nothing was recorded.\n");
  EXPECT_FALSE(fs::exists(s.project()));
}

TEST(Retract, IdsAndTheirShape) {
  for (const char* ok : {"d-0a1b2c3d", "d-00000000"}) EXPECT_TRUE(is_decision_id(ok)) << ok;
  // In turn: upper case, one digit short (9 characters), one digit over (11), a letter outside a
  // to f, and a wrong prefix.
  for (const char* bad : {"D-0A1B2C3D", "d-0a1b2c3", "d-0a1b2c3d0", "d-0a1b2c3g", "x-0a1b2c3d"})
    EXPECT_FALSE(is_decision_id(bad)) << bad;
  EXPECT_TRUE(std::regex_match(random_hex8(), std::regex("[0-9a-f]{8}")));
}

}  // namespace
}  // namespace jiv::law_match
