/*
 * Checks how session rows, bus mail, bindings and the events journal are folded into the printed
 * report. The smaller tests build their inputs by hand and call one function, such as node_rows
 * over an index from drv_bus, load_bindings over a written state tree, or print_report over a
 * filled Report. Bus rows and ledgers go through real files under testing::tree(), so a write to
 * the same path replaces what an earlier load read. The FoldAll fixture instead runs fold_all over
 * a whole tree of stores that the environment points to. Times are fixed around kDrvT0, except in
 * FoldAll, which works from the present time.
 */
#include "intel/fold/driver.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::intel {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

constexpr std::uint64_t kDrvT0 = 1740830400;  // 2025-03-01T12:00:00Z
// Its first eight characters are all "a", so this id appears as "aaaaaaaa" in the pairs of a node
// row.
constexpr const char* kLongA = "aaaaaaaa-0000-4000-8000-00000000000a";

// Builds one JSON line of the bus. Only `from_session` and `meta.to_session` vary with the
// arguments, because the node graph matches mail by session; `from` and `to` stay "x" and "y" in
// each row and so cannot influence a result.
std::string drv_bus_row(const std::string& id, const std::string& ts, const std::string& from, const std::string& to) {
  Json row = {{"id", id},     {"ts", ts},           {"from", "x"},
              {"to", "y"},    {"body", "b " + id},  {"from_session", from},
              {"meta", {{"to_session", to}}}};
  return json_text::compact_dumps(row) + "\n";
}

// Each call rewrites the same messages.jsonl before loading it, so an index holds just the rows
// passed to that call and nothing from an earlier case.
provenance::BusIndex drv_bus(const std::string& lines) {
  const fs::path p = testing::tree() / "drv-bus" / "messages.jsonl";
  testing::write_file(p, lines);
  return provenance::BusIndex::load(p);
}

// Fills only what the node graph looks at: session, kind and node. Passing nullopt as the node
// makes a row that belongs to no node, and counters and relay facets are left for the test to set.
SessionRow drv_row(const std::string& session, const std::string& kind, std::optional<std::string> node) {
  SessionRow r;
  r.harness = "claude";
  r.session = session;
  r.kind = kind;
  r.node = std::move(node);
  return r;
}

std::string at(std::uint64_t secs) { return time_text::rfc3339_like_from_secs(secs); }

