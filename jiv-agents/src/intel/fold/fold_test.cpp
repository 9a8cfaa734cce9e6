/*
 * Checks the session fold, the relay facets, the head-change count and the turn time conversion on
 * small hand-built inputs. The helpers build JSON rows ending in a line feed, so joining their
 * results with + makes a transcript, a journal or a bus file. A Fixture writes these texts under
 * the test tree and loads them through the real indexes and sources before it folds. A fold uses
 * up the submits it binds, so the tables of fold cases make a new Fixture per case.
 */
#include "intel/fold/fold.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::intel {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

constexpr std::uint64_t kT0 = 1740830400;  // 2025-03-01T12:00:00Z

// Gives a whole second without a fraction and anything else with three digits: kT0 + 200.5 becomes
// 2025-03-01T12:03:20.500Z. Tests compare row fields with this text, so both forms must match what
// the transcript holds.
std::string stamp(double secs) {
  const auto whole = static_cast<std::uint64_t>(secs);
  std::string s = time_text::rfc3339_like_from_secs(whole);
  // A double this large holds a fraction such as .7 only approximately, so half a millisecond is
  // added before the cast cuts; without it 700 ms could come out as 699.
  const auto ms = static_cast<int>((secs - static_cast<double>(whole)) * 1000.0 + 0.5);
  if (ms == 0) return s;
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", ms);
  // The first 19 characters run up to the seconds; this drops the closing Z so that the fraction
  // can go in front of a new one.
  return s.substr(0, 19) + frac + "Z";
}

// Without a time the row has no timestamp member at all, which makes a turn that can be counted
// but not bound to a submit.
std::string user_line(const std::string& text, std::optional<double> at) {
  Json row = {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}};
  if (at) row["timestamp"] = stamp(*at);
  return json_text::compact_dumps(row) + "\n";
}

// The time given here is what a later operator turn's response time is measured from.
std::string assistant_line(const std::string& id, double at) {
  Json row = {{"type", "assistant"},
              {"timestamp", stamp(at)},
              {"message", {{"id", id}, {"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", "ok"}}})},
                           {"usage", {{"input_tokens", 3}, {"output_tokens", 4}}}}}};
  return json_text::compact_dumps(row) + "\n";
}

// A journal row in which only the harness session and the submit time in Unix milliseconds vary.
// The session is pasted into the JSON text as it is, so it must need no escaping.
std::string fold_submit(const std::string& session, std::int64_t at_ms) {
  return R"({"ts":"2025-03-01T12:00:00Z","type":"operator_submit","source":"daemon","data":{"mux_session":"s1",)"
         R"("pane":"%3","via":"pane","resolution":"ok","harness_session":")" +
         session + R"(","submit_ms":)" + std::to_string(at_ms) + "}}\n";
}

// The context has no rollup store, so the folds made through it read their transcript in full.
// Call witness and bus before fold: each writes its file and replaces the index in the context,
// and a fold sees just what is loaded by then.
struct Fixture {
  fs::path root = testing::tree() / "fold";
  transcript_source::ClaudeSource source{root / "projects"};
  FoldCtx ctx;

  // Far enough after kT0 that a transcript with the default modification time is long past the
  // idle bound; a test of that bound sets its own time.
  Fixture() { ctx.now = kT0 + 100000; }

  void witness(const std::string& submits) {
    testing::write_file(root / "events.jsonl", submits);
    ctx.witness = operator_witness::SubmitIndex::load(root / "events.jsonl");
  }
  void bus(const std::string& lines) {
    testing::write_file(root / "bus" / "messages.jsonl", lines);
    ctx.bus = provenance::BusIndex::load(root / "bus" / "messages.jsonl");
  }
  // The file name comes from the session id, so a second call with the same id overwrites the
  // first transcript. The size handed on is that of the text just written.
  SessionRow fold(const std::string& transcript, std::uint64_t mtime = kT0, const std::string& session = "S1") {
    fs::path p = root / "projects" / "-w" / (session + ".jsonl");
    testing::write_file(p, transcript);
    transcript_source::SessionFile file{p, session, mtime, transcript.size()};
    return fold_session("claude", file, source, ctx);
  }
};

