/*
 * Checks the compaction code from the test of a single transcript line up to the command-line
 * verb. Helpers build transcript lines and mark files from epoch seconds, so expected times derive
 * from the one instant kT and each state check passes its own now. Marks are either planted as raw
 * text, to try malformed ones, or written through mark() and read back through compaction_state.
 * Transcripts share one file in the test tree, and marks live under the home directory, so the
 * order of steps inside a test matters: a later write replaces what an earlier one left.
 */
#include "session/compaction/compaction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"

namespace fs = std::filesystem;
namespace compaction = jiv::compaction;
using compaction::Compacting;
using compaction::CompactionState;
using compaction::NotCompacting;
using compaction::Unknown;
using jiv::testing::mode_of;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

namespace {

// 2026-01-10T12:00:00Z
constexpr std::int64_t kT = 1768046400;

// Gives the text form that marks and expected states carry: stamp_at(kT) is "2026-01-10T12:00:00Z"
// and stamp_at(kT + 600) is "2026-01-10T12:10:00Z".
std::string stamp_at(std::int64_t epoch) {
  return jiv::time_text::rfc3339_seconds(jiv::time_text::Clock::time_point(std::chrono::seconds(epoch)));
}

// The line feed is part of the result, so calls can be joined with + into a transcript. The
// argument is pasted in unescaped and need not be a time: one test passes "yesterday".
std::string claude_boundary(const std::string& ts) {
  return R"({"type":"system","subtype":"compact_boundary","timestamp":")" + ts + "\"}\n";
}
// Marked by its `type` alone, with no `subtype`, so it takes the other way of being recognised as
// a boundary.
std::string codex_boundary(const std::string& ts) {
  return R"({"timestamp":")" + ts + R"(","type":"compacted","payload":{}})" + "\n";
}

// Looks the home up in the environment at each call, so the environment must stay put between
// writing a mark and reading it back.
fs::path home() { return jiv::paths::AgentsHome::from_env().path(); }

// Each call writes the same t.jsonl. A path returned earlier then names the new text, so finish
// the checks on one transcript before building the next.
fs::path transcript(const std::string& text) {
  const fs::path p = tree() / "t.jsonl";
  write_file(p, text);
  return p;
}

// Bypasses mark(), which lets a test plant content that mark() would not write, such as broken
// JSON or a missing field.
void put_mark(const std::string& session, const std::string& json) {
  write_file(compaction::mark_path(home(), session), json);
}

// Carries the same four fields that mark() writes, but on one line. The session is fixed to s1, so
// plant it under that id.
std::string mark_json(std::int64_t epoch) {
  return R"({"session":"s1","since_epoch":)" + std::to_string(epoch) + R"(,"since":")" + stamp_at(epoch) +
         R"(","marked_by":"precompact-hook"})";
}

struct Run {
  int code;
  std::string out, err;
};
// Gives the verb in-memory streams, so the exit code, the normal output and the error output can
// be compared separately and exactly.
Run run(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = compaction::run_compaction(args, out, err);
  return {code, out.str(), err.str()};
}

}  // namespace