// The node mail graph's membership and order, and the events line's pairs.
TEST(FoldOrderings, NodeMailRowsNodeRowsAndTheEventsLine) {
  const std::uint64_t now = kDrvT0 + 600;
  // A row without a receiving session, and one to another node's session,
  // belong to no node: N1 keeps only its own A to B row.
  const std::string no_to = R"({"id":"n1","ts":")" + at(kDrvT0) + R"(","from":"x","to":"y","from_session":"A"})" "\n";
  const std::string no_from = R"({"id":"n2","ts":")" + at(kDrvT0) + R"(","from":"x","to":"y","meta":{"to_session":"B"}})" "\n";
  // A and B share N1 while C is alone in N2, so m1 (A to C) crosses nodes and m2 (A to B) is the
  // one row inside a node.
  std::vector<SessionRow> rows = {drv_row("A", "attended", "N1"), drv_row("B", "attended", "N1"),
                                  drv_row("C", "attended", "N2")};
  auto nodes = node_rows(rows, drv_bus(no_to + no_from + drv_bus_row("m1", at(kDrvT0), "A", "C") +
                                       drv_bus_row("m2", at(kDrvT0), "A", "B")),
                         now);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].node, "N1");
  EXPECT_EQ(nodes[0].pairs, (std::map<std::string, std::uint64_t>{{"A > B", 1}}));
  // N2 still gets a row although none of its mail counts: a node is listed for its attended
  // sessions, not for its pairs.
  EXPECT_EQ(nodes[1].node, "N2");
  EXPECT_TRUE(nodes[1].pairs.empty());

  // By unanswered, highest first, then node id ascending: each node's
  // sessions send it that many unanswered rows.
  struct NodeCase {
    std::vector<std::pair<std::string, int>> unanswered;  // node, rows, in the rows' order
    std::vector<std::string> order;
  };
  // In the first case N1 and N9 tie at 3 and go by id, ahead of N2 with 2, although N9 comes first
  // in the input. In the second, "ab" leads with 1, and "a" and "b" tie at 0, so nodes without
  // mail are ordered too.
  const NodeCase node_cases[] = {
      {{{"N9", 3}, {"N2", 2}, {"N1", 3}}, {"N1", "N9", "N2"}},
      {{{"b", 0}, {"a", 0}, {"ab", 1}}, {"ab", "a", "b"}},
      {{{"Z", 1}, {"Y", 1}, {"X", 2}}, {"X", "Y", "Z"}},
  };
  for (const auto& c : node_cases) {
    std::vector<SessionRow> members;
    std::string mail;
    // Each node gets a sender "-s" and a receiver "-t", and nothing is ever sent back, so n rows
    // give exactly n unanswered ones. For {"N9", 3} the rows N90, N91 and N92 go from N9-s to
    // N9-t, one second apart.
    for (const auto& [node, n] : c.unanswered) {
      members.push_back(drv_row(node + "-s", "attended", node));
      members.push_back(drv_row(node + "-t", "attended", node));
      for (int i = 0; i < n; ++i) mail += drv_bus_row(node + std::to_string(i), at(kDrvT0 + i), node + "-s", node + "-t");
    }
    std::vector<std::string> got;
    for (const auto& n : node_rows(members, drv_bus(mail), now)) got.push_back(n.node);
    EXPECT_EQ(got, c.order) << c.order.front();
  }

  struct EventCase {
    std::map<std::string, std::uint64_t> events;
    std::string line;  // empty: no events line
  };
  // The line holds at most six types, by count from the highest and then by name. In the first
  // case four types tie at 1 and only t4, t5 and t6 fit, so t7 is left out. A type with a count of
  // 0 is still printed; only an empty map leaves out the line.
  const EventCase event_cases[] = {
      {{{"t1", 5}, {"t2", 5}, {"t3", 4}, {"t4", 1}, {"t5", 1}, {"t6", 1}, {"t7", 1}}, "t1 5, t2 5, t3 4, t4 1, t5 1, t6 1"},
      {{{"z", 1}, {"a", 1}, {"m", 2}}, "m 2, a 1, z 1"},
      {{{"loop_check", 0}}, "loop_check 0"},
      {{}, ""},
  };
  for (const auto& c : event_cases) {
    Report r;
    r.events = c.events;
    r.events_scope = "scope x";
    r.witness.submits = 1;
    std::ostringstream out;
    print_report(r, out);
    const std::string text = out.str();
    const std::string head = "  events (dated rows in window, scope x): ";
    const auto at_line = text.find(head);
    if (c.line.empty()) {
      EXPECT_EQ(at_line, std::string::npos) << text;
      continue;
    }
    ASSERT_NE(at_line, std::string::npos) << text;
    // Takes the text from the end of the heading up to the line's newline, so an extra seventh
    // pair or a trailing comma would fail the comparison.
    EXPECT_EQ(text.substr(at_line + head.size(), text.find('\n', at_line) - at_line - head.size()), c.line);
  }
}

