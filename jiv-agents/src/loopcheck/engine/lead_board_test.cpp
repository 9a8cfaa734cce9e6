/*
 * Runs the board gates over hand-built boards and fire histories, with a shell script in place of
 * jiv. For each case it checks the exit code, the printed record, the journaled event and whether
 * the capacity gate was asked. The script takes its gate answer from a file and logs its calls to
 * another, so both must be reset before each case. A second, smaller test pins the wording of the
 * block message.
 */
#include "loopcheck/engine/lead_board.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "journal/event_store/journal_text.h"
#include "lead/termination/capacity_gate.h"
#include "loopcheck/engine/loopcheck.h"

namespace jiv::loopcheck {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;
using lead_termination::OrgBoard;

// A stand-in `jiv`: every call's words logged, `agents gate-status` answered
// from gate.json, the escalation answered with its presiding lead.
struct StandIn {
  // dir must stay the first member, because the paths after it are built from it during
  // initialisation.
  fs::path dir = t::tree() / "jiv";
  fs::path bin = dir / "jiv", log = dir / "argv", gate = dir / "gate.json";
  // A missing gate file still gives exit status 0 with empty output, because cat's error is
  // dropped. Calls other than gate-status print a presiding lead, which the NoProgress case needs
  // for its escalation. The execute bit is set so the script can be run directly.
  StandIn() {
    t::write_file(bin, "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\n"
                       "if [ \"$1 $2\" = 'agents gate-status' ]; then cat '" + gate.string() + "' 2>/dev/null; exit 0; fi\n"
                       "echo 'lead: L0'\n");
    ::chmod(bin.c_str(), 0755);
  }
  bool asked_gate() const { return t::read_file(log).find("agents gate-status") != std::string::npos; }
};

// Returns the data of each lead_loop_check event in journal order. Lines that do not parse are
// skipped without an exception, and the type is checked again after the filtered read.
std::vector<Json> checks(const fs::path& journal) {
  std::vector<Json> out;
  const std::string text = event_store::journal_text(journal, {"lead_loop_check"});
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    Json doc = Json::parse(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at), nullptr, false);
    // The last line may lack a newline; the position then jumps to the end and the loop stops.
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (doc.is_object() && doc.value("type", "") == "lead_loop_check") out.push_back(doc["data"]);
  }
  return out;
}

// Builds a board whose actionable count equals its rows and whose first_row is the front one, or
// unset when there are none. The unreadable flags and question sessions are left for the caller to
// set.
OrgBoard board(std::vector<std::string> rows, std::vector<std::string> target = {},
               std::vector<std::string> not_read = {}) {
  OrgBoard b;
  b.rows = std::move(rows);
  b.target_rows = std::move(target);
  b.not_read = std::move(not_read);
  if (!b.rows.empty()) b.first_row = b.rows.front();
  b.actionable = static_cast<std::int64_t>(b.rows.size());
  return b;
}