// Either a top-level `type` of "compacted" or a top-level `subtype` of "compact_boundary" is
// enough, whatever the rest of the line says. The timestamp comes back as its raw string, not
// parsed as a time, which is why "A" will do.
TEST(Compaction, BoundaryTestIsWiderThanTheTruthReaders) {
  struct Case {
    const char* line;
    std::optional<std::string> ts;
  };
  // The rows expecting nothing each break one condition: another subtype, a timestamp that is
  // absent or a number, a "compacted" nested inside `payload`, and a value that is an array rather
  // than an object.
  const Case cases[] = {
      {R"({"type":"user","subtype":"compact_boundary","timestamp":"A"})", "A"},
      {R"({"subtype":"compact_boundary","timestamp":"A"})", "A"},
      {R"({"type":"compacted","other":1,"timestamp":"B"})", "B"},
      {R"({"type":"compacted","subtype":"compact_boundary","timestamp":"C"})", "C"},
      {R"({"type":"system","subtype":"other","timestamp":"D"})", std::nullopt},
      {R"({"type":"compacted"})", std::nullopt},
      {R"({"type":"compacted","timestamp":5})", std::nullopt},
      {R"({"payload":{"type":"compacted"},"timestamp":"E"})", std::nullopt},
      {R"(["compacted"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = jiv::json_text::parse(c.line);
    ASSERT_TRUE(v) << c.line;
    EXPECT_EQ(compaction::boundary_ts(*v), c.ts) << c.line;
  }
}

// Eight lines, of which four are boundaries with a usable time: two at kT, one at kT + 600 and one
// at kT + 300. The others must be passed over without failing the scan.
TEST(Compaction, ScannersCountAndDateTheBoundariesTheyCanTime) {
  // The boundaries are deliberately out of time order, with 12:10 ahead of 12:05, so a reader that
  // trusted file order would give the wrong newest one. The codex line names 13:00 at +01:00,
  // which is 12:00 UTC and so kT again.
  const auto t = transcript(claude_boundary("2026-01-10T12:00:00Z") +            // kT
                            R"({"type":"assistant","text":"no boundary here"})" "\n" +
                            codex_boundary("2026-01-10T13:00:00.900+01:00") +   // kT, fraction dropped
                            R"({"type":"compacted","subtype":"compact_boundary","timestamp":"2026-01-10T12:10:00Z"})"
                            "\r\n" +                                            // kT + 600, counted once
                            R"({"subtype":"compact_boundary"})" "\n" +          // no time: ignored
                            claude_boundary("yesterday") +                      // unparsable: ignored
                            "compacted but not JSON\n" +
                            claude_boundary("2026-01-10T12:05:00Z"));           // kT + 300, last line unterminated
  // Without a lower bound, each boundary with a readable time counts.
  auto all = compaction::count_boundaries_since(t, std::nullopt);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, 4u);
  struct Since {
    std::int64_t since;
    std::uint64_t n;
  };
  // The lower bound is inclusive. At kT both boundaries of that second still count, giving 4; at
  // kT + 1 both drop out, giving 2; kT + 300 and kT + 600 each still include their own boundary.
  // The fallback 99 matches no expected count, so a failed scan cannot pass as a result.
  for (auto [since, n] : {Since{kT, 4}, Since{kT + 1, 2}, Since{kT + 300, 2}, Since{kT + 600, 1}, Since{kT + 601, 0}})
    EXPECT_EQ(compaction::count_boundaries_since(t, since).value_or(99), n) << since;
  // Newest goes by time, not by position: the last line is kT + 300. This check has to precede the
  // next one, which overwrites t.jsonl.
  EXPECT_EQ(compaction::newest_boundary_epoch(t), kT + 600);
  EXPECT_EQ(compaction::newest_boundary_epoch(transcript("{}\n")), std::nullopt);
}

// The same unreadable file gets three answers: the counter returns an error with the cause, the
// newest-boundary reader returns nothing, and the state of a session without a mark is plain
// NotCompacting.
TEST(Compaction, UnreadableTranscriptsFailOrGiveNothingAsEachReaderSays) {
  const fs::path missing = tree() / "missing.jsonl";
  auto count = compaction::count_boundaries_since(missing, std::nullopt);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(), "transcript unreadable: No such file or directory");
  EXPECT_EQ(compaction::newest_boundary_epoch(missing), std::nullopt);
  // A line that is not UTF-8 makes the file unreadable as text, even after boundaries.
  const auto bad = transcript(claude_boundary(stamp_at(kT)) + "\xff\xfe\n");
  count = compaction::count_boundaries_since(bad, std::nullopt);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(), "transcript unreadable: stream did not contain valid UTF-8");
  EXPECT_EQ(compaction::newest_boundary_epoch(bad), std::nullopt);
  // No mark is planted here, so the failed scan only costs the last boundary. With a mark present
  // the same kind of failure turns the state into Unknown.
  EXPECT_EQ(compaction::compaction_state(home(), "claude", "s1", bad, kT), CompactionState(NotCompacting{}));
}

