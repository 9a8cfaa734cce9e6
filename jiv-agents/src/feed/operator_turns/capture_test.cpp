/*
 * Drives `read_queue` and the verb's `run` against real files under the test tree, checking what
 * carries over from one scan to the next. The tests write a transcript with the row builders, scan
 * it at a fixed time, then compare the answered queue with the state file left in the capture
 * directory. Order matters inside a test: each successful scan moves the cursor and saves the
 * queue, so later expectations rest on earlier scans. Error paths are reached with hand-written
 * ledgers, altered state files, and directories placed where a file belongs.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "base/digest/sha1.h"
#include "base/testkit/test_env.h"
#include "feed/operator_turns/operator_turns.h"
#include "feed/operator_turns/testing/transcripts.h"

namespace jiv::operator_turns {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using testing::append_to;
using testing::claude_row;
using testing::codex_row;

// The clock handed to `read_queue`. Rows stamped 2026-12-31T12:00:00Z are epoch 1798718400, which
// is 43200 seconds earlier, hence the expected ages of 12 * 3600.
constexpr double kNow = 1798761600.0;  // 2027-01-01T00:00:00Z

// Nothing is cached here: `scan` and `state` go to the disk on each call, so a test can rewrite
// the transcript, ledger or state between calls. `dir` may also be redirected before the first
// scan, as the owner-only test does.
struct Fixture {
  fs::path transcript = t::tree() / "t.jsonl";
  fs::path dir = t::tree() / "cap";

  // A failed scan marks the test as failed but still hands back an empty outcome, so the caller
  // never dereferences an error. Tests that expect an error call `read_queue` directly instead.
  QueueOutcome scan(const std::string& session = "s1") {
    auto got = read_queue(session, transcript, dir, kNow);
    EXPECT_TRUE(got) << (got ? "" : got.error());
    return got ? *got : QueueOutcome{};
  }
  // Throws when the saved text is not JSON, so a torn state cannot pass unnoticed. This JSON type
  // sorts its keys, which is why the layout test looks at the raw text instead.
  nlohmann::json state(const std::string& session = "s1") const {
    return nlohmann::json::parse(t::read_file(dir / (session + ".scan.json")));
  }
  std::vector<std::string> ids(const QueueOutcome& q) const {
    std::vector<std::string> out;
    for (const auto& turn : q.turns) out.push_back(turn.turn_id);
    return out;
  }
};

// Only whole lines are scanned: a partial last line waits for its newline, and
// a scan with nothing new leaves the cursor and the queue as they were.
TEST(Capture, APartialLastLineWaitsAndAQuietScanChangesNothing) {
  Fixture f;
  const std::string first = claude_row("please fix the build", "u1");
  const std::string second = claude_row("and then ship it", "u2");
  // The second row lacks only its line feed. It is already complete JSON, yet it must not be
  // taken: the cursor stops at `first.size()`, just past the last line feed.
  t::write_file(f.transcript, first + second.substr(0, second.size() - 1));
  auto q = f.scan();
  EXPECT_EQ(f.ids(q), (std::vector<std::string>{"u1"}));
  EXPECT_EQ(f.state()["offset"], first.size());
  EXPECT_EQ(f.state()["line_no"], 1);
  const std::string saved = t::read_file(f.dir / "s1.scan.json");

  q = f.scan();
  EXPECT_EQ(t::read_file(f.dir / "s1.scan.json"), saved) << "nothing new: the same state again";

  // One byte completes the row. The next scan starts at the row's first byte, because the cursor
  // never moved into it, and u1 comes from the saved queue rather than from a second read.
  append_to(f.transcript.string(), "\n");
  q = f.scan();
  EXPECT_EQ(f.ids(q), (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(f.state()["offset"], first.size() + second.size());
  EXPECT_EQ(f.state()["line_no"], 2);
  EXPECT_EQ(q.depth, 2u);
  EXPECT_EQ(q.oldest_turn_id, "u1");
  EXPECT_EQ(q.oldest_excerpt, "please fix the build");
  EXPECT_EQ(q.oldest_age_s, 12 * 3600);
}

// The state's layout: keys in their order, compact, no trailing newline, the
// time written with a point, skip labels in byte order.
TEST(Capture, TheStateFileLayout) {
  Fixture f;
  // One row for each way to be classified here: a real turn, a command, blank text and a
  // keepalive. The three skipped rows add only to the counts and never to `turns`.
  t::write_file(f.transcript, claude_row("hello there", "u1") + claude_row("<command-name>/x</command-name>") +
                                  claude_row("   ") + codex_row("[cache-keepalive]"));
  (void)f.scan();
  const std::string text = t::read_file(f.dir / "s1.scan.json");
  const std::string head = "{\"transcript\":\"" + f.transcript.string() + "\",\"offset\":";
  // `rfind(head, 0)` can match at position 0 only, so this is a starts-with check. The tests below
  // use the same form for error messages whose tail comes from the system or the parser.
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_NE(text.find(R"("turns":[{"turn_id":"u1","ts_epoch":1798718400.0,"text":"hello there"}],)"
                      R"("skipped":{"command_invocation":1,"keepalive":1,"no_user_text":1}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(f.state()["head_sha256"].get<std::string>().size(), 64u);
}

// A transcript replaced by another, or cut shorter than the cursor, is scanned
// again from line 0; acknowledged turns stay out, and ids from `uuid` keep
// re-read turns the same.
TEST(Capture, AReplacedOrShortenedTranscriptIsRescannedWithAcksKept) {
  Fixture f;
  t::write_file(f.transcript, claude_row("one", "u1") + claude_row("two", "u2") + claude_row("three", "u3"));
  EXPECT_EQ(f.ids(f.scan()), (std::vector<std::string>{"u1", "u2", "u3"}));
  // The ledger takes effect without any new transcript bytes: u2 was queued by the previous scan
  // and is dropped from the saved queue on this one.
  t::write_file(f.dir / "s1.jsonl", R"({"turn_id":"u2","outcome":"nothing"})" "\n");
  EXPECT_EQ(f.ids(f.scan()), (std::vector<std::string>{"u1", "u3"}));

  // The cases run in order against one state, each replacing the transcript the previous one was
  // scanned from. The first has four lines where three were scanned, so only its changed head
  // reveals the replacement; u1 disappears because the queue is rebuilt, and u2 stays out through
  // the ledger. The second is one line, shorter than a cursor standing after four, and that line
  // is acknowledged, so nothing is pending.
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"other first bytes, longer", claude_row("ONE", "v1") + claude_row("two", "u2") + claude_row("three", "u3") +
                                        claude_row("four", "u4"),
       {"v1", "u3", "u4"}},
      {"cut shorter than the cursor", claude_row("two", "u2"), {}},
      {"the first line again", claude_row("ONE", "v1"), {"v1"}},
  };
  for (const auto& c : cases) {
    t::write_file(f.transcript, c.body);
    const auto q = f.scan();
    EXPECT_EQ(f.ids(q), c.want) << c.name;
    // The line count tells a restart from a continuation: after the four-line case, the one-line
    // body must give 1, not a number added to 4.
    EXPECT_EQ(f.state()["line_no"], std::count(c.body.begin(), c.body.end(), '\n')) << c.name << ": from line 0";
  }
}

// Ids: a trimmed `uuid`, else a trimmed `id`, else derived from the line
// number, the timestamp (or "None") and the typed text.
TEST(Capture, TurnIdsFromUuidIdOrDerived) {
  Fixture f;
  // Rebuilds the expected id independently: the SHA-1 bytes as lowercase hex, high nibble first,
  // cut to 12 digits, which is the first 6 bytes of the digest.
  auto derived = [](const std::string& seed) {
    std::string hex;
    for (std::uint8_t b : digest::sha1(seed)) {
      static constexpr char k[] = "0123456789abcdef";
      hex += k[b >> 4];
      hex += k[b & 15];
    }
    return "derived-" + hex.substr(0, 12);
  };
  t::write_file(f.transcript, claude_row("a", " u-a ") + claude_row("b", "  ", "i-b") +
                                  claude_row("c", "", "", "") + claude_row("d", "", "", "2026-12-31T12:00:00Z") +
                                  "not json\n" + claude_row("e", "u-a"));
  const auto q = f.scan();
  EXPECT_EQ(f.ids(q), (std::vector<std::string>{"u-a", "i-b", derived("2:None:c"),
                                                derived("3:2026-12-31T12:00:00Z:d")}))
      << "the repeated uuid on line 5 is one turn";
  EXPECT_EQ(q.turns[2].ts_epoch, std::nullopt);
  EXPECT_EQ(q.oldest_age_s, 12 * 3600);
  // The old bytes are written back unchanged with one row added, so the head still matches and the
  // scan continues from the cursor. The duplicate must therefore be recognised from the saved
  // queue, not from rows met in this scan.
  t::write_file(f.transcript, t::read_file(f.transcript) + claude_row("f", "u-a"));
  EXPECT_EQ(f.scan().depth, 4u) << "a uuid seen in an earlier scan is no new turn";
}

// The summary: depth, the oldest's age/excerpt/id, skip counts, every turn with
// its excerpt and stand-down flag; nulls when nothing is pending.
TEST(Capture, TheSummaryWithAndWithoutPendingTurns) {
  Fixture f;
  t::write_file(f.transcript, claude_row("<task-notification>done</task-notification>"));
  auto q = f.scan();
  EXPECT_EQ(q.to_json(),
            R"({"depth":0,"oldest_age_s":null,"oldest_excerpt":null,"oldest_turn_id":null,)"
            R"("skipped":{"task_notification":1},"turns":[],"cursor_error":null})");
  // One character over the limit of 160, so the excerpt keeps 159 and ends in an ellipsis.
  const std::string long_text(161, 'x');
  // The stamp is 10 seconds after `kNow`, which would make the age -10; it is held at 0. The mixed
  // blanks are collapsed in the excerpt only, while `text` keeps them as typed.
  append_to(f.transcript.string(), claude_row("Standing-down   now,\n\tplease", "u1", "", "2027-01-01T00:00:10Z") +
                                       claude_row(long_text, "u2"));
  q = f.scan();
  ASSERT_EQ(q.turns.size(), 2u);
  EXPECT_EQ(q.oldest_age_s, 0) << "a turn from the future is age 0";
  EXPECT_EQ(q.turns[0].excerpt, "Standing-down now, please");
  EXPECT_TRUE(q.turns[0].stand_down);
  EXPECT_EQ(q.turns[1].excerpt, std::string(159, 'x') + "\u2026");
  EXPECT_FALSE(q.turns[1].stand_down);
  const auto doc = nlohmann::json::parse(q.to_json());
  std::vector<std::string> keys;
  // Key order has to be read through the ordered type, because `doc` above sorts its keys. That
  // sorting is also why the dumped turn below lists `excerpt` first.
  const auto ordered = nlohmann::ordered_json::parse(q.to_json());
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"depth", "oldest_age_s", "oldest_excerpt", "oldest_turn_id", "skipped",
                                            "turns", "cursor_error"}));
  EXPECT_EQ(doc["turns"][0].dump(), R"({"excerpt":"Standing-down now, please","stand_down":true,"text":"Standing-down   now,\n\tplease","ts_epoch":1798761610.0,"turn_id":"u1"})");
  // The notification was counted by the first scan and lies before the cursor now, so the 1 shows
  // that counts are carried in the state and not added twice.
  EXPECT_EQ(doc["skipped"]["task_notification"], 1);
}

// Errors that end the scan leave the state as it was.
TEST(Capture, UnreadableInputsEndTheScanAndLeaveTheState) {
  Fixture f;
  t::write_file(f.transcript, claude_row("one", "u1"));
  (void)f.scan();
  const std::string saved = t::read_file(f.dir / "s1.scan.json");
  append_to(f.transcript.string(), claude_row("two", "u2"));

  // The ledger's second line is empty, and empty text is not JSON, so it is an error. The single
  // final line feed of a well-formed ledger, as used in the rescan test, is accepted.
  t::write_file(f.dir / "s1.jsonl", R"({"turn_id":"u1"})" "\n\n");
  auto got = read_queue("s1", f.transcript, f.dir, kNow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("ack ledger " + (f.dir / "s1.jsonl").string() + " line 2 malformed: ", 0), 0u)
      << got.error();
  got = read_queue("s1", f.transcript, f.dir, kNow);
  EXPECT_FALSE(got) << "every scan fails until the line is removed";
  EXPECT_EQ(t::read_file(f.dir / "s1.scan.json"), saved);

  fs::remove(f.dir / "s1.jsonl");
  // A directory in the ledger's place exists but cannot be read as a file. That must be an error,
  // unlike an absent ledger, which simply acknowledges nothing.
  fs::create_directories(f.dir / "s1.jsonl");
  got = read_queue("s1", f.transcript, f.dir, kNow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("ack ledger " + (f.dir / "s1.jsonl").string() + " unreadable: ", 0), 0u) << got.error();
  fs::remove(f.dir / "s1.jsonl");

  got = read_queue("s1", t::tree() / "absent.jsonl", f.dir, kNow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "transcript " + (t::tree() / "absent.jsonl").string() + " unreadable: No such file or directory");
  EXPECT_EQ(t::read_file(f.dir / "s1.scan.json"), saved);

  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // end at "a" and be a valid id.
  for (const std::string& bad : std::vector<std::string>{"a..b", "a/b", "a\\b", std::string("a\0b", 3), ".."}) {
    got = read_queue(bad, f.transcript, f.dir, kNow);
    ASSERT_FALSE(got) << bad;
    EXPECT_NE(got.error().find("must be a bare id"), std::string::npos) << got.error();
  }
  // The failed scans consumed nothing: u2, appended before the first of them, is still found, and
  // u1 is pending again because its ledger has been removed.
  EXPECT_EQ(f.ids(f.scan()), (std::vector<std::string>{"u1", "u2"}));
}

// A torn or foreign state is read as fresh: the whole transcript again.
TEST(Capture, ATornOrForeignStateRescansFromLineZero) {
  Fixture f;
  t::write_file(f.transcript, claude_row("one", "u1") + claude_row("two", "u2"));
  (void)f.scan();
  const auto good = f.state();
  // Starts from a state known to be good and spoils one key, so each case shows that this key
  // alone is enough to have the state discarded.
  auto with = [&](const char* key, nlohmann::json value) {
    auto s = good;
    s[key] = value;
    return s.dump();
  };
  const std::string cases[] = {"{\"transcript\":", "[]", with("transcript", "/other"), with("offset", -1),
                               with("offset", 1 << 20), with("line_no", "1"), with("turns", nlohmann::json::object()),
                               with("skipped", nlohmann::json::array()), with("head_sha256", std::string(64, '0'))};
  for (const auto& c : cases) {
    t::write_file(f.dir / "s1.scan.json", c);
    const auto q = f.scan();
    EXPECT_EQ(f.ids(q), (std::vector<std::string>{"u1", "u2"})) << c;
    EXPECT_EQ(f.state()["line_no"], 2) << c;
  }
  // Here the cursor and head digest stay valid, so the state is used and no line is read again; u1
  // and u2 are gone because the edited array replaced them. The numeric id is dropped, the
  // unreadable time becomes none, and the negative count is discarded while `ok` survives.
  auto s = good;
  s["turns"] = nlohmann::json::array({{{"turn_id", 5}}, {{"turn_id", "kept"}, {"ts_epoch", "x"}}});
  s["skipped"] = {{"neg", -1}, {"ok", 3}};
  t::write_file(f.dir / "s1.scan.json", s.dump());
  const auto q = f.scan();
  EXPECT_EQ(f.ids(q), (std::vector<std::string>{"kept"})) << "a used state keeps its well-formed turns";
  EXPECT_EQ(q.turns[0].ts_epoch, std::nullopt);
  EXPECT_EQ(q.skipped, (std::map<std::string, std::uint64_t>{{"ok", 3}}));
}

// What the scan writes holds the operator's own words: owner-only.
TEST(Capture, TheStateAndItsDirectoryAreOwnerOnly) {
  Fixture f;
  f.dir = t::tree() / "new" / "cap";
  t::write_file(f.transcript, claude_row("secret plan", "u1"));
  // With a umask of 0 nothing is masked off, so the modes checked below come from the code itself.
  // The umask belongs to the whole process and is put back right after the scan.
  const mode_t old = ::umask(0);
  (void)f.scan();
  ::umask(old);
  EXPECT_EQ(t::mode_of(f.dir / "s1.scan.json"), 0600u);
  EXPECT_EQ(t::mode_of(f.dir), 0700u);
  EXPECT_EQ(t::mode_of(f.dir.parent_path()), 0700u);
  for (const auto& p : fs::directory_iterator(f.dir)) EXPECT_EQ(p.path().filename(), "s1.scan.json") << "no temporary left";
}

// The verb: usage and bare-id refusals exit 2, a scan error 1, a summary 0 even
// when the cursor could not be saved (the next scan then yields the same turns).
TEST(Capture, TheVerbsExitsAndAnUnsavedCursor) {
  Fixture f;
  t::write_file(f.transcript, claude_row("one", "u1"));
  const std::string usage = "usage: compaction operator-turns --session <id> --transcript <path> --capture-dir <dir>\n";
  const std::string T = f.transcript.string(), D = f.dir.string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, usage},
      {{"--session", "s1", "--transcript", T}, 2, usage},
      {{"--session", " ", "--transcript", T, "--capture-dir", D}, 2, usage},
      {{"--transcript", T, "--capture-dir", D, "--session"}, 2, usage},
      {{"--session", "a..b", "--transcript", T, "--capture-dir", D}, 2,
       "compaction operator-turns: --session must be a bare id (no '/', '\\', '..'): a..b\n"},
      {{"--session", "s1", "--transcript", T + ".none", "--capture-dir", D}, 1,
       "transcript " + T + ".none unreadable: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(run(c.args, out, err), c.code) << err.str();
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(out.str(), "");
  }
  // A directory where the temporary must go blocks the save, for root too.
  const fs::path tmp = f.dir / (".s1.scan.json.tmp-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  for (int pass = 0; pass < 2; ++pass) {
    std::ostringstream out, err;
    EXPECT_EQ(run(std::vector<std::string>{"--session", "s1", "--transcript", T, "--capture-dir", D}, out, err), 0);
    const auto doc = nlohmann::json::parse(out.str());
    const std::string state = (f.dir / "s1.scan.json").string();
    EXPECT_EQ(doc["cursor_error"].get<std::string>().rfind(state + ": cannot write " + tmp.string() + ": ", 0), 0u)
        << out.str();
    EXPECT_EQ(err.str().rfind("jiv-agents compaction operator-turns: scan cursor not saved at " + state + ": ", 0), 0u);
    EXPECT_EQ(doc["depth"], 1) << "pass " << pass << ": the same turn again";
    EXPECT_FALSE(fs::exists(state));
  }
  fs::remove(tmp);
  std::ostringstream out, err;
  EXPECT_EQ(run(std::vector<std::string>{"--session", "s1", "--transcript", T, "--capture-dir", D}, out, err), 0);
  const std::string printed = out.str();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << "one line";
  EXPECT_EQ(printed.back(), '\n');
}

}  // namespace
}  // namespace jiv::operator_turns