// A, B and C all bind to N1 through the first entry, with the number 5 in its list passed over.
// The second entry names A again but adds only D, since the first binding of a session stays; the
// worktree w1 likewise cannot move A to N9. E comes from w2, and F gets nothing because its input
// is null. That makes the five bindings A to E.
TEST(FoldBindings, TheLedgerBindsFirstAndTheWorktreesFillTheRest) {
  const fs::path state = testing::tree() / "state";
  testing::write_file(state / "ledger.json",
                      R"({"entries":[{"graph_node_id":"N1","pr_number":7,"sessions":["A",5,"B"],"session_id":"C"},)"
                      R"({"graph_node_id":"N2","pr_number":-1,"sessions":["A"],"session_id":"D"}]})");
  testing::write_file(state / "spaces/p/worktrees/w1/target-state.md", "harness_session_id: A\ninput: \"N9\"\n");
  // Extra blanks around the value and CRLF line ends must not become part of the id or the node,
  // or the lookup of "E" below would fail.
  testing::write_file(state / "spaces/p/worktrees/w2/target-state.md", "harness_session_id:  E \r\ninput: \"N5\"\r\n");
  testing::write_file(state / "spaces/q/worktrees/w3/target-state.md", "harness_session_id: F\ninput: null\n");
  const auto b = load_bindings(state);
  ASSERT_EQ(b.size(), 5u);
  // C is bound through `session_id`, yet its `sessions` holds just A and B: the list is taken from
  // the entry's `sessions` and the key is not added to it.
  const SessionBinding first{{"A", "B"}, "N1", 7};
  for (const char* id : {"A", "B", "C"}) {
    EXPECT_EQ(b.at(id).sessions, first.sessions) << id;
    EXPECT_EQ(b.at(id).node, first.node) << id;
    EXPECT_EQ(b.at(id).pr_number, first.pr_number) << id;
  }
  EXPECT_EQ(b.at("D").node, "N2");
  // The entry has pr_number -1, and a negative number is treated as no number at all, while the
  // node of the same entry is still used.
  EXPECT_EQ(b.at("D").pr_number, std::nullopt);
  EXPECT_EQ(b.at("E").sessions, std::vector<std::string>{"E"});
  EXPECT_EQ(b.at("E").node, "N5");

  // An empty or missing `entries`, or a ledger that is not JSON, binds nothing.
  for (const char* ledger : {R"({"entries":[]})", R"({"other":1})", "[{\"session_id\":\"A\"}]", "not json"}) {
    testing::write_file(state / "ledger.json", ledger);
    const auto only_worktrees = load_bindings(state);
    // With no ledger binding in the way, w1 now gives A the node N9 that the ledger overrode
    // above. E is the other binding, and F still has none.
    EXPECT_EQ(only_worktrees.size(), 2u) << ledger;
    EXPECT_EQ(only_worktrees.at("A").node, "N9") << ledger;
  }
}