// The gates after the board, over boards the cases give and the fire history
// of the lead: the rows with their no-progress bound and the capacity gate,
// then the unread questions, the lead's own question, the unread sources and
// the clean board.
TEST(LeadBoardGates, EachGateOverTheBoardItIsGiven) {
  // Taken from the function itself, so the expected messages follow its wording instead of
  // repeating it.
  const std::string provider_owner = lead_termination::capacity_owner(std::string("provider_cap"));
  OrgBoard questions = board({});
  questions.questions_unreadable = true;
  OrgBoard own = board({});
  // The lead's key stands second, so the case passes only if the whole list is searched.
  own.question_sessions = {"other", "L9"};
  OrgBoard sources = board({}, {}, {"graph is unreadable: gone"});
  sources.any_unreadable = true;
  // Another session's open question must not end this lead's fire; the unread source still has to
  // block it.
  sources.question_sessions = {"other"};
  struct Case {
    const char* name;
    OrgBoard board;
    std::uint64_t streak;
    std::vector<std::string> last_ids;
    // No value removes the gate file, while an empty string writes an empty one, the gate that
    // answers nothing.
    std::optional<std::string> gate;  // the gate-status answer
    std::string decision;
    std::optional<std::string> reason;
    std::string message;  // the whole message, or its start when it ends with "..."
    std::int64_t actionable;
    std::uint64_t fires;
    bool asks_gate;
    Json journaled;  // the fire's lead_loop_check body (members checked), null for none
  };
  // The three dispatch rows are also the target rows, so a refused spawn leaves 5 - 3 = 2 rows to
  // work now, with ready:d next.
  const std::vector<std::string> five = {"dispatch:a", "dispatch:b", "dispatch:c", "ready:d", "ready:e"};
  const std::vector<std::string> three = {"dispatch:a", "dispatch:b", "dispatch:c"};
  // The streak drives the fires column: 1 with nothing cleared gives 2, 1 with a row cleared gives
  // 1, and 2 with nothing cleared ends at 3 without asking the gate. Cases that allow the exit
  // expect no lead_loop_check event.
  const Case cases[] = {
      {"rows left, none cleared, no dispatch rows", board({"ready:n-1", "ready:n-2"}, {}, {"prs not read: late"}), 1,
       {"ready:n-1", "ready:n-2"}, std::nullopt, "block", std::nullopt,
       "2 actionable; next: ready:n-1; not read: prs not read: late", 2, 2, false,
       Json{{"session_id", "L9"}, {"actionable", 2}, {"actionable_ids", {"ready:n-1", "ready:n-2"}}, {"cleared", false}}},
      {"a row cleared since the last fire resets the streak", board({"ready:n-1"}), 1, {"ready:n-0", "ready:n-1"},
       std::nullopt, "block", std::nullopt, "1 actionable; next: ready:n-1", 1, 1, false,
       Json{{"cleared", true}}},
      {"the third fire with nothing cleared", board({"ready:n-1"}), 2, {"ready:n-1"}, std::nullopt, "allow",
       "NoProgress", "3 fires with nothing cleared; 1 rows still actionable; escalated to the presiding lead...", 1, 3,
       false, nullptr},
      {"spawns refused with rows the lead can work", board(five, three), 0, {}, R"({"verdict":"refused","reason":"provider_cap"})",
       "block", std::nullopt,
       "2 actionable now; next: ready:d; 3 waiting on dispatch capacity (provider_cap; owner: " + provider_owner + ")",
       5, 1, true,
       Json{{"session_id", "L9"}, {"actionable", 5}, {"actionable_now", 2}, {"blocked_on_capacity", 3},
            {"waiting_owner", provider_owner}, {"actionable_ids", five}, {"cleared", false}}},
      {"every row waits on capacity", board(three, three), 0, {}, R"({"verdict":"refused","reason":"provider_cap"})",
       "allow", "NoWork", "fleet saturated: provider_cap; 3 actionable rows all blocked on dispatch capacity; owner: " +
                              provider_owner,
       3, 1, true, nullptr},
      {"every row waits and a queue was not read", board(three, three, {"prs is unreadable: x"}), 0, {},
       R"({"verdict":"refused","reason":"provider_cap"})", "block", std::nullopt,
       "3 rows waiting on dispatch capacity (provider_cap; owner: " + provider_owner + "); not read: prs is unreadable: x",
       3, 1, true, Json{{"actionable", 3}, {"actionable_ids", Json::array()}}},
      {"spawns admitted", board(three, three), 0, {}, R"({"verdict":"admit"})", "block", std::nullopt,
       "3 actionable; next: dispatch:a", 3, 1, true, Json{{"actionable", 3}, {"actionable_ids", three}}},
      {"a gate that answers nothing fails open", board(three, three), 0, {}, std::string(""), "block", std::nullopt,
       "3 actionable; next: dispatch:a", 3, 1, true, Json{{"actionable", 3}}},
      {"questions unreadable", questions, 1, {}, std::nullopt, "block", std::nullopt,
       "board clean but outstanding operator questions are unreadable; blocking completion", 0, 2, false,
       Json{{"actionable", 0}, {"actionable_ids", Json::array()}}},
      {"the lead's own question is open", own, 1, {}, std::nullopt, "allow", "NoWork",
       "waiting on the user: an operator question this lead raised is open; the answer wakes the lead", 0, 1, false,
       nullptr},
      {"sources unreadable", sources, 0, {}, std::nullopt, "block", std::nullopt,
       "board quiet but some sources are unreadable; blocking completion", 0, 1, false, Json{{"actionable", 0}}},
      {"a clean board with a queue cut short", board({}, {}, {"prs not read: over budget"}), 1, {}, std::nullopt,
       "allow", "NoWork", "board clean; exiting NoWork; not read: prs not read: over budget", 0, 1, false, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so checks reads only the events of that case.
    const fs::path base = t::tree() / ("case-" + std::to_string(n++));
    StandIn jiv;
    // Without this, a gate call logged by an earlier case could make asked_gate true here.
    fs::remove(jiv.log);
    if (c.gate) t::write_file(jiv.gate, *c.gate);
    else fs::remove(jiv.gate);
    args::LoopCheckArgs a;
    a.state = base / "lead.md";
    a.cwd = base / "proj";
    fs::create_directories(a.cwd);
    a.events = base / "project.jsonl";
    a.global_events = base / "global.jsonl";
    a.jiv_bin = jiv.bin.string();
    a.driver = "lead";
    LeadFire fire;
    fire.manifest.jiv_id = "L9";
    fire.manifest.scope = "s";
    fire.key = "L9";
    // Fixed for all cases while the manifest keeps its default ceiling. That ceiling must be above
    // 4, or the blocking cases would end in Budget instead.
    fire.history.fires = 3;
    fire.history.fires_since_progress = c.streak;
    fire.history.actionable_ids = c.last_ids;
    auto [code, out] = lead_board_gates(a, fire, c.board);
    EXPECT_EQ(code, 0);
    Json d = Json::parse(out, nullptr, false);
    ASSERT_TRUE(d.is_object()) << out;
    EXPECT_EQ(d["decision"], c.decision);
    EXPECT_EQ(d["termination_reason"], c.reason ? Json(*c.reason) : Json(nullptr));
    const std::string message = d.value("message", "");
    // The three dots are cut off and the rest must match from position 0. This is for the
    // escalated message, whose ending is not pinned.
    if (c.message.size() > 3 && c.message.ends_with("...")) {
      EXPECT_EQ(message.rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(d["actionable"], c.actionable);
    EXPECT_EQ(d["fires"], c.fires);
    EXPECT_EQ(jiv.asked_gate(), c.asks_gate);
    const auto journaled = checks(*a.events);
    // A null expectation means that no event may be journaled. Otherwise there must be exactly
    // one, and only the listed members are compared, so others such as the term may be present.
    if (c.journaled.is_null()) {
      EXPECT_TRUE(journaled.empty()) << Json(journaled).dump();
    } else {
      ASSERT_EQ(journaled.size(), 1u);
      for (const auto& [k, v] : c.journaled.items()) EXPECT_EQ(journaled[0][k], v) << k;
    }
  }
}

TEST(LeadBoardGates, TheBlockMessageNamesTheNextRow) {
  OrgBoard b = board({"ready:n-1", "ready:n-2"}, {}, {"a not read: x", "b is unreadable: y"});
  EXPECT_EQ(org_board_block_message(b), "2 actionable; next: ready:n-1; not read: a not read: x, b is unreadable: y");
  // With neither a first row nor unread entries, the message uses its fallback words and adds no
  // receipt.
  b.first_row.reset();
  b.not_read.clear();
  EXPECT_EQ(org_board_block_message(b), "2 actionable; next: an actionable queue");
}

}  // namespace
}  // namespace jiv::loopcheck
