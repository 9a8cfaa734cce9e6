/*
 * Runs the fold over small transcript trees on disk and checks what it answers, what it stores and
 * what its receipt reports. A test typically builds a Machine, writes transcripts into its stores
 * and folds; several then change the files and fold again, so the cache on disk carries the state
 * from one fold to the next. Expected hour keys are reckoned back from the Machine's fixed now,
 * while files keep their real modification times unless set_mtime changes them. The pattern,
 * call-text, cache-reader and hour helpers are also called directly, where a case needs no files.
 */
#include "session/activity_fold/activity_fold.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::activity_fold {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using jiv::testing::read_file;
using jiv::testing::write_file;

// Opening in append mode keeps the bytes already there, so a stored cursor and its head sample
// still fit the file, as they would for a transcript that grew.
void append(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::app | std::ios::binary);
  out << text;
}

// Sets access and modification time alike, in whole seconds since the epoch. The ASSERT in this
// void helper returns from the helper alone, so a failure is recorded but the calling test goes
// on.
void set_mtime(const fs::path& p, std::int64_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// A machine's transcript stores in the test's tree, folded at a fixed "now".
struct Machine {
  // Built from the same subpath for every Machine, so two Machines in one test can meet the same
  // files; CacheResets clears the root for that reason.
  fs::path root = jiv::testing::tree() / "m";
  Roots roots{root / "projects", root / "bus" / "messages.jsonl", root / "codex"};
  fs::path cache = root / "fleet" / "activity.json";
  // Half past the current hour: real enough that files written now are recent, and far enough from
  // either edge that lines stamped ten past the hour fall before it even for hour(0).
  Clock::time_point now = std::chrono::floor<std::chrono::hours>(Clock::now()) + std::chrono::minutes(30);

  // The hour key `back` hours before now.
  std::string hour(int back) const { return hour_string(now - std::chrono::hours(back)); }
  // One transcript row; rest is raw JSON members without braces. With the default rest the row is
  // 56 bytes whatever the hour, and it ends in a brace and a newline, so tests insert further
  // members at size() - 2.
  std::string line(int back, const std::string& rest = "\"type\":\"assistant\"") const {
    return "{\"timestamp\":\"" + hour(back) + ":10:00Z\"," + rest + "}\n";
  }
  // The file's stem is the session id, which the complaint tests rely on when they expect "s1" or
  // "s2".
  fs::path main_file(const std::string& session) const { return roots.claude_projects / "p" / (session + ".jsonl"); }
  fs::path sub_file(const std::string& session) const {
    return roots.claude_projects / "p" / session / "subagents" / "agent-1.jsonl";
  }
  fs::path codex_file(const std::string& uuid) const {
    return *roots.codex_sessions / "2026" / "01" / "01" / ("rollout-2026-01-01T00-00-00-" + uuid + ".jsonl");
  }
  // Reports a failed fold as a test failure and hands back an empty result, so the caller's checks
  // can still run. It changes no member, which lets two threads call it on one Machine.
  FoldResult run(std::optional<std::uint64_t> budget = std::nullopt, std::uint64_t days = 30) const {
    auto r = fold(cache, roots, now, days, budget);
    EXPECT_TRUE(r.has_value());
    return r ? *r : FoldResult{};
  }
  // Reads the cache through the strict decoder, so a test that looks at cursors also proves that
  // what the fold wrote can be read back.
  CacheFile stored() const {
    auto c = decode_cache(read_file(cache));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    return c ? *c : CacheFile{};
  }
};

std::string user_turn(const std::string& ts, const std::string& text) {
  return "{\"type\":\"user\",\"timestamp\":\"" + ts + "\",\"message\":{\"content\":\"" + text + "\"}}\n";
}

// Gives members for Machine::line, not a whole row. cmd goes in unescaped, so it must hold no
// quotes or backslashes.
std::string bash_use(const std::string& cmd) {
  return "\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"name\":\"Bash\",\"input\":{"
         "\"command\":\"" +
         cmd + "\"}}]}";
}

TEST(ActivityFold, FirstRunCreatesTheCacheInItsStoredForm) {
  Machine m;
  write_file(m.main_file("s1"), m.line(2) + m.line(1));
  auto r = m.run();
  EXPECT_FALSE(r.receipt.cache_reset.has_value());
  EXPECT_EQ(r.receipt.files_read, 1u);
  EXPECT_EQ(r.receipt.pending_files, 0u);
  EXPECT_EQ(r.hours.at(m.hour(2)).claude, 1u);
  EXPECT_EQ(r.hours.at(m.hour(1)).claude, 1u);
  const std::string text = read_file(m.cache);
  EXPECT_TRUE(text.starts_with("{\"version\":1,\"cursors\":{")) << text;
  // The search covers the whole cache, cursor keys included, so it also needs a test tree whose
  // path has no space.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto c = m.stored().cursors.at(m.main_file("s1").string());
  EXPECT_EQ(c.offset, fs::file_size(m.main_file("s1")));
  // The file is far shorter than the 4096-byte sample limit, so the sampled head covers all of it
  // and equals the offset.
  EXPECT_EQ(c.head_len, c.offset);
  EXPECT_EQ(c.last_hour, m.hour(1));
  EXPECT_EQ(receipt_json(r.receipt).dump(),
            "{\"files_read\":1,\"bytes_read\":" + std::to_string(c.offset) +
                ",\"pending_files\":0,\"pending_bytes\":0,\"replaced\":0,\"cache_reset\":null}");
  // The lock file stays behind after the fold; its presence does not mean that a fold is running.
  EXPECT_TRUE(fs::exists(m.cache.string() + ".lock"));
}

// An unusable stored cache is no error: the fold starts from an empty one, names the reason in the
// receipt and writes a version 1 cache in its place.
TEST(ActivityFold, CacheResets) {
  struct Case {
    std::string stored;
    std::string reason_prefix;
  };
  // In order: a newer version as an object, then in array form, where the version is the first
  // value; text that is no JSON; a missing slowdowns key; a key given twice; a cursor without
  // head_len; and a byte that is not UTF-8, which is reported as unreadable rather than
  // unparseable.
  const std::vector<Case> cases = {
      {R"({"version":2,"cursors":{},"hours":{},"slowdowns":[]})", "version 2 unsupported"},
      {R"([2])", "version 2 unsupported"},
      {"not json", "unparseable: "},
      {R"({"version":1,"cursors":{},"hours":{}})", "unparseable: "},
      {R"({"version":1,"version":1,"cursors":{},"hours":{},"slowdowns":[]})", "unparseable: "},
      {R"({"version":1,"cursors":{"/x":{"offset":1,"head":"","last_hour":null}},"hours":{},"slowdowns":[]})",
       "unparseable: "},
      {"{\"version\":1,\"cursors\":{\"\xff\":1}}", "unreadable: "},
  };
  for (const auto& c : cases) {
    Machine m;
    fs::remove_all(m.root);
    write_file(m.main_file("s"), m.line(1));
    write_file(m.cache, c.stored);
    auto r = m.run();
    ASSERT_TRUE(r.receipt.cache_reset.has_value()) << c.stored;
    EXPECT_TRUE(r.receipt.cache_reset->starts_with(c.reason_prefix)) << c.stored << " -> " << *r.receipt.cache_reset;
    EXPECT_EQ(m.stored().version, 1u);
    // With the old cursors gone the transcript is folded from its first byte, so its hour is there
    // again.
    EXPECT_EQ(r.hours.at(m.hour(1)).claude, 1u);
  }
}

TEST(ActivityFold, CacheReaderForms) {
  // last_hour may be missing; records may be arrays of their values; unknown keys are ignored.
  auto c = decode_cache(
      R"({"extra":0,"version":1,"cursors":{"/a":{"offset":5,"head":"h","head_len":5},"/b":[7,"g",4,"2026-01-01T05"]},)"
      R"("hours":{"2026-01-01T05":[1,2,3,4,5]},"slowdowns":[["t","s","codex","x"]]})");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->cursors.at("/a"), (Cursor{5, "h", 5, std::nullopt}));
  EXPECT_EQ(c->cursors.at("/b"), (Cursor{7, "g", 4, "2026-01-01T05"}));
  EXPECT_EQ(c->hours.at("2026-01-01T05"), (HourCounts{1, 2, 3, 4, 5}));
  EXPECT_EQ(c->slowdowns.at(0), (Slowdown{"t", "s", "codex", "x"}));
  // Both accepted forms must come out of the encoder as something the decoder reads to the same
  // values.
  auto again = decode_cache(encode_cache(*c));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->cursors, c->cursors);
  EXPECT_EQ(again->hours, c->hours);
  EXPECT_EQ(again->slowdowns, c->slowdowns);
  // An offset is unsigned, so -1 must be refused and not wrap round to a huge position.
  EXPECT_FALSE(decode_cache(R"({"version":1,"cursors":{"/a":{"offset":-1,"head":"","head_len":0}},"hours":{},)"
                            R"("slowdowns":[]})")
                   .has_value());
}