// Each case plants a mark, a transcript, both or neither, and asks for the state at a chosen now.
// A mark means compacting until a boundary in a later second appears, or until the mark is more
// than 2700 seconds old.
TEST(Compaction, StateOfASessionFromItsMarkAndTranscript) {
  struct Case {
    const char* name;
    std::optional<std::string> mark;        // the mark file's content for session s1
    std::optional<std::string> transcript;  // none: no transcript named
    std::int64_t now;
    CompactionState want;
  };
  // A boundary in the mark's own second does not end the compaction, while one a second later
  // does. The later one has the codex form although the cases ask as "claude": boundaries are
  // recognised by their line, not by the harness.
  const std::string at_mark = claude_boundary(stamp_at(kT));
  const std::string after = codex_boundary(stamp_at(kT + 1));
  // Age is now minus since_epoch: 2700 is still Compacting, 2701 is Unknown, and a negative age
  // passes. A later boundary is weighed before the ceiling, so at kT + 9000 the answer is
  // NotCompacting. With a mark, the boundary reported is kT + 1, not the newer kT + 9; without one
  // it is the newest, and of two equal times the first keeps its text. `since` is handed back as
  // written, even "S". A missing field is reported ahead of age, though since_epoch 1 is long
  // past.
  const Case cases[] = {
      {"no mark, no transcript", std::nullopt, std::nullopt, kT, NotCompacting{}},
      {"no mark: the newest boundary",
       std::nullopt,
       claude_boundary("2026-01-10T12:00:09Z") + claude_boundary("2026-01-10T12:00:09.000Z") +
           claude_boundary(stamp_at(kT)),
       kT,
       NotCompacting{"2026-01-10T12:00:09Z"}},
      {"mark at the ceiling", mark_json(kT), std::nullopt, kT + 2700, Compacting{kT, stamp_at(kT)}},
      {"mark past the ceiling", mark_json(kT), std::nullopt, kT + 2701, Unknown{"stamp-past-ceiling"}},
      {"mark in the future", mark_json(kT), std::nullopt, kT - 5000, Compacting{kT, stamp_at(kT)}},
      {"boundary in the mark's second", mark_json(kT), at_mark, kT + 10, Compacting{kT, stamp_at(kT)}},
      {"boundary a second later", mark_json(kT), at_mark + after + claude_boundary(stamp_at(kT + 9)), kT + 10,
       NotCompacting{stamp_at(kT + 1)}},
      {"later boundary, mark past the ceiling", mark_json(kT), after, kT + 9000, NotCompacting{stamp_at(kT + 1)}},
      {"an extra key is read",
       R"({"marked_by":"someone","extra":[1],"since":"S","since_epoch":)" + std::to_string(kT) +
           R"(,"session":"s1"})",
       std::nullopt, kT, Compacting{kT, "S"}},
      {"no marked_by", R"({"session":"s1","since_epoch":1,"since":"S"})", std::nullopt, kT,
       Unknown{"stamp unparseable: missing field `marked_by`"}},
      {"not JSON", "{", std::nullopt, kT, Unknown{"stamp unparseable: "}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removes the mark left by the previous case; otherwise a case without a mark would inherit
    // it. The error code keeps a failed removal from throwing.
    fs::remove_all(home() / "compacting", ec);
    if (c.mark) put_mark("s1", *c.mark);
    // Stays empty when the case names no transcript, which is a different input from naming one
    // that cannot be read.
    std::optional<fs::path> t;
    if (c.transcript) t = transcript(*c.transcript);
    auto got = compaction::compaction_state(home(), "claude", "s1", t, c.now);
    // What follows the prefix is the JSON parser's own wording, so only the start is compared:
    // rfind from position 0 returns 0 just when the text begins with the prefix.
    if (std::string(c.name) == "not JSON") {
      ASSERT_TRUE(std::holds_alternative<Unknown>(got)) << c.name;
      EXPECT_EQ(std::get<Unknown>(got).reason.rfind("stamp unparseable: ", 0), 0u) << std::get<Unknown>(got).reason;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name << ": " << compaction::state_json(got);
  }
}

// The valid mark planted first gives the codex check its meaning: the harness is refused even
// though a mark for s1 exists.
TEST(Compaction, StateRefusalsAndMarksThatCannotBeRead) {
  put_mark("s1", mark_json(kT));
  // Only Claude sessions keep marks.
  EXPECT_EQ(compaction::compaction_state(home(), "codex", "s1", std::nullopt, kT),
            CompactionState(Unknown{"no-compaction-marker-for-harness"}));
  // A mark with a transcript that cannot be read.
  auto failed = compaction::compaction_state(home(), "claude", "s1", tree() / "gone.jsonl", kT);
  // Once there is a mark, the transcript decides whether the compaction has ended. A failed scan
  // leaves that open, so the answer is Unknown and not Compacting, even for a mark of age zero.
  EXPECT_EQ(failed,
            CompactionState(Unknown{"boundary-scan-failed: transcript unreadable: No such file or directory"}));
  // An id that is not bare names no mark, even where a file could be found.
  write_file(home() / "x.json", mark_json(kT));
  // Joined to the marks directory, "../x" would lead to the x.json just written, which holds a
  // valid mark. NotCompacting therefore shows that the id was rejected rather than followed.
  EXPECT_EQ(compaction::compaction_state(home(), "claude", "../x", std::nullopt, kT), CompactionState(NotCompacting{}));
  // An id too long for a file name has no mark either.
  EXPECT_EQ(compaction::compaction_state(home(), "claude", std::string(300, 'a'), std::nullopt, kT),
            CompactionState(NotCompacting{}));
  // A mark that is a directory cannot be read.
  fs::create_directories(compaction::mark_path(home(), "dir"));
  // A mark that exists but cannot be read differs from having no mark: it gives Unknown, where an
  // absent one gives NotCompacting.
  auto dir = compaction::compaction_state(home(), "claude", "dir", std::nullopt, kT);
  ASSERT_TRUE(std::holds_alternative<Unknown>(dir));
  EXPECT_EQ(std::get<Unknown>(dir).reason.rfind("stamp unreadable: ", 0), 0u);
}

// Follows a mark from writing through reading to replacement, then checks the refusals. Blanks
// around the id are trimmed before the file is named, so "  s1\t" and "s1" share one mark.
TEST(Compaction, MarkWritesAnOwnerOnlyStampAndRefusesIdsThatNameNoFile) {
  auto path = compaction::mark(home(), "  s1\t", kT);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, home() / "compacting" / "s1.json");
  // Pins the exact bytes: two-space indent, fixed key order and no line feed at the end.
  EXPECT_EQ(read_file(*path), "{\n  \"session\": \"s1\",\n  \"since_epoch\": " + std::to_string(kT) +
                                  ",\n  \"since\": \"2026-01-10T12:00:00Z\",\n  \"marked_by\": \"precompact-hook\"\n}");
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(path->parent_path()), 0700u);
  // Reads the mark back through the state reader, so the writer's and the reader's idea of the
  // format are checked against each other.
  EXPECT_EQ(compaction::compaction_state(home(), "claude", "s1", std::nullopt, kT + 1),
            CompactionState(Compacting{kT, "2026-01-10T12:00:00Z"}));
  // A later mark replaces the earlier whole, and leaves no temporary behind.
  ASSERT_TRUE(compaction::mark(home(), "s1", kT + 60));
  EXPECT_EQ(compaction::compaction_state(home(), "claude", "s1", std::nullopt, kT + 61),
            CompactionState(Compacting{kT + 60, stamp_at(kT + 60)}));
  // The one file is s1.json; a temporary left by either write would raise the count.
  EXPECT_EQ(jiv::testing::files_under(home() / "compacting").size(), 1u);

  struct Refusal {
    std::string session;
    std::string error;
  };
  // A blank id counts as not given and has its own message. The others are quoted back with a
  // backslash doubled, so a\b shows as "a\\b". The 256-byte id is one byte over the stated limit.
  for (const auto& r : std::vector<Refusal>{
           {" \t", "a nonblank --session is required"},
           {"a/b", "--session \"a/b\" must be a bare id (no \"/\", \"\\\" or \"..\")"},
           {"a\\b", "--session \"a\\\\b\" must be a bare id (no \"/\", \"\\\" or \"..\")"},
           {"..", "--session \"..\" must be a bare id (no \"/\", \"\\\" or \"..\")"},
           {std::string(256, 'x'), "--session \"" + std::string(256, 'x') + "\" must be a bare id of at most 255 bytes"},
       }) {
    auto refused = compaction::mark(home(), r.session, kT);
    ASSERT_FALSE(refused) << r.session;
    EXPECT_EQ(refused.error(), r.error);
  }
  // A file where the directory belongs.
  const fs::path other = tree() / "other-home";
  // With a plain file at that path the directory cannot be created. The message must name the
  // path; the system's reason after it is left unchecked.
  write_file(other / "compacting", "");
  auto blocked = compaction::mark(other, "s1", kT);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("cannot create " + (other / "compacting").string() + ": ", 0), 0u)
      << blocked.error();
}