TEST(FoldBindings, AStateFileThatIsNoRegularFileBindsNothingAndNeverBlocks) {
  // Something other than the system's own file in its place (a FIFO no one
  // writes would block a plain read forever) is as unreadable as a missing one.
  const fs::path state = testing::tree() / "fifo-state";
  fs::create_directories(state / "spaces/p/worktrees/w1");
  fs::create_directories(state / "spaces/p/worktrees/w2");
  // ASSERT rather than EXPECT: if the FIFO could not be created, the path would simply be absent
  // and the test would pass without trying a blocking file.
  ASSERT_EQ(::mkfifo((state / "ledger.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((state / "spaces/p/worktrees/w1/target-state.md").c_str(), 0600), 0);
  // An ordinary file next to the FIFO shows that the scan goes on to the other worktrees after one
  // that cannot be read.
  testing::write_file(state / "spaces/p/worktrees/w2/target-state.md", "harness_session_id: S\ninput: N\n");
  const auto b = load_bindings(state);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b.at("S").node, "N");
}

// Both lines are needed, in either order, and the blank after the colon and the quotes are
// optional. The last `input` with a value wins, so N1 then N2 gives N2, but a later null does not
// erase N1. The key must start the line in exactly this case, and an empty or null value counts as
// none.
TEST(FoldBindings, TargetStateLines) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"harness_session_id: S\ninput: \"N1\"", std::pair<std::string, std::string>{"S", "N1"}},
      {"input: N1\nharness_session_id:S", std::pair<std::string, std::string>{"S", "N1"}},
      {"harness_session_id: S\ninput: N1\ninput: N2\n", std::pair<std::string, std::string>{"S", "N2"}},
      {"harness_session_id: S\ninput: N1\ninput: null\n", std::pair<std::string, std::string>{"S", "N1"}},
      {"harness_session_id: S\ninput: null\n", std::nullopt},
      {"harness_session_id: S\ninput: \"\"\n", std::nullopt},
      {"harness_session_id: null\ninput: N1\n", std::nullopt},
      {" harness_session_id: S\ninput: N1\n", std::nullopt},
      {"Harness_session_id: S\ninput: N1\n", std::nullopt},
      {"harness_session_id: S\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(target_state_binding(c.text), c.want) << c.text;
}

TEST(FoldNodeRows, MailBetweenANodesSessionsWithRepliesAndSilences) {
  const std::uint64_t now = kDrvT0 + 7200;
  const std::string a = kLongA, b = "bbbbbbbb-1111", c = "ccccc";
  // N2 has one attended session, D, and one unattended, E, so only D counts towards it. F is
  // attended but has no node and must not produce a row of its own.
  std::vector<SessionRow> rows = {drv_row(a, "attended", "N1"), drv_row(b, "attended", "N1"),
                                  drv_row(c, "attended", "N1"), drv_row("D", "attended", "N2"),
                                  drv_row("E", "unattended", "N2"), drv_row("F", "attended", std::nullopt)};
  // A to B at 12:00, B to A at 12:05, A to C at 13:00; mail with sessions of
  // another node, or with an unattended one, is no part of N1's or N2's row.
  auto bus = drv_bus(drv_bus_row("m1", at(kDrvT0), a, b) + drv_bus_row("x1", at(kDrvT0), "D", a) +
                     drv_bus_row("m2", at(kDrvT0 + 300), b, a) + drv_bus_row("x2", at(kDrvT0), "D", "E") +
                     drv_bus_row("m3", at(kDrvT0 + 3600), a, c));
  auto nodes = node_rows(rows, bus, now);
  ASSERT_EQ(nodes.size(), 2u);
  const NodeRow& n1 = nodes[0];
  EXPECT_EQ(n1.node, "N1");
  EXPECT_EQ(n1.sessions, 3u);
  EXPECT_EQ(n1.pairs, (std::map<std::string, std::uint64_t>{{"aaaaaaaa > bbbbbbbb", 1},
                                                            {"aaaaaaaa > ccccc", 1},
                                                            {"bbbbbbbb > aaaaaaaa", 1}}));
  // The rows m2 (B to A) and m3 (A to C) have no later row in the opposite direction. Only m1 is
  // answered, by m2 after 300 seconds, which makes 300 the median of a single delay.
  EXPECT_EQ(n1.unanswered, 2u);
  EXPECT_EQ(n1.median_reply_s, 300u);
  // Silence runs from the oldest unanswered row to now: m2 has waited 7200 - 300 = 6900 seconds,
  // against 3600 for m3.
  EXPECT_EQ(n1.longest_silence_s, now - (kDrvT0 + 300));
  EXPECT_EQ(nodes[1].node, "N2");
  EXPECT_EQ(nodes[1].sessions, 1u);
  EXPECT_TRUE(nodes[1].pairs.empty());
  EXPECT_EQ(nodes[1].median_reply_s, std::nullopt);
  EXPECT_EQ(nodes[1].longest_silence_s, std::nullopt);

  // A reply at the same second is none; an unreadable time is answered by any
  // later reversed row, with no delay; all-unreadable mail has no figures.
  rows = {drv_row("P", "attended", "N3"), drv_row("Q", "attended", "N3"), drv_row("R", "attended", "N4"),
          drv_row("S", "attended", "N4")};
  // s1 and s2 cross within one second, so neither answers the other and N3 has two unanswered.
  // None of u1 to u3 has a readable time, so although R and S write in both directions, no row can
  // be shown to follow another and N4 has three.
  bus = drv_bus(drv_bus_row("s1", at(kDrvT0), "P", "Q") + drv_bus_row("s2", at(kDrvT0), "Q", "P") +
                drv_bus_row("u1", "whenever", "R", "S") + drv_bus_row("u2", "later", "S", "R") +
                drv_bus_row("u3", "soon", "R", "S"));
  nodes = node_rows(rows, bus, now);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].node, "N4");  // three unanswered before two
  EXPECT_EQ(nodes[0].unanswered, 3u);
  EXPECT_EQ(nodes[0].median_reply_s, std::nullopt);
  EXPECT_EQ(nodes[0].longest_silence_s, std::nullopt);
  EXPECT_EQ(nodes[1].unanswered, 2u);
  // Both open rows of N3 were sent at kDrvT0, so the silence is the full 7200 seconds.
  EXPECT_EQ(nodes[1].longest_silence_s, now - kDrvT0);

  // Even counts take the upper middle; equal unanswered counts go by node id.
  rows = {drv_row("G", "attended", "N6"), drv_row("H", "attended", "N6"), drv_row("K", "attended", "N5"),
          drv_row("L", "attended", "N5")};
  // g2 answers g1 after 10 seconds and g3 answers g2 after 30, which leaves g3 open. N6 therefore
  // has one unanswered row, the same as N5 with k1, and the tie puts N5 first.
  bus = drv_bus(drv_bus_row("g1", at(kDrvT0), "G", "H") + drv_bus_row("g2", at(kDrvT0 + 10), "H", "G") +
                drv_bus_row("g3", at(kDrvT0 + 40), "G", "H") + drv_bus_row("k1", at(kDrvT0), "K", "L"));
  nodes = node_rows(rows, bus, now);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].node, "N5");
  EXPECT_EQ(nodes[1].node, "N6");
  EXPECT_EQ(nodes[1].median_reply_s, 30u);  // delays 10 and 30
}