TEST(ActivityFold, CursorsOfDeletedAndOldFiles) {
  Machine m;
  write_file(m.main_file("gone"), m.line(1));
  write_file(m.main_file("old"), m.line(1));
  m.run();
  fs::remove(m.main_file("gone"));
  // Forty days back lies outside the default window of 30. The file is then not read, but its
  // cursor stays because the file still exists, unlike that of the deleted one.
  set_mtime(m.main_file("old"), std::chrono::duration_cast<std::chrono::seconds>(
                                    (m.now - std::chrono::hours(24 * 40)).time_since_epoch())
                                    .count());
  auto r = m.run();
  auto cursors = m.stored().cursors;
  EXPECT_EQ(cursors.count(m.main_file("gone").string()), 0u);
  EXPECT_EQ(cursors.count(m.main_file("old").string()), 1u);
  EXPECT_EQ(r.receipt.files_read, 0u);
}

// A file counts as replaced when it is shorter than its cursor or when its sampled first bytes
// changed; plain growth is neither. Both replaced cursors move to the end of the new content
// without folding it.
TEST(ActivityFold, ReplacedFilesAndGrowingFiles) {
  Machine m;
  const fs::path cut = m.main_file("cut"), swapped = m.main_file("swapped"), grown = m.main_file("grown");
  write_file(cut, m.line(3) + m.line(2));
  write_file(swapped, m.line(3));
  write_file(grown, std::string(999, 'x') + "\n");
  m.run();
  write_file(cut, m.line(1));               // shorter than the cursor
  write_file(swapped, "Z" + m.line(1).substr(1));  // same size, other first bytes
  append(grown, m.line(1) + m.line(0));
  auto r = m.run();
  EXPECT_EQ(r.receipt.replaced, 2u);
  auto cursors = m.stored().cursors;
  EXPECT_EQ(cursors.at(cut.string()).offset, fs::file_size(cut));
  EXPECT_EQ(cursors.at(swapped.string()).offset, fs::file_size(swapped));
  // The sample stays at the 1000 bytes the file had at the first fold, though it is longer now;
  // those bytes are unchanged, so the growth is not taken for a replacement.
  EXPECT_EQ(cursors.at(grown.string()).head_len, 1000u);
  EXPECT_EQ(cursors.at(grown.string()).offset, fs::file_size(grown));
  // The replaced files' present lines count as folded: only the grown file adds hour 1.
  EXPECT_EQ(r.hours.at(m.hour(1)).claude, 1u);
  EXPECT_EQ(r.hours.at(m.hour(0)).claude, 1u);
}