TEST(FoldSession, UnknownTurnsBindToSubmitsInTranscriptOrder) {
  Fixture f;
  const std::int64_t ms = static_cast<std::int64_t>(kT0) * 1000;
  // The submits lie 1000 ms before the turn at +100 s and 500 ms before the command at +200 s. The
  // first turn takes one and leaves none for the turn at +101 s; the command takes the other, so
  // the turn at +200.5 s stays unknown.
  f.witness(fold_submit("S1", ms + 100'000 - 1000) + fold_submit("S1", ms + 200'000 - 500));
  SessionRow r = f.fold(assistant_line("m1", kT0) + user_line("untimed", std::nullopt) +
                        user_line("first", kT0 + 100) + user_line("second", kT0 + 101) +
                        user_line("<command-name>/compact</command-name>", kT0 + 200) +
                        user_line("after the command", kT0 + 200.5));
  EXPECT_EQ(r.counters["operator"], 1u);
  EXPECT_EQ(r.counters["unknown"], 3u);  // untimed, second, and the turn the command's submit would have fit
  EXPECT_EQ(r.counters["harness_command_invocation"], 1u);
  EXPECT_EQ(r.operator_turns, (std::vector<std::string>{stamp(kT0 + 100)}));
  // From the assistant row at kT0 to the bound turn at kT0 + 100.
  EXPECT_EQ(r.response_s, (std::vector<std::uint64_t>{100}));
  EXPECT_EQ(r.kind, "attended");
  // A row carries every label, zeros included. The lookups above would insert a name that is no
  // label, so this size also confirms their spelling.
  EXPECT_EQ(r.counters.size(), provenance::Provenance::all_labels().size());
  // Both submits are used up although one operator turn was counted: the other went to the
  // command.
  EXPECT_EQ(f.ctx.witness.bound(), 2u);
}

TEST(FoldSession, DerivedFieldsAtTheirBounds) {
  struct Case {
    double second_turn;
    std::uint64_t age;
    bool substantive, idle;
    std::int64_t duration;
  };
  // The cases sit on either side of two bounds. From +0.25 s to +60.7 s is 60.45 s, cut to 60 and
  // substantive; to +59.9 s it is 59.65 s, cut to 59 and not. An age of 1800 s is idle, 1799 s is
  // not.
  const Case cases[] = {
      {kT0 + 60.7, 1800, true, true, 60},
      {kT0 + 59.9, 1799, false, false, 59},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.ctx.now = kT0 + c.age;
    SessionRow r = f.fold(user_line("one", kT0 + 0.25) + user_line("two", c.second_turn), kT0);
    EXPECT_EQ(r.started, "2025-03-01T12:00:00Z");
    EXPECT_EQ(r.duration_s, c.duration);
    EXPECT_EQ(r.substantive, c.substantive) << c.second_turn;
    EXPECT_EQ(r.idle, c.idle) << c.age;
    EXPECT_EQ(r.counters["unknown"], 2u);
  }
}

TEST(FoldSession, KeepaliveOnlyAndUnreadableTranscripts) {
  Fixture f;
  // The middle line does not parse and is passed over without ending the fold, so the blank turn
  // after it is still reached.
  SessionRow k = f.fold(user_line("[cache-keepalive] ping", kT0) + "not json\n" + user_line("   ", kT0 + 5));
  EXPECT_EQ(k.counters["keepalive"], 1u);
  EXPECT_EQ(k.kind, "unattended");
  EXPECT_FALSE(k.substantive);
  EXPECT_EQ(k.duration_s, 0);  // the blank turn adds no time

  f.bus(R"({"id":"m1","ts":"2025-03-01T12:00:00Z","from":"a","to":"b","body":"hello there","meta":{"to_session":"GONE"}})" "\n");
  // No file is written under this path. The row must still come back, with zero counters and no
  // times, and with the mail, which is found through the bus and not through the transcript.
  transcript_source::SessionFile missing{f.root / "projects" / "-w" / "GONE.jsonl", "GONE", 0, 0};
  SessionRow u = fold_session("claude", missing, f.source, f.ctx);
  for (const auto& [label, n] : u.counters) EXPECT_EQ(n, 0u) << label;
  EXPECT_FALSE(u.started);
  EXPECT_FALSE(u.duration_s);
  EXPECT_EQ(u.kind, "unattended");
  ASSERT_EQ(u.relay.size(), 1u);
  EXPECT_FALSE(u.relay[0].delivered);
}

