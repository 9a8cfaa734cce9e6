/*
 * Checks the blocked-child read step by step and then as a whole. The first three tests call
 * candidate selection, the bus scan and row building directly with small hand-made inputs. The
 * last two write a journal beside the agents home and run `read_blocked_children` through it,
 * steering the bus, the watchdog command and the project config by environment variables and files
 * under the test tree. Times in the first test are offsets from `kTen`, so each age can be read
 * off the call.
 */
#include "board/org/blocked.h"

#include <chrono>
#include <ctime>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"

namespace t = jiv::testing;
namespace ob = jiv::org_board;
namespace fs = std::filesystem;
using jiv::json_text::Json;
using ob::BlockedRow;

namespace {

// 2026-01-01T10:00:00Z
constexpr std::int64_t kTen = 1767261600;

// Reason and evidence are fixed since candidate selection does not look at them; pass
// `std::nullopt` for an event that names no node.
BlockedRow blocked(const std::string& run, const std::string& ts, std::optional<std::string> node = "n1") {
  return BlockedRow{ts, run, "stuck", std::move(node), std::nullopt};
}

// Reduces candidates to their sessions so that order can be compared in one expression.
std::vector<std::string> runs_of(const std::vector<ob::BlockedCandidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.row.run);
  return out;
}

}  // namespace

TEST(BlockedChildren, CandidatesKeepTheEarliestEventOfAClaimedOpenNodePastTheGrace) {
  // Each map differs from the accepted case in one value, so a dropped row points to one rule.
  const std::map<std::string, std::string> live{{"n1", "live"}}, stale{{"n1", "stale"}};
  const std::map<std::string, std::int64_t> none;
  const std::map<std::string, std::string> open{{"n1", "open"}}, done{{"n1", "done"}};
  // Two events of one session: the earlier one, aged from 10:00.
  auto two = ob::resolve_blocked_child_candidates(
      {blocked("s1", "2026-01-01T10:30:00Z"), blocked("s1", "2026-01-01T10:00:00Z")}, live, none, open, 30,
      kTen + 45 * 60);
  ASSERT_EQ(two.size(), 1u);
  // The earlier event stands second in the input, so this fails if the first one seen is simply
  // kept.
  EXPECT_EQ(two[0].row.ts, "2026-01-01T10:00:00Z");
  // Aged from 10:00 and not from 10:30, which would give 15 and fall under the grace.
  EXPECT_EQ(two[0].age_minutes, 45);
  const auto one = std::vector<BlockedRow>{blocked("s1", "2026-01-01T10:00:00Z")};
  // The two sides of the limit: 29 minutes is too young, exactly 30 is enough.
  EXPECT_TRUE(ob::resolve_blocked_child_candidates(one, live, none, open, 30, kTen + 29 * 60).empty());
  EXPECT_EQ(ob::resolve_blocked_child_candidates(one, live, none, open, 30, kTen + 30 * 60).size(), 1u);
  // From here the row is 60 minutes old, well past the grace, so only the stale claim, the done
  // node or the missing claim can drop it.
  EXPECT_TRUE(ob::resolve_blocked_child_candidates(one, stale, none, open, 30, kTen + 3600).empty());
  EXPECT_TRUE(ob::resolve_blocked_child_candidates(one, live, none, done, 30, kTen + 3600).empty());
  EXPECT_TRUE(ob::resolve_blocked_child_candidates(one, {}, none, open, 30, kTen + 3600).empty());
  // Claimed again after the block.
  EXPECT_TRUE(
      ob::resolve_blocked_child_candidates(one, live, {{"n1", (kTen + 60) * 1000}}, open, 30, kTen + 3600).empty());
  // Node `n1` is claimed and open here, yet an event without a node has nothing to look up and is
  // dropped.
  EXPECT_TRUE(ob::resolve_blocked_child_candidates({blocked("s2", "2026-01-01T10:00:00Z", std::nullopt)}, live, none,
                                                   open, 30, kTen + 3600)
                  .empty());
  // The rows come out in session order, whatever the journal's.
  EXPECT_EQ(runs_of(ob::resolve_blocked_child_candidates(
                {blocked("b", "2026-01-01T10:00:00Z"), blocked("a", "2026-01-01T10:00:00Z")}, live, none, open, 30,
                kTen + 3600)),
            (std::vector<std::string>{"a", "b"}));
}