TEST(ActivityFold, UnfinishedLastLineWaits) {
  Machine m;
  const fs::path f = m.main_file("s");
  const std::string last = m.line(0);
  // The first 20 bytes of the last row stand without a newline. The cursor must stop before them,
  // or the rest, appended later, would be read as a broken row and its hour lost.
  write_file(f, m.line(1) + last.substr(0, 20));
  auto r = m.run();
  EXPECT_EQ(r.receipt.pending_files, 1u);
  EXPECT_EQ(r.receipt.pending_bytes, 20u);
  EXPECT_EQ(r.hours.count(m.hour(0)), 0u);
  append(f, last.substr(20));
  r = m.run();
  EXPECT_EQ(r.hours.at(m.hour(0)).claude, 1u);
  EXPECT_EQ(r.receipt.pending_files, 0u);
}

TEST(ActivityFold, LineLongerThanAPieceIsFoldedInPieces) {
  Machine m;
  const fs::path f = m.main_file("long");
  const std::size_t piece = 8 * 1024 * 1024;
  std::string big = m.line(1);
  // The pad goes before the closing brace and so after the timestamp, leaving the hour near the
  // start of a line that is longer than 8 MiB.
  big.insert(big.size() - 2, ",\"pad\":\"" + std::string(piece + 100, 'a') + "\"");
  write_file(f, big);
  auto r = m.run();
  EXPECT_EQ(r.receipt.bytes_read, big.size());
  EXPECT_EQ(m.stored().cursors.at(f.string()).offset, big.size());
  EXPECT_EQ(r.hours.at(m.hour(1)).claude, 1u);
}