TEST(FoldSession, KindIsAttendedExactlyWithAnOperatorUnknownOrRelayTurn) {
  struct Case {
    std::string transcript;
    const char* kind;
  };
  // No submits are loaded, so the plainly typed text counts as unknown, and that alone makes a
  // session attended. A command, an interruption marker or an empty transcript does not.
  const Case cases[] = {
      {user_line("typed by someone", kT0), "attended"},
      {user_line("<task-notification>done</task-notification>", kT0), "attended"},
      {user_line("Another Claude session sent a message: hi", kT0), "attended"},
      {user_line("<command-name>/clear</command-name>", kT0), "unattended"},
      {user_line("[Request interrupted by user]", kT0), "unattended"},
      {"", "unattended"},
  };
  for (const auto& c : cases) {
    Fixture f;
    SessionRow r = f.fold(c.transcript);
    EXPECT_EQ(r.kind, c.kind) << c.transcript;
    // A Claude transcript always folds its activity: the four members come together.
    EXPECT_TRUE(r.tokens && r.lines && r.tool_errors && r.languages);
  }
  Fixture f;
  // The marker that leaves the session unattended is still counted as an interruption.
  EXPECT_EQ(f.fold(user_line("[Request interrupted by user]", kT0)).interruptions, 1u);
}

// The sender's session is optional because a row without one can have no reply matched to it. The
// receiving session sits under meta, the sending one at the top level.
std::string bus_row(const std::string& id, const std::string& ts, const std::string& body, std::optional<std::string> from,
                    const std::string& to) {
  Json row = {{"id", id}, {"ts", ts}, {"from", "x"}, {"to", "y"}, {"body", body}, {"meta", {{"to_session", to}}}};
  if (from) row["from_session"] = *from;
  return json_text::compact_dumps(row) + "\n";
}

// Makes n different words, words(3) being "w0 w1 w2", to land exactly on the word bound.
std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " w" : "w") + std::to_string(i);
  return s;
}

TEST(RelayFacets, EachRuleOfAFacet) {
  Fixture f;
  // The latest message is written first, so the expected order shows sorting by time. It is also
  // the duplicate: its body equals that of m-dup once trimmed, and m-dup is one minute earlier.
  // The row addressed to S2 must not appear.
  f.bus(bus_row("m-late", "2025-03-01T12:09:00Z", "second copy", "P", "S1") +
        bus_row("m-id", "2025-03-01T12:01:00Z", "body not in text", "P", "S1") +
        bus_row("m-body", "2025-03-01T12:02:00Z", "  the trimmed body  ", std::nullopt, "S1") +
        bus_row("m-blank", "2025-03-01T12:03:00Z", "x", "Q", "S1") +
        bus_row("m-80", "2025-03-01T12:04:00Z", words(80), "R", "S1") +
        bus_row("m-81", "2025-03-01T12:05:00Z", words(81), "Nots", "S1") +
        bus_row("m-ctl", "2025-03-01T12:06:00Z", "a\nb\n   control: stop", "P", "S1") +
        bus_row("m-xctl", "2025-03-01T12:07:00Z", "a\nxcontrol: stop", "P", "S1") +
        bus_row("m-dup", "2025-03-01T12:08:00Z", "second copy ", "Q", "S1") +
        bus_row("other", "2025-03-01T12:00:00Z", "not mine", "P", "S2") +
        // Replies: S1 to P later than m-id; S1 to Q with no readable time; S1 to R before m-80.
        bus_row("r1", "2025-03-01T12:01:30Z", "reply", "S1", "P") +
        bus_row("r2", "garbled", "reply", "S1", "Q") +
        bus_row("r3", "2025-03-01T12:03:59Z", "reply", "S1", "R") +
        bus_row("r4", "2025-03-01T12:30:00Z", "reply", "S1", "Nots"));
  // Holds one message's id and another's body without its outer blanks, the two ways to count as
  // delivered. Keep the letter x out of this text: it is the whole body of m-blank, which would
  // then be delivered too.
  const std::string text = "got m-id and the trimmed body";
  auto facets = relay_facets(f.ctx.bus, "S1", text);
  std::vector<std::string> ids;
  for (const auto& x : facets) ids.push_back(x.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m-id", "m-body", "m-blank", "m-80", "m-81", "m-ctl", "m-xctl", "m-dup",
                                           "m-late"}));
  // An id that is not found fails the test and yields an empty facet, so the remaining cases are
  // still checked.
  auto by = [&](const std::string& id) {
    for (const auto& x : facets)
      if (x.id == id) return x;
    ADD_FAILURE() << id;
    return RelayFacet{};
  };
  struct Case {
    std::string id;
    bool delivered, answered, within, control, duplicate;
  };
  const Case cases[] = {
      {"m-id", true, true, true, false, false},
      {"m-body", true, false, true, false, false},  // no sender: never answered
      {"m-blank", false, false, true, false, false},  // the reply's time does not read
      {"m-80", false, false, true, false, false},   // the reply came before it
      {"m-81", false, true, false, false, false},
      {"m-ctl", false, false, true, true, false},  // P's only reply came before it
      {"m-xctl", false, false, true, false, false},
      {"m-dup", false, false, true, false, false},  // the first of its body in ts order
      {"m-late", false, false, true, false, true},
  };
  for (const auto& c : cases) {
    RelayFacet x = by(c.id);
    EXPECT_EQ(x.delivered, c.delivered) << c.id;
    EXPECT_EQ(x.answered, c.answered) << c.id;
    EXPECT_EQ(x.within_contract, c.within) << c.id;
    EXPECT_EQ(x.control, c.control) << c.id;
    EXPECT_EQ(x.duplicate, c.duplicate) << c.id;
  }
  EXPECT_EQ(by("m-80").words, 80u);
  EXPECT_EQ(by("m-body").from_session, std::nullopt);
}