TEST(BlockedChildren, TheBusIsScannedOldestSegmentFirstForLaterMailNotFromTheChild) {
  const fs::path bus = t::tree() / "bus";
  // Two real generations and two names whose suffix is no number. With 2 and 10 together, sorting
  // by name would give another order than sorting by value.
  for (const char* n : {"messages.jsonl.2", "messages.jsonl.10", "messages.jsonl.old", "messages.jsonl."})
    t::write_file(bus / n, "");
  t::write_file(bus / "messages.jsonl", "");
  const auto segments = ob::bus_segments_oldest_first(bus / "messages.jsonl");
  EXPECT_EQ(segments, (std::vector<fs::path>{bus / "messages.jsonl.10", bus / "messages.jsonl.2", bus / "messages.jsonl"}));

  // Builds one bus line; an empty `from` leaves the key out, as in a message with no sender.
  const auto line = [](const std::string& to, const std::string& from, const std::string& ts) {
    Json m{{"to", to}, {"ts", ts}};
    if (!from.empty()) m["from"] = from;
    return m.dump() + "\n";
  };
  // Mail from 09:00 precedes the block at 10:00 and must not count. The broken line after it must
  // not end the scan.
  t::write_file(bus / "messages.jsonl.10", line("early", "lead", "2026-01-01T09:00:00Z") + "not json\n");
  // Late enough to count, but sent by the child itself.
  t::write_file(bus / "messages.jsonl.2", line("self", "self", "2026-01-01T11:00:00Z"));
  t::write_file(bus / "messages.jsonl", line("late", "lead", "2026-01-01T11:00:00Z") +
                                            line("holder-s", "lead", "2026-01-01T11:00:00Z"));
  const std::string at = "2026-01-01T10:00:00Z";
  // All four blocked at the same moment, so the outcome depends on the mail alone. `held` gets no
  // mail under its own name and can be answered only through `holder-s`.
  const std::vector<ob::BlockedChild> children = {
      {"early", std::nullopt, at}, {"self", std::nullopt, at}, {"late", std::nullopt, at}, {"held", "holder-s", at}};
  const auto answered = ob::mail_answered_since(bus / "messages.jsonl", children);
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, (std::map<std::string, bool>{{"early", false}, {"self", false}, {"late", true}, {"held", true}}));
  // A bus directory that does not exist is a finished scan with no answers, which differs from the
  // empty optional of a cut one.
  const auto missing = ob::mail_answered_since(t::tree() / "nowhere" / "messages.jsonl", children);
  EXPECT_EQ(missing->at("late"), false);
  // A scan the deadline has passed is cut, never read as "nobody answered".
  std::string many;
  // The clock is asked at every 256th line of a segment, so the file needs at least that many for
  // the past deadline to be noticed; the two rotated segments are far shorter.
  for (int i = 0; i < 600; ++i) many += line("x", "y", "2026-01-01T11:00:00Z");
  t::write_file(bus / "messages.jsonl", many);
  EXPECT_FALSE(ob::mail_answered_since(bus / "messages.jsonl", children, ob::BoardClock::now() - std::chrono::seconds(1)));
}

TEST(BlockedChildren, TheRowsOfTheUnansweredWithTheirVerdicts) {
  // Fields run in the order ts, run, reason, node, evidence, followed by the age. The second
  // candidate is answered below and must vanish.
  const std::vector<ob::BlockedCandidate> cs = {{{"ts", "a", "why", "n1", "ev"}, 31}, {{"ts", "b", "", "n2", {}}, 40}};
  const auto rows = ob::filter_unanswered_by_mail(cs, {{"a", false}, {"b", true}}, {{"a", "distressed"}});
  ASSERT_EQ(rows.size(), 1u);
  // Compared as text, which pins the key order as well as the values.
  EXPECT_EQ(rows[0].dump(),
            R"({"id":"n1","session":"a","reason":"why","evidence":"ev","age_minutes":31,"watchdog_verdict":"distressed"})");
}