TEST(ActivityFold, BudgetLeavesALongLineAndReadsAShortOne) {
  Machine m;
  const fs::path first = m.main_file("first"), wide = m.main_file("wide"), narrow = m.main_file("narrow");
  const std::string a = m.line(2);
  write_file(first, a);
  std::string hundred = m.line(1);
  // Pads the row to exactly 100 bytes: the pad's own key and quotes take 7, so a 56-byte row gets
  // 37 letters.
  hundred.insert(hundred.size() - 2, ",\"p\":\"" + std::string(100 - hundred.size() - 7, 'p') + "\"");
  ASSERT_EQ(hundred.size(), 100u);
  write_file(wide, hundred);
  write_file(narrow, "{}\n{}\n");
  const auto base = std::chrono::duration_cast<std::chrono::seconds>(m.now.time_since_epoch()).count();
  // Spaced modification times fix the visiting order, newest first: first, wide, narrow.
  set_mtime(first, base - 10);
  set_mtime(wide, base - 20);
  set_mtime(narrow, base - 30);
  // The budget is 66 bytes. first takes 56 and leaves 10, the 100-byte line of wide does not fit
  // and stays pending at offset 0, and narrow's 6 bytes still fit, which makes 62 read. wide
  // counts among the files read although its cursor did not move.
  auto r = m.run(a.size() + 10);
  auto cursors = m.stored().cursors;
  EXPECT_EQ(cursors.at(wide.string()).offset, 0u);
  EXPECT_EQ(cursors.at(narrow.string()).offset, 6u);
  EXPECT_EQ(r.receipt.bytes_read, a.size() + 6);
  EXPECT_EQ(r.receipt.files_read, 3u);
  EXPECT_EQ(r.receipt.pending_files, 1u);
  EXPECT_EQ(r.receipt.pending_bytes, 100u);
}

TEST(ActivityFold, HoursCountOncePerTranscript) {
  Machine m;
  const fs::path f = m.main_file("s");
  // Going back to hour(5) after hour(4) must not count the transcript there twice. In the second
  // fold the repeated hour(4) adds nothing either, while the later hour(3) does.
  write_file(f, m.line(5) + m.line(4) + m.line(5));
  m.run();
  append(f, m.line(4) + m.line(3));
  auto r = m.run();
  EXPECT_EQ(r.hours.at(m.hour(5)).claude, 1u);
  EXPECT_EQ(r.hours.at(m.hour(4)).claude, 1u);
  EXPECT_EQ(r.hours.at(m.hour(3)).claude, 1u);
}

// The window is cut at whole hours: with now at half past, the row in hour(24) is 24 hours and 20
// minutes old and still counts.
TEST(ActivityFold, CutoffHourIncludedAndEarlierSkipped) {
  Machine m;
  // One day of window: the hour holding now minus 24 h is in, the one before is out.
  write_file(m.main_file("s"), m.line(25, bash_use("cargo test")) + m.line(24, bash_use("cargo test")));
  auto r = m.run(std::nullopt, 1);
  EXPECT_EQ(r.hours.count(m.hour(25)), 0u);
  EXPECT_EQ(r.hours.at(m.hour(24)), (HourCounts{1, 0, 0, 1, 0}));
}

// A subagent's rows mark the hour as active, but its build commands and its user turns add neither
// runs nor complaints.
TEST(ActivityFold, SubagentsCountActivityOnly) {
  Machine m;
  write_file(m.sub_file("sess"), m.line(1, bash_use("cargo test")) +
                                     user_turn(m.hour(1) + ":20:00Z", "this is so slow"));
  auto r = m.run();
  EXPECT_EQ(r.hours.at(m.hour(1)), (HourCounts{0, 1, 0, 0, 0}));
  EXPECT_TRUE(r.slowdowns.empty());
}

