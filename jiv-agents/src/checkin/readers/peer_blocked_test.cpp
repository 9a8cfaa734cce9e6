/*
 * Checks the blocked-peer reading from the inside out: first the run counter on hand-made tails,
 * then the tail reader on files around its size limit, then the whole reading over a registry and
 * transcripts written under a test tree, and last the page lines. The helpers build transcript
 * lines and registry rows, so a case states just what differs. The full reading depends on
 * environment variables, which must be set before the registry path is resolved.
 */
#include "checkin/readers/peer_blocked.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

namespace jiv::lead_checkin::peer_blocked {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using jiv::testing::write_file;

// Ends with a newline, so calls can be joined with + into a transcript.
std::string at(const std::string& ts, const std::string& text) {
  return Json{{"timestamp", ts}, {"type", "user"}, {"message", {{"content", text}}}}.dump() + "\n";
}

const std::string kRefused = "Stop hook feedback: keep working";

TEST(PeerBlockedRun, CountsTheTrailingBlockedLines) {
  const std::string t1 = "2026-01-01T10:00:00Z", t2 = "2026-01-01T10:05:00Z", t3 = "2026-01-01T10:10:00Z";
  struct Case {
    std::string name, tail;
    std::uint64_t rows;
    std::optional<std::string> since;
  };
  // Each tail isolates one rule of the backward walk. In the second case the timed "ok" line ends
  // the run after one refusal, so the start is t3 and not t1. In the third, plain text and JSON
  // without a time are stepped over, which leaves 2 rows that began at t1. In the fourth, the
  // untimed refusals add to the count, but t2 is the one time found.
  std::vector<Case> cases = {
      {"three timestamped", at(t1, "work") + at(t1, kRefused) + at(t2, "conflicting goal truth") + at(t3, kRefused), 3,
       t1},
      {"stops at the newest unblocked line with a time", at(t1, kRefused) + at(t2, "ok") + at(t3, kRefused), 1, t3},
      {"unblocked lines without a time do not end it",
       at(t1, kRefused) + "plain text\n" + R"({"type":"x"})" "\n" + at(t2, kRefused), 2, t1},
      {"blocked lines without a time count", "Stop hook error: continue working\n" + at(t2, kRefused) +
                                                 R"({"note":"Stop hook feedback"})" "\n", 3, t2},
      {"no timestamped blocked line", "Stop hook feedback\nStop hook feedback\nStop hook feedback\n", 3, std::nullopt},
      {"blank lines and carriage returns", at(t1, kRefused) + "\r\n   \n" + at(t2, kRefused).insert(0, "  "), 2, t1},
      {"markers are case-sensitive", at(t1, "stop hook feedback"), 0, std::nullopt},
      {"empty", "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto run = trailing_run(c.tail);
    EXPECT_EQ(run.rows, c.rows) << c.name;
    // The time is turned back into text, so a mismatch prints readably and a missing time compares
    // as an empty optional.
    EXPECT_EQ(run.since ? std::optional<std::string>(time_text::rfc3339_seconds(*run.since)) : std::nullopt, c.since)
        << c.name;
  }
}

TEST(PeerBlockedRun, TheTailKeepsItsFirstLineOnlyWhenTheFileIsWhole) {
  const std::string first = "first line\n";
  fs::path whole = tree() / "whole.jsonl", longer = tree() / "longer.jsonl";
  // The first line takes 11 bytes, the filler 524,276 and the last newline 1, which makes exactly
  // 524,288: the file fits and nothing is dropped.
  write_file(whole, first + std::string(524'288 - first.size() - 1, 'x') + "\n");
  // One byte more moves the start of the read to offset 1, inside the first line, so that line
  // goes and the tail begins with the filler.
  write_file(longer, "y" + first + std::string(524'288 - first.size() - 1, 'x') + "\n");
  auto a = transcript_tail(whole), b = transcript_tail(longer);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("first line\n"));
  EXPECT_EQ(a->size(), 524'288u);
  EXPECT_TRUE(b->starts_with("xxx"));
  EXPECT_EQ(transcript_tail(tree() / "missing.jsonl"), std::nullopt);
  // The lone 0xFF byte is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The
  // literal is split so that the b is not read as part of the hex escape.
  write_file(tree() / "bad.jsonl", "a\xff" "b\n");
  EXPECT_EQ(*transcript_tail(tree() / "bad.jsonl"), "a\xEF\xBF\xBD" "b\n");
}

state::RegistryEntry peer(const std::string& name, const std::string& session, const std::string& harness,
                          state::AgentStatus status, const std::optional<std::string>& scope) {
  state::RegistryEntry r;
  r.name = name;
  r.short_id = "id-" + name;
  r.cwd = "/w";
  r.harness = harness;
  r.harness_session_id = session;
  r.status = status;
  r.role_scope = scope;
  // The level follows the presence of a scope, not its content, so the peer with the blank scope
  // still gets one and is refused for its blank text.
  if (scope) r.role_level = 1;
  return r;
}

// The working line a minute before the start ends the backward walk. The refusals follow one
// second apart from the start itself, so the run's age is counted from that first refusal.
std::string looping(time_text::Clock::time_point since, int refusals) {
  std::string t = at(time_text::rfc3339_seconds(since - std::chrono::seconds(60)), "working");
  for (int i = 0; i < refusals; ++i)
    t += at(time_text::rfc3339_seconds(since + std::chrono::seconds(i)), kRefused);
  return t;
}

TEST(PeerBlockedReading, ReportsLiveScopedPeersLoopingForAnHour) {
  // Whole seconds, so the run's age is exact.
  const auto now = std::chrono::floor<std::chrono::seconds>(time_text::now());
  // Takes a single digit, since a longer number would break the length of the id.
  auto uuid = [](int n) { return "00000000-0000-4000-8000-00000000000" + std::to_string(n); };
  fs::path projects = tree() / "projects";
  // Points the transcript lookups at the test tree and makes the first id the calling session, so
  // the peer named self must be left out despite its long, old run.
  EnvScope env({{"JIV_CLAUDE_PROJECTS_DIR", projects.string()},
                {"CODEX_HOME", (tree() / "codex").string()},
                {"JIV_HARNESS_SESSION_ID", uuid(1)},
                {"JIV_HARNESS_NAME", "claude"}});
  struct Peer {
    std::string name;
    int n;
    state::AgentStatus status;
    std::optional<std::string> scope;
    std::string harness;
    std::int64_t age;
    int refusals;
  };
  using S = state::AgentStatus;
  // Rejected peers mostly fail one condition and meet the others, so a lost check shows up as an
  // extra row. The ages 7200, 5000 and 3600 of the reported peers set the expected order, which
  // differs from the order they are listed in.
  std::vector<Peer> peers = {
      {"self", 1, S::Busy, "a", "claude", 7200, 5},        // the calling lead itself
      {"older", 2, S::Busy, "a", "claude", 7200, 3},       // reported, first
      {"newer", 3, S::Idle, "b", "claude", 3600, 4},       // reported, second: exactly an hour
      {"young", 4, S::Busy, "a", "claude", 3599, 4},       // a second short of an hour
      {"two", 5, S::Busy, "a", "claude", 7200, 2},         // a run of two
      {"gone", 6, S::Exited, "a", "claude", 7200, 4},      // not live
      {"unteamed", 7, S::Busy, std::nullopt, "claude", 7200, 4},
      {"blank", 8, S::Busy, "  ", "claude", 7200, 4},
      {"gemini", 9, S::Busy, "a", "gemini", 7200, 4},
      {"rollout", 5, S::Busy, "c", "codex", 5000, 3},     // a Codex peer, reported between
  };
  std::vector<state::RegistryEntry> rows;
  for (const auto& p : peers) {
    // The Codex peer shares the number 5 with another peer; the c in its id keeps the two sessions
    // apart.
    const std::string sid = p.harness == "codex" ? "00000000-0000-4000-8000-0000000000c" + std::to_string(p.n) : uuid(p.n);
    rows.push_back(peer(p.name, sid, p.harness, p.status, p.scope));
    // The start lies the given age before now: 3600 is just old enough and 3599 is not.
    const std::string text = looping(now - std::chrono::seconds(p.age), p.refusals);
    if (p.harness == "codex")
      write_file(tree() / "codex/sessions/2026/01/01" / ("rollout-2026-01-01T00-00-00-" + sid + ".jsonl"), text);
    else
      write_file(projects / "-w" / (sid + ".jsonl"), text);
  }
  rows.push_back(peer("lost", "00000000-0000-4000-8000-000000000099", "claude", S::Busy, "a"));  // no transcript
  // The registry is written through the store's own update, so the reading decodes what the store
  // really saves.
  auto done = state::update_registry(paths::AgentsHome::from_env().registry_json(),
                                     [&](state::Registry& reg) { reg.agents = rows; });
  ASSERT_TRUE(done.has_value()) << done.error().message();

  auto got = reading_at(now);
  ASSERT_TRUE(std::holds_alternative<Json>(got)) << std::get<std::string>(got);
  const Json& v = std::get<Json>(got);
  // Stops here on a wrong count, because the checks below index three elements.
  ASSERT_EQ(v.size(), 3u) << v.dump();
  // The oldest run comes first. The Codex row was stored last but one, so its middle place shows
  // that the result is sorted and not left in registry order.
  EXPECT_EQ(v[0]["holder"], "older");
  EXPECT_EQ(v[0]["rows"], 3);
  EXPECT_EQ(v[1]["holder"], "rollout");
  EXPECT_EQ(v[1]["harness"], "codex");
  EXPECT_EQ(v[2]["holder"], "newer");
  const std::string since = time_text::rfc3339_seconds(now - std::chrono::seconds(3600));
  // The dumped text fixes the key order, the number form of the count and the full wording of the
  // line.
  EXPECT_EQ(v[2].dump(), Json({{"holder", "newer"},
                               {"harness", "claude"},
                               {"since", since},
                               {"rows", 4},
                               {"line", "PEER BLOCKED: newer (claude) looping on Stop-hook refusals since " + since +
                                            " (4 trailing blocked rows); jiv agents resume newer restores the "
                                            "promoted sandbox and objective"}})
                             .dump());
  // Feeds the value back as a reading, which shows that the page repeats the stored line
  // unchanged.
  auto page = lines({Reading::of_value("peer_blocked", v)});
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[2], v[2]["line"]);
}

TEST(PeerBlockedLines, TheRowsLinesOrTheFailure) {
  EXPECT_TRUE(lines({}).empty());
  EXPECT_TRUE(lines({Reading::of_value("peer_blocked", Json::array())}).empty());
  EXPECT_TRUE(lines({Reading::of_value("peer_blocked", Json::object())}).empty());
  // Of the five elements, only the two objects with a text line come through; the number, the
  // empty object and the bare string are skipped.
  EXPECT_EQ(lines({Reading::of_value("peer_blocked", Json::parse(R"([{"line":"a"},{"line":3},{},"x",{"line":"b"}])"))}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lines({Reading::failed("peer_blocked", "registry unreadable: gone")}),
            (std::vector<std::string>{"READER FAILED peer_blocked: registry unreadable: gone"}));
}

}  // namespace
}  // namespace jiv::lead_checkin::peer_blocked