TEST(BlockedChildren, TheReadOverTheJournalClaimsAndTheWatchdog) {
  const fs::path home = jiv::paths::AgentsHome::from_env().path();
  const fs::path journal = home.parent_path() / "events.jsonl";
  // The holders are crossed on purpose: A blocks on `n1`, which S holds, and B blocks on `n2`,
  // which A holds.
  const auto claims = ob::SourceRead::read(Json::parse(
      R"([{"key":"node:n1","state":"live","session_id":"S"},{"key":"node:n2","state":"live","session_id":"A"}])"));
  // `n2` is absent from the graph and must still pass as open.
  const std::optional<std::vector<Json>> graph = std::vector<Json>{Json{{"id", "n1"}, {"status", "open"}}};
  const auto far = ob::BoardClock::now() + std::chrono::seconds(60);
  // Points at a directory that is not there, so no child has an answer.
  t::EnvScope bus("JIV_BUS_DIR", (t::tree() / "nobus").string());
  {
    // No events: an empty read, nothing else asked.
    t::EnvScope py("JIV_PY", (t::tree() / "no-such-jiv-py").string());
    const auto r = ob::read_blocked_children(t::tree(), claims, graph, far, "nr");
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(*r.value, Json::array());
  }
  // Stamps from 2020 are past the default grace whenever the test runs. B's event carries no
  // `data`, so its row must do without a reason.
  t::write_file(journal, Json{{"type", "blocked"}, {"ts", "2020-01-01T00:00:00Z"}, {"run", "A"}, {"node", "n1"},
                              {"data", {{"reason", "help"}}}}
                                 .dump() +
                             "\n" +
                             Json{{"type", "blocked"}, {"ts", "2020-01-01T00:00:00Z"}, {"run", "B"}, {"node", "n2"}}
                                 .dump() +
                             "\n");
  // The watchdog stand-in logs the session list it was handed and answers for S only.
  const fs::path fake = t::tree() / "fake";
  // No entry for A, so its verdict has to come from its holder S; B has an entry, but a number.
  t::write_file(fake / "answers" / "distress-verdicts.json", R"({"S":"wedged","B":7})");
  t::EnvScope jivpy({{"JIV_PY", t::fake_bin("jiv-py").string()}, {"JIV_FAKE_DIR", fake.string()}});
  const auto r = ob::read_blocked_children(t::tree(), claims, graph, far, "nr");
  ASSERT_FALSE(r.error) << *r.error;
  const Json call = Json::parse(t::read_file(fake / "calls.jsonl"));
  // A is both a child and B's holder, yet is listed once, and the order is that of first sight.
  EXPECT_EQ(call["argv"], Json::array({"agents", "distress-verdicts", "--sessions", R"(["A","S","B"])"}));
  ASSERT_EQ(r.value->size(), 2u) << *r.value;
  EXPECT_EQ((*r.value)[0]["session"], "A");
  // Taken from S, since A itself has no entry.
  EXPECT_EQ((*r.value)[0]["watchdog_verdict"], "wedged");
  // The 7 is not text and gives no verdict.
  EXPECT_EQ((*r.value)[1]["watchdog_verdict"], nullptr);
  // Not admitted, or admitted but past its deadline: the not-read text, cut.
  for (const auto& d : {std::optional<ob::BoardClock::time_point>{}, std::optional{ob::BoardClock::now()}}) {
    // The second deadline is the present moment, which by the time of the call is reached; the
    // entry check counts an equal time as passed.
    const auto late = ob::read_blocked_children(t::tree(), claims, graph, d, "not-read: after x");
    EXPECT_EQ(late.error, "not-read: after x");
    EXPECT_TRUE(late.truncated);
  }
}

TEST(BlockedChildren, AGraceThatIsNoIntegerFallsBackToThirtyMinutes) {
  const fs::path home = jiv::paths::AgentsHome::from_env().path();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  char stamp[32];
  // An age of 35 minutes lies between the graces of 30 and 40 tried below, so the row count tells
  // which one was applied.
  const std::time_t at = static_cast<std::time_t>(now - 35 * 60);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
  t::write_file(home.parent_path() / "events.jsonl",
                Json{{"type", "blocked"}, {"ts", stamp}, {"run", "A"}, {"node", "n1"}}.dump() + "\n");
  const auto claims = ob::SourceRead::read(Json::parse(R"([{"key":"node:n1","state":"live","session_id":"S"}])"));
  // The graph was read but is empty, so `n1` has no status and counts as open.
  const std::optional<std::vector<Json>> graph = std::vector<Json>{};
  // The watchdog command does not exist, and the read must succeed all the same.
  t::EnvScope env({{"JIV_BUS_DIR", (t::tree() / "nobus").string()}, {"JIV_PY", (t::tree() / "no-jiv-py").string()}});
  const fs::path project = t::tree() / "project";
  // `"abc"` is a TOML string and falls back to 30, so the row stays; 40 drops it because 35 is
  // less; a written 30 keeps it.
  for (const auto& [grace, rows] : {std::pair<std::string, size_t>{"\"abc\"", 1}, {"40", 0}, {"30", 1}}) {
    t::write_file(project / ".jiv" / "config.toml", "[lead]\nblocked_child_grace_minutes = " + grace + "\n");
    const auto r = ob::read_blocked_children(project, claims, graph, ob::BoardClock::now() + std::chrono::seconds(60),
                                             "nr");
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.value->size(), rows) << grace;
  }
}