TEST(ActivityFold, RunPattern) {
  struct Case {
    std::string text;
    std::uint64_t cargo, pytest;
  };
  // Words must stand whole and be parted by a single space, so "xcargo test" and the two-space
  // "cargo  test" do not count. Both jiv test commands go to the pytest count.
  const std::vector<Case> cases = {
      {"cargo build", 1, 0},         {"cargo test && cargo nextest run", 2, 0}, {"jiv doctor test", 0, 1},
      {"pytest -q; jiv test", 0, 2}, {"cargo run", 0, 0},                      {"cargo  test", 0, 0},
      {"xcargo test", 0, 0},         {"cargo clippy; cargo check", 2, 0},
  };
  for (const auto& c : cases) {
    Hours h;
    count_runs(c.text, "H", h);
    // Text that names no run must leave the map untouched, so no all-zero hour appears. The loop
    // moves on here because h["H"] below would itself insert one.
    if (c.cargo + c.pytest == 0) {
      EXPECT_TRUE(h.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(h["H"].cargo, c.cargo) << c.text;
    EXPECT_EQ(h["H"].pytest, c.pytest) << c.text;
  }
  Machine m;
  write_file(m.main_file("s"), m.line(2, bash_use("cargo build")) + m.line(1, bash_use("pytest")) +
                                   m.line(1, bash_use("cargo run")));
  auto r = m.run();
  EXPECT_EQ(r.hours.at(m.hour(2)).cargo, 1u);
  EXPECT_EQ(r.hours.at(m.hour(1)).pytest, 1u);
  EXPECT_EQ(r.hours.at(m.hour(1)).cargo, 0u);
}

TEST(ActivityFold, CodexCallText) {
  using json_text::Json;
  // Arguments that are already a string are returned as they are, without a second round of
  // quoting; an action object is written out as compact JSON.
  EXPECT_EQ(codex_row_call_text(Json::parse(R"({"payload":{"type":"function_call","arguments":"{\"c\":1}"}})")),
            "{\"c\":1}");
  EXPECT_EQ(codex_row_call_text(Json::parse(R"({"payload":{"type":"local_shell_call","action":{"a":[1]}}})")),
            "{\"a\":[1]}");
  // A key that is present wins even when its value is null: input gives the text "null" and
  // arguments is not consulted.
  EXPECT_EQ(codex_row_call_text(Json::parse(R"({"payload":{"type":"custom_tool_call","input":null,"arguments":"x"}})")),
            "null");
  // The output row of a call is no call, even if it carries an input; a call row with none of the
  // fields gives nothing either.
  EXPECT_FALSE(codex_row_call_text(Json::parse(R"({"payload":{"type":"function_call_output","input":"x"}})")));
  EXPECT_FALSE(codex_row_call_text(Json::parse(R"({"payload":{"type":"function_call"}})")));

  Machine m;
  const std::string uuid = "11111111-2222-3333-4444-555555555555";
  write_file(m.codex_file(uuid),
             R"({"type":"session_meta","payload":{"session_id":")" + uuid + "\"}}\n" +
                 m.line(1, R"("payload":{"type":"function_call","arguments":"{\"command\":[\"cargo test\"]}"})"));
  auto r = m.run();
  EXPECT_EQ(r.hours.at(m.hour(1)), (HourCounts{0, 0, 1, 1, 0}));
}

TEST(ActivityFold, Slowdowns) {
  Machine m;
  const std::string ts = m.hour(1) + ":20:30.750Z";
  // With its five leading characters this is 1999 long and is kept; one letter more makes 2000 and
  // the turn is passed over.
  const std::string pad1999 = "slow " + std::string(1994, 'a');
  // Of these turns the first, "SLOW again" and "it is slowing" remain. The second is too long,
  // "slower" is not one of the matched words, and the last falls in the same second as the first
  // once the fraction .750 is dropped.
  write_file(m.main_file("s1"), user_turn(ts, pad1999) + user_turn(m.hour(1) + ":21:00Z", pad1999 + "b") +
                                    user_turn(m.hour(1) + ":22:00Z", "SLOW again") +
                                    user_turn(m.hour(1) + ":23:00Z", "it is slowing") +
                                    user_turn(m.hour(1) + ":24:00Z", "slower please") +
                                    user_turn(m.hour(1) + ":20:30Z", "same second, so slow"));
  // Another transcript of the same session and second gives nothing more.
  write_file(m.roots.claude_projects / "q" / "s1.jsonl", user_turn(ts, "frozen"));
  auto r = m.run();
  std::vector<std::string> texts;
  for (const auto& s : r.slowdowns) {
    EXPECT_EQ(s.session, "s1");
    EXPECT_EQ(s.harness, "claude");
    // Twelve characters are enough to tell the turns apart, hence the cut "it is slowin" below.
    texts.push_back(s.text.substr(0, 12));
  }
  ASSERT_EQ(r.slowdowns.size(), 3u);
  EXPECT_EQ(r.slowdowns[0].ts, m.hour(1) + ":20:30Z");
  // A complaint is stored with its first 240 characters, not the whole 1999.
  EXPECT_EQ(r.slowdowns[0].text.size(), 240u);
  EXPECT_EQ(texts[1], "SLOW again");
  EXPECT_EQ(texts[2], "it is slowin");
  // Loaded complaints count as seen.
  append(m.main_file("s1"), user_turn(ts, "slow slow"));
  EXPECT_EQ(m.run().slowdowns.size(), 3u);
}

// A user turn whose text the bus log shows as sent to that session was typed by no operator. The
// message is addressed to s1, so the same words in s2 still count.
TEST(ActivityFold, RelayedTextIsNoComplaint) {
  Machine m;
  write_file(m.roots.bus_log, R"({"id":"1","ts":"2026-01-01T00:00:00Z","body":"the build is slow","meta":{"to_session":"s1"}})"
                              "\n");
  write_file(m.main_file("s1"), user_turn(m.hour(1) + ":00:00Z", "the build is slow"));
  write_file(m.main_file("s2"), user_turn(m.hour(1) + ":00:00Z", "the build is slow"));
  auto r = m.run();
  ASSERT_EQ(r.slowdowns.size(), 1u);
  EXPECT_EQ(r.slowdowns[0].session, "s2");
}

TEST(ActivityFold, UnsampledNewFileIsPending) {
  Machine m;
  fs::create_directories(m.roots.claude_projects / "p");
  // A FIFO carries a transcript's name but cannot be sampled. An ordinary blocking open would wait
  // for a writer that does not come, so the fold has to get past it without one. It is reported as
  // pending and gets no cursor.
  ASSERT_EQ(::mkfifo(m.main_file("pipe").c_str(), 0600), 0);
  auto r = m.run();
  EXPECT_EQ(r.receipt.files_read, 0u);
  EXPECT_EQ(r.receipt.pending_files, 1u);
  EXPECT_TRUE(m.stored().cursors.empty());
}

// Without the lock both folds could start from the same empty cache and each read the files. With
// it one reads all 40 rows and the other finds nothing appended, yet both answer 20 transcripts,
// because the later one answers from the stored cache.
TEST(ActivityFold, TwoFoldsOfOneCacheRunOneAfterTheOther) {
  Machine m;
  for (int i = 0; i < 20; ++i) write_file(m.main_file("s" + std::to_string(i)), m.line(2) + m.line(1));
  FoldResult a, b;
  std::thread ta([&] { a = m.run(); });
  std::thread tb([&] { b = m.run(); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.receipt.bytes_read + b.receipt.bytes_read, 20 * (m.line(2).size() + m.line(1).size()));
  EXPECT_TRUE(a.receipt.bytes_read == 0 || b.receipt.bytes_read == 0);
  EXPECT_EQ(a.hours.at(m.hour(1)).claude, 20u);
  EXPECT_EQ(b.hours.at(m.hour(1)).claude, 20u);
}

TEST(ActivityFold, HourString) {
  using namespace std::chrono;
  // The 13 minutes are cut off, not rounded.
  EXPECT_EQ(hour_string(sys_days{year{2026} / 12 / 17} + hours{5} + minutes{13}), "2026-12-17T05");
  const fs::path f = jiv::testing::tree() / "h";
  write_file(f, "abc");
  EXPECT_EQ(head_sample(f, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Asking for more than the file holds samples the three bytes that are there.
  EXPECT_EQ(head_sample(f, 100), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(head_sample(f.string() + "x", 10));
}

}  // namespace
}  // namespace jiv::activity_fold