// An id is cut after eight bytes, but only where a character ends. When byte 8 falls inside a
// two-byte character the whole id is kept, not a shorter piece of it; when the character starts
// right after byte 8, the cut is made as usual.
TEST(FoldNodeRows, ShortIdsCutOnlyAtACharacterBoundary) {
  EXPECT_EQ(short_id(kLongA), "aaaaaaaa");
  EXPECT_EQ(short_id("abcde"), "abcde");
  EXPECT_EQ(short_id("abcdefgh"), "abcdefgh");
  EXPECT_EQ(short_id("abcdefg\xc3\xa9z"), "abcdefg\xc3\xa9z");  // byte 8 is inside the é
  EXPECT_EQ(short_id("abcdefgh\xc3\xa9"), "abcdefgh");
}

// Zero days means no lower bound: the smallest value in signed milliseconds, but 0 in unsigned
// seconds. A day count too large to multiply by 86,400 must end at 0 and not wrap around to a late
// start that would hide rows.
TEST(FoldReport, WindowsTotalsAndUnwitnessedRows) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(window_start_ms(0, kDrvT0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(window_start_ms(1, kDrvT0), static_cast<std::int64_t>(kDrvT0 - 86'400) * 1000);
  EXPECT_EQ(window_start_ms(kMax, kDrvT0), 0);
  EXPECT_EQ(window_start_secs(0, kDrvT0), 0u);
  EXPECT_EQ(window_start_secs(kMax / 2, kDrvT0), 0u);

  auto r1 = drv_row("S1", "attended", std::nullopt);
  r1.counters = {{"operator", 2}, {"unknown", 1}};
  // Each facet has one flag set, so each misses the other: `delivered` is the one unanswered facet
  // and `answered` the one undelivered.
  RelayFacet delivered, answered;
  delivered.delivered = true;
  answered.answered = true;
  r1.relay = {delivered, answered};
  auto r2 = drv_row("S1", "unattended", std::nullopt);
  r2.counters = {{"unknown", 3}, {"relay_mail", 1}};
  auto r3 = drv_row("S2", "unattended", std::nullopt);
  r3.counters = {{"unknown", 0}};
  const std::vector<SessionRow> rows = {r1, r2, r3};
  const Totals t = totals_of(rows);
  // S1 appears in two rows and both are counted, which gives 3 and not 2. Of the three rows only
  // r1 is attended, and the counters add up by label, so unknown is 1 + 3 + 0 = 4.
  EXPECT_EQ(t.sessions, 3u);
  EXPECT_EQ(t.operator_sessions, 1u);
  EXPECT_EQ(t.counters, (std::map<std::string, std::uint64_t>{{"operator", 2}, {"relay_mail", 1}, {"unknown", 4}}));
  EXPECT_EQ(t.relay_rows, 2u);
  EXPECT_EQ(t.undelivered, 1u);
  EXPECT_EQ(t.unanswered, 1u);

  // Rows are counted, not sessions; a session the witness saw is witnessed.
  const fs::path j = testing::tree() / "drv-agents" / "events.jsonl";
  // r1 and r2 have unknown turns, while r3 carries the label with a count of 0 and so does not
  // count as unwitnessed.
  EXPECT_EQ(unwitnessed_rows(rows, operator_witness::SubmitIndex::load(j)), 2u);
  testing::write_file(j, R"({"ts":"2025-03-01T12:00:00Z","type":"operator_submit","data":{"harness_session":"s1",)"
                         R"("submit_ms":1,"resolution":"ok"}})" "\n");
  // The submit names "s1" and the rows say "S1", so session ids match without regard to case. That
  // single submit is enough for both rows of the session.
  EXPECT_EQ(unwitnessed_rows(rows, operator_witness::SubmitIndex::load(j)), 0u);
}

// A `type` that is not a string gives way to `kind`, and an unreadable `ts` gives way to
// `data.ts`, so "blocked" is counted twice. With one day, "edge" at exactly 86,400 seconds is in
// and "old" at 86,401 is out. With zero days "old" comes in too, but "late", one second after now,
// stays out. The last row counts although it has no newline.
TEST(FoldReport, EventsCountDatedRowsInTheWindowByType) {
  const std::uint64_t now = kDrvT0;
  const std::string journal =
      R"({"type":"loop_check","ts":")" + at(now - 10) + "\"}\n" +
      R"({"type":5,"kind":"blocked","ts":")" + at(now - 20) + "\"}\r\n" +
      R"({"kind":"blocked","ts":"bad","data":{"ts":")" + at(now) + "\"}}\n" +
      R"({"type":"late","ts":")" + at(now + 1) + "\"}\n" +
      R"({"type":"old","ts":")" + at(now - 86'401) + "\"}\n" +
      R"({"type":"edge","ts":")" + at(now - 86'400) + ".5Z\"}\n" +
      R"({"type":"","ts":")" + at(now) + "\"}\n" +
      R"({"type":"undated"})" "\n" + "not json\n" +
      R"({"type":"loop_check","data":{"ts":")" + at(now - 5) + "\"}}";
  using M = std::map<std::string, std::uint64_t>;
  EXPECT_EQ(events_by_type(journal, 1, now), (M{{"blocked", 2}, {"edge", 1}, {"loop_check", 2}}));
  EXPECT_EQ(events_by_type(journal, 0, now), (M{{"blocked", 2}, {"edge", 1}, {"loop_check", 2}, {"old", 1}}));
}