// A reader running beside a writer that keeps replacing the mark sees whole
// marks only.
TEST(Compaction, AReaderNeverSeesATornMark) {
  // The first mark has to exist before the reader starts, or an early read would find none and be
  // counted as torn.
  ASSERT_TRUE(compaction::mark(home(), "s1", kT));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto s = compaction::compaction_state(home(), "claude", "s1", std::nullopt, kT);
      // Counts both ways a replacement could show: a partly written mark would read as Unknown,
      // and a moment without a file as NotCompacting.
      if (!std::holds_alternative<Compacting>(s)) ++torn;
      ++reads;
    }
  });
  // The epoch cycles from kT to kT + 6, so the content keeps changing. With now fixed at kT none
  // of these marks can pass the ceiling, which leaves a bad read as the reason for any other
  // state.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(compaction::mark(home(), "s1", kT + i % 7));
  // Must come before the join, since the reader loops until it sees the flag. The counters are
  // compared after the join, when they no longer change.
  done = true;
  reader.join();
  // A reader that never got round its loop would also report zero torn marks, so at least one read
  // is required.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

// The first occurrence of the flag settles the answer. Its value is trimmed, and if it is blank
// the result is nothing, with no fallback to a later occurrence. The joined form "--session=a" is
// not recognised.
TEST(Compaction, FlagValueTakesOnlyTheFirstFlagsFollowingWord) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {{"--session", " s1 "}, "s1"},
           {{"x", "--session", "a", "--session", "b"}, "a"},
           {{"--session"}, std::nullopt},
           {{"--session", " ", "--session", "b"}, std::nullopt},
           {{"--session=a"}, std::nullopt},
           {{}, std::nullopt},
       })
    EXPECT_EQ(compaction::flag_value(c.args, "--session"), c.want);
}