TEST(RelayFacets, EqualTimesKeepBusOrder) {
  Fixture f;
  // Rows b and a share a time and keep the order they were written in, not the order of their ids;
  // z was written first but is five seconds later.
  f.bus(bus_row("z", "2025-03-01T12:00:05Z", "one", "P", "S1") + bus_row("b", "2025-03-01T12:00:00Z", "two", "P", "S1") +
        bus_row("a", "2025-03-01T12:00:00Z", "three", "P", "S1"));
  std::vector<std::string> ids;
  for (const auto& x : relay_facets(f.ctx.bus, "S1", "")) ids.push_back(x.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "z"}));
}

TEST(RelayFacets, ASendersUnreadableTimeCountsAnyReplyWithATime) {
  Fixture f;
  // The message's own time does not parse, so there is no lower bound and even a reply dated years
  // earlier answers it. An unreadable time on the reply has the opposite effect, as m-blank shows
  // above.
  f.bus(bus_row("m", "whenever", "hi", "P", "S1") + bus_row("r", "2020-01-01T00:00:00Z", "back", "S1", "P"));
  auto facets = relay_facets(f.ctx.bus, "S1", "");
  ASSERT_EQ(facets.size(), 1u);
  EXPECT_TRUE(facets[0].answered);
}

TEST(CommitsFor, HeadChangesOfTheBoundSessions) {
  // Builds the two shapes an event may have: members under data with a type, or members at the top
  // level with a kind.
  auto ev = [](const std::string& fp, const std::string& session = "S1", bool nested = true) {
    if (nested) return Json{{"type", "loop_check"}, {"data", {{"session_id", session}, {"fingerprint", fp}}}};
    return Json{{"kind", "loop_check"}, {"session_id", session}, {"fingerprint", fp}};
  };
  struct Case {
    std::vector<Json> events;
    std::vector<std::string> sessions;
    std::uint64_t want;
  };
  // The first case has the heads a, a, b, b, a, which makes two changes. A fingerprint without a
  // bar is a head as a whole. Heads of the listed sessions form one sequence, so a from S1
  // followed by b from S2 is one change, while an unlisted session or another event type adds
  // nothing.
  const Case cases[] = {
      {{ev("a|1"), ev("a|2"), ev("b|1"), ev("b|1"), ev("a|3")}, {"S1"}, 2},
      {{ev("A"), ev("B"), ev("A")}, {"S1"}, 2},
      {{ev("a|1"), ev("|x"), ev("b|1")}, {"S1"}, 1},  // an empty head is skipped
      {{ev("a|1", "S1", false), ev("b|1", "S2")}, {"S1", "S2"}, 1},
      {{ev("a|1"), ev("b|1", "S3")}, {"S1"}, 0},
      {{ev("a|1"), ev("b|1")}, {}, 0},
      {{Json{{"type", "other"}, {"data", {{"session_id", "S1"}, {"fingerprint", "z"}}}}, ev("a")}, {"S1"}, 0},
      {{}, {"S1"}, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(FoldCtx::commits_for(cases[i].events, cases[i].sessions), cases[i].want) << i;
}

TEST(FoldSession, TheBindingGivesNodePrAndCommits) {
  Fixture f;
  f.ctx.loop_checks = {Json{{"type", "loop_check"}, {"data", {{"session_id", "S0"}, {"fingerprint", "a|1"}}}},
                       Json{{"type", "loop_check"}, {"data", {{"session_id", "S1"}, {"fingerprint", "b|1"}}}}};
  SessionRow unbound = f.fold(user_line("hi", kT0));
  EXPECT_FALSE(unbound.node);
  EXPECT_FALSE(unbound.pr_number);
  EXPECT_EQ(unbound.commits, 0u);
  // Bound together with S0, the session also takes in that event's head, and a followed by b is
  // the one commit expected below.
  f.ctx.bindings["S1"] = SessionBinding{{"S0", "S1"}, "node-9", 12};
  SessionRow bound = f.fold(user_line("hi", kT0));
  EXPECT_EQ(bound.node, "node-9");
  EXPECT_EQ(bound.pr_number, 12u);
  EXPECT_EQ(bound.commits, 1u);
}

TEST(FoldSession, ACodexRolloutKeepsItsLatestTokenTotalAndRelayedMail) {
  Fixture f;
  f.bus(bus_row("m1", "2025-03-01T12:00:30Z", "please rebase", "P", "C1"));
  auto line = [](double at, Json payload, const char* type) {
    return json_text::compact_dumps(Json{{"timestamp", stamp(at)}, {"type", type}, {"payload", payload}}) + "\n";
  };
  auto user = [&](double at, const std::string& text) {
    return line(at, {{"type", "message"}, {"role", "user"}, {"content", Json::array({{{"type", "input_text"}, {"text", text}}})}},
                "response_item");
  };
  auto total = [&](double at, int input, int output) {
    return line(at, {{"type", "token_count"}, {"info", {{"total_token_usage", {{"input_tokens", input}, {"output_tokens", output}}}}}},
                "event_msg");
  };
  // The second user text equals the body of the mail to C1, so it counts as relayed and not as
  // unknown. The totals are 10 and 5, then 30 and 9; adding them up would give 40 and 14.
  const std::string rollout =
      line(kT0, {{"id", "C1"}, {"cwd", "/w"}}, "session_meta") + user(kT0 + 1, "fix the build") + total(kT0 + 2, 10, 5) +
      user(kT0 + 40, "please rebase") + total(kT0 + 50, 30, 9) + line(kT0 + 51, {{"type", "turn_aborted"}}, "event_msg");
  fs::path p = f.root / "codex" / "rollout-C1.jsonl";
  testing::write_file(p, rollout);
  transcript_source::CodexSource codex(f.root / "codex");
  SessionRow r = fold_session("codex", {p, "C1", kT0, rollout.size()}, codex, f.ctx);
  EXPECT_EQ(r.harness, "codex");
  EXPECT_EQ(r.counters["unknown"], 1u);
  EXPECT_EQ(r.counters["relay_bus_row"], 1u);
  ASSERT_TRUE(r.tokens);
  EXPECT_EQ(*r.tokens, (session_activity::Tokens{30, 9, 0, 0}));  // the later total replaces the earlier
  EXPECT_EQ(r.interruptions, 1u);
  ASSERT_EQ(r.relay.size(), 1u);
  EXPECT_TRUE(r.relay[0].delivered);
  // From the user turn at +1 s to the one at +40 s; the session header before them and the token
  // and abort events after them do not stretch it.
  EXPECT_EQ(r.duration_s, 39);
}

TEST(TurnMs, TruncatesAndSaturates) {
  // The fraction is cut and not rounded. The huge values must saturate and not-a-number must give
  // 0, because converting a double that does not fit the integer type is undefined in C++.
  EXPECT_EQ(turn_ms(1.9999), 1999);
  EXPECT_EQ(turn_ms(-1.5), -1500);
  EXPECT_EQ(turn_ms(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(turn_ms(-1e300), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(turn_ms(std::nan("")), 0);
}

}  // namespace
}  // namespace jiv::intel