TEST(FoldReport, TheTextForm) {
  Report r;
  r.days = 30;
  r.scope = {{"claude", "codex"}, false, {"web", "api"}, {}};
  // A negative population figure must print as 0, as "0 scanned" below shows.
  r.populations = Json{{"transcripts", 4}, {"substantive", 2}, {"scanned", -1}};
  // The heading takes its 3 sessions from `totals`, not from the rows, of which there are just two
  // here.
  r.totals.sessions = 3;
  r.totals.operator_sessions = 1;
  // The session column is 36 wide. This id has 37 characters and is shortened to its first 12; the
  // 36-character one of the second row is printed whole.
  SessionRow a = drv_row("0123456789abcdefghijklmnopqrstuvwxyzA", "attended", "N1");  // 37 characters
  // A column adds up the labels that start with its prefix and an underscore. Relay is 2 + 1 = 3
  // without the 9 of plain "relay", and harness is 1 + 4 = 5 without the 7 of plain "harness".
  a.counters = {{"operator", 3}, {"relay_mail", 2}, {"relay_ack", 1}, {"relay", 9}, {"harness_", 1},
                {"harness_meta", 4}, {"harness", 7}, {"keepalive", 5}, {"unknown", 6}};
  a.tool_use = 12;
  a.commits = 2;
  SessionRow b = drv_row("0123456789abcdefghijklmnopqrstuvwxyz", "unattended", std::nullopt);  // 36
  // A harness name longer than its column is not cut; it pushes the rest of its line to the right.
  b.harness = "opencode-long";
  r.sessions = {a, b};
  // a, e and g tie at 1 with a single place left among the six, and a takes it by name.
  r.events = {{"a", 1}, {"b", 5}, {"c", 5}, {"d", 2}, {"e", 1}, {"f", 3}, {"g", 1}, {"h", 9}};
  r.events_scope = "machine-global";
  // An absent median or silence prints as "-" with the unit still behind it, so it cannot be read
  // as a delay of 0 seconds.
  r.nodes = {NodeRow{"N1", 2, {}, 1, std::nullopt, 40}, NodeRow{"N2", 2, {}, 0, 300, std::nullopt}};
  r.skipped = {{"opencode", "db: no such table"}};
  std::ostringstream out;
  print_report(r, out);
  EXPECT_EQ(out.str(),
            "intel: 3 session(s) over 30 day(s), 1 attended\n"
            "  scope: harness=claude,codex project=web,api\n"
            "  populations: 4 transcripts, 0 scanned, 2 substantive\n"
            "  harness     session                              operator  relay  harness  keepalive  unknown  tool_use  "
            "commits  node\n"
            "  claude      0123456789ab                                 3      3        5          5        6        12"
            "        2  N1\n"
            "  opencode-long  0123456789abcdefghijklmnopqrstuvwxyz         0      0        0          0        0"
            "         0        0  -\n"
            "  witness: no operator_submit rows in window; unshaped turns read unknown\n"
            "  events (dated rows in window, machine-global): h 9, b 5, c 5, f 3, d 2, a 1\n"
            "  node mail graph:\n"
            "    N1: 1 unanswered, median reply -s, longest silence 40s\n"
            "    N2: 0 unanswered, median reply 300s, longest silence -s\n"
            "  skipped opencode: db: no such table\n");

  // With submits, no witness line; the whole machine prints "all"; nothing
  // empty prints a line.
  r.witness.submits = 1;
  r.scope.all_projects = true;
  r.events.clear();
  r.nodes.clear();
  r.skipped.clear();
  r.sessions.clear();
  std::ostringstream quiet;
  print_report(r, quiet);
  EXPECT_EQ(quiet.str(),
            "intel: 3 session(s) over 30 day(s), 1 attended\n"
            "  scope: harness=claude,codex project=all\n"
            "  populations: 4 transcripts, 0 scanned, 2 substantive\n"
            "  harness     session                              operator  relay  harness  keepalive  unknown  tool_use  "
            "commits  node\n");
}