// The cases run in order against one home, so what a status case prints depends on the mark cases
// before it.
TEST(Compaction, VerbMarksReportsAndRefuses) {
  // Holds the time the verb sees at kT while this object lives, which makes the printed times
  // exact. It must be in place before the first case runs.
  jiv::time_text::testing::FixedClock clock{jiv::time_text::Clock::time_point(std::chrono::seconds(kT))};
  const std::string usage =
      "usage: compaction mark --session <id> | status --harness <h> --session <id> [--transcript <path>] [--json] | "
      "operator-turns --session <id> --transcript <path> --capture-dir <dir> | ack --session <id> --turn <id> "
      "--outcome <o> [--why <w>] --capture-dir <dir>\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string mark_file = (home() / "compacting" / "s1.json").string();
  const std::string cap_dir = (home() / "cap").string();
  // Here the time ends in "+00:00", unlike the "Z" of marks, and a `why` that was not given is
  // written as null.
  const std::string ack_line =
      R"({"turn_id":"u1","ts":"2026-01-10T12:00:00+00:00","outcome":"nothing","ref":null,"why":null})" "\n";
  // Exit code 2 is for wrong usage, 1 for a mark that was refused, 0 for success, including a
  // status of Unknown. The "-J" case precedes the mark and so finds none; the refused "a/b" leaves
  // the s1 mark standing for the cases after it. A "--json" after "--" is not taken as a flag, so
  // that status stays in words.
  const std::vector<Case> cases = {
      {{}, 2, "", usage},
      {{"--help"}, 2, "", usage},
      {{"marks"}, 2, "", usage},
      {{"mark", "--session", " "}, 2, "", "compaction mark: --session <id> is required\n"},
      {{"status"}, 2, "", "compaction status: --session <id> is required\n"},
      {{"status", "-J", "--session", "s1"}, 0, "{\"state\":\"NotCompacting\",\"last_boundary\":null}\n", ""},
      {{"mark", "--session", "s1", "--unknown"}, 0, "marked: " + mark_file + "\n", ""},
      {{"mark", "--session", "a/b"}, 1, "",
       "compaction mark failed: --session \"a/b\" must be a bare id (no \"/\", \"\\\" or \"..\")\n"},
      {{"status", "--session", "s1"}, 0, "compacting since 2026-01-10T12:00:00Z\n", ""},
      {{"status", "--session", "s1", "--", "--json"}, 0, "compacting since 2026-01-10T12:00:00Z\n", ""},
      {{"status", "--harness", "codex", "--session", "s1", "--json"}, 0,
       "{\"state\":\"Unknown\",\"reason\":\"no-compaction-marker-for-harness\"}\n", ""},
      {{"status", "--harness", "codex", "--session", "s1"}, 0, "unknown (no-compaction-marker-for-harness)\n", ""},
      {{"operator-turns", "--session", "s1"}, 2, "",
       "usage: compaction operator-turns --session <id> --transcript <path> --capture-dir <dir>\n"},
      {{"ack"}, 2, "",
       "usage: compaction ack --session <id> --turn <id> --outcome <o> [--why <w>] --capture-dir <dir>\n"},
      {{"ack", "--session", "s1", "--turn", "u1", "--outcome", "nothing", "--capture-dir", cap_dir}, 0, ack_line, ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    std::string words;
    for (const auto& a : c.args) words += a + " ";
    EXPECT_EQ(r.code, c.code) << words;
    EXPECT_EQ(r.out, c.out) << words;
    EXPECT_EQ(r.err, c.err) << words;
  }
  // A boundary after the mark ends the compaction.
  const auto t = transcript(claude_boundary(stamp_at(kT + 5)));
  // Relies on the s1 mark written at kT by the table above; the boundary at kT + 5 is later and
  // ends it.
  auto r = run({"status", "--session", "s1", "--transcript", t.string()});
  EXPECT_EQ(r.out, "not compacting (last boundary " + stamp_at(kT + 5) + ")\n");
  r = run({"status", "--session", "s1", "--transcript", t.string(), "--json"});
  EXPECT_EQ(r.out, "{\"state\":\"NotCompacting\",\"last_boundary\":\"" + stamp_at(kT + 5) + "\"}\n");
}