// The driver over fixture stores: a Claude project, a bus, a ledger, the
// agents-home journal; the caller's own row and a keepalive-only row dropped.
class FoldAll : public ::testing::Test {
 protected:
  // Lays out three Claude transcripts, a ledger and a journal. The ledger entry names S-one as its
  // session but lists S-two as well, so both get node N1. The harness session id "s-SELF" differs
  // from the transcript S-self in case only and must still mark it as the caller's own. No file is
  // written for OPENCODE_DB, which makes that source one to be skipped.
  void SetUp() override {
    const auto row = [](const Json& j) { return json_text::compact_dumps(j) + "\n"; };
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    const auto transcript = [&](const std::string& id, const std::string& text) {
      const fs::path p = root / "projects" / "-w" / (id + ".jsonl");
      testing::write_file(p, row({{"type", "user"}, {"cwd", "/w"}, {"timestamp", at(now - 600)},
                                  {"message", {{"role", "user"}, {"content", text}}}}) +
                                 row({{"type", "assistant"}, {"timestamp", at(now - 500)},
                                      {"message", {{"id", "m-" + id}, {"role", "assistant"},
                                                   {"content", Json::array({{{"type", "text"}, {"text", "ok"}}})}}}}));
    };
    transcript("S-one", "please look at the build");
    transcript("S-two", "another task");
    transcript("S-self", "my own session");
    testing::write_file(root / "state/ledger.json",
                        R"({"entries":[{"graph_node_id":"N1","session_id":"S-one","sessions":["S-one","S-two"]}]})");
    testing::write_file(root / "agents/events.jsonl", R"({"type":"blocked","ts":")" + at(now - 60) + "\"}\n");
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"JIV_CLAUDE_PROJECTS_DIR", (root / "projects").string()},
        {"CODEX_HOME", (root / "codex").string()},
        {"OPENCODE_DB", (root / "none.db").string()},
        {"JIV_BUS_DIR", (root / "bus").string()},
        {"HOME", root.string()},
        {"JIV_HARNESS_NAME", "claude"},
        {"JIV_HARNESS_SESSION_ID", "s-SELF"},
        {"JIV_AGENT_SESSION", std::nullopt},
        {"JIV_AGENT_SUBSTRATE", std::nullopt},
        {"CODEX_THREAD_ID", std::nullopt},
        {"CLAUDE_CODE_SESSION_ID", std::nullopt},
        {"CODEX_SESSION_ID", std::nullopt},
        {"OPENCODE_SESSION_ID", std::nullopt},
        {"CLAUDE_SESSION_ID", std::nullopt},
        {"CLAUDECODE", std::nullopt},
        {"CLAUDECODE_SESSION_ID", std::nullopt},
        {"CODEX_CI", std::nullopt},
        {"CODEX_SHELL", std::nullopt},
        {"CODEX_COMPANION_SESSION_ID", std::nullopt}});
  }
  // Zero days puts no lower bound on the window, and no session, node or project filter is set, so
  // a test adds only the one it is about.
  FoldRun run_of(std::vector<std::string> harnesses) const {
    FoldRun run;
    run.days = 0;
    run.harnesses = std::move(harnesses);
    run.state_dir = root / "state";
    run.events_journal = root / "agents/events.jsonl";
    return run;
  }
  const fs::path root = testing::tree() / "drv";
  // Optional because it can only be built in SetUp, from paths under `root`. As a member it lasts
  // through the test body, where fold_all reads the environment.
  std::optional<testing::EnvScope> env;
};

TEST_F(FoldAll, FiltersDropsScopeAndSkippedSources) {
  FoldRun run = run_of({"claude", "codex", "opencode"});
  Report r = *fold_all(run);
  ASSERT_EQ(r.sessions.size(), 2u);
  // The caller's own transcript is counted among the 3 before it is dropped, so the populations
  // still account for it: 3 found, 1 dropped as self, 2 rows left.
  EXPECT_EQ(r.populations["transcripts"], 3);
  EXPECT_EQ(r.populations["dropped"]["self"], 1) << r.populations.dump();
  EXPECT_EQ(r.sessions[0].node, "N1");
  EXPECT_EQ(r.sessions[1].node, "N1");
  EXPECT_EQ(r.totals.sessions, 2u);
  EXPECT_EQ(r.events, (std::map<std::string, std::uint64_t>{{"blocked", 1}}));
  EXPECT_EQ(r.events_scope, "machine-global");
  EXPECT_TRUE(r.scope.all_projects);
  EXPECT_EQ(r.scope.harnesses, (std::vector<std::string>{"claude", "codex", "opencode"}));
  ASSERT_EQ(r.skipped.count("opencode"), 1u);
  EXPECT_TRUE(r.sample.is_null());

  // The session filter, then the node filter; a project scope names its roots.
  run.session = "S-two";
  r = *fold_all(run);
  ASSERT_EQ(r.sessions.size(), 1u);
  EXPECT_EQ(r.sessions[0].session, "S-two");
  // `run` is reused, so each filter is taken off before the next one is set; otherwise an empty
  // result could come from the earlier filter.
  run.session.reset();
  run.node = "N2";
  EXPECT_TRUE(fold_all(run)->sessions.empty());
  run.node.reset();
  // The transcripts have /w as their directory, so this root matches none of them. The sample is
  // still filled when asked for, even with no sessions to draw from.
  run.roots = std::vector<fs::path>{"/elsewhere"};
  run.projects = {"web"};
  run.sample = intel_insights::SampleRequest{true, 0};
  r = *fold_all(run);
  EXPECT_TRUE(r.sessions.empty());
  EXPECT_EQ(r.events_scope, "project-scoped fold; counts are machine-global");
  EXPECT_FALSE(r.scope.all_projects);
  EXPECT_EQ(r.scope.roots, std::vector<std::string>{"/elsewhere"});
  EXPECT_FALSE(r.sample.is_null());
}

TEST_F(FoldAll, KeepaliveOnlyRowsAreDroppedAndCounted) {
  // A transcript whose one turn is a keepalive.
  const fs::path p = root / "projects" / "-w" / "S-ka.jsonl";
  testing::write_file(p, json_text::compact_dumps(Json{{"type", "user"},
                                                       {"timestamp", at(static_cast<std::uint64_t>(std::time(nullptr)) - 60)},
                                                       {"message", {{"role", "user"}, {"content", "[cache-keepalive]"}}}}) +
                             "\n");
  FoldRun run = run_of({"claude"});
  // The session filter applies before the populations are counted, so `transcripts` is 1 here
  // although SetUp wrote three more.
  run.session = "S-ka";
  const Report r = *fold_all(run);
  EXPECT_TRUE(r.sessions.empty());
  EXPECT_EQ(r.populations["transcripts"], 1);
  EXPECT_EQ(r.populations["dropped"]["keepalive_only"], 1) << r.populations.dump();
}

}  // namespace
}  // namespace jiv::intel
