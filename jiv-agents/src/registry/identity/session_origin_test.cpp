/*
 * Runs record building, reading, writing and sweeping against real files under the test tree. Time
 * is fixed: write_if_absent is told that it is kNow, and age_file sets a record's modification
 * time relative to that, so the one-day limit can be hit exactly. kMachine plays the local
 * machine, and records with a different identity play foreign ones. The later namespaces cover the
 * front matter, read_beside, write_record_beside and the one-line text for a card.
 */
#include "registry/identity/session_origin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace jiv::session_origin {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// A real digest, not a short word, so that one changed digit can later stand for a different
// machine.
const std::string kMachine = machine_identity("PLATFORM-UUID-1");
// 1,800,000,000 seconds after the epoch is 2027-01-15T08:00:00 UTC, the time the record texts
// below expect.
const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1'800'000'000));

// Only names the transcript `<id>.jsonl` in `dir`; neither the file nor the directory is created,
// so a test that needs them must make them itself.
SessionOrigin origin_in(const fs::path& dir, const std::string& id, const std::string& harness = "claude") {
  return SessionOrigin::build(kMachine, "host-a", harness, id, dir / (id + ".jsonl"), kNow);
}

// Sets a file's modification time to `age` before kNow.
void age_file(const fs::path& p, std::chrono::nanoseconds age) {
  // An age of 86,400.5 s gives 1,799,913,599 s and 500,000,000 ns. A negative age puts the file
  // after kNow.
  auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((kNow - age).time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = t / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = t % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST(SessionOrigin, MachineIdentityAndRecordForm) {
  EXPECT_EQ(machine_identity(""), "");
  EXPECT_EQ(machine_identity("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The 250 ms past the full second must show as ".250"; kNow, a full second, shows no fraction at
  // all further down.
  auto o = SessionOrigin::build("m", "h", "codex", "AB-12", "/t/x.jsonl",
                                system_clock::time_point(std::chrono::milliseconds(1'800'000'000'250)));
  EXPECT_EQ(record_text(o),
            "{\n  \"machine\": \"m\",\n  \"host\": \"h\",\n  \"harness\": \"codex\",\n  \"session_id\": \"AB-12\",\n"
            "  \"transcript_path\": \"/t/x.jsonl\",\n  \"recorded_at\": \"2027-01-15T08:00:00.250+00:00\"\n}");
  // Reading back what was written must give an equal origin, so writer and reader agree on each
  // field.
  ASSERT_OK_AND_ASSIGN(auto back, read_record_text(record_text(o)));
  EXPECT_EQ(back, o);
  EXPECT_EQ(SessionOrigin::build("m", "h", "c", "a", "/t/x", kNow).recorded_at, "2027-01-15T08:00:00+00:00");
  // The byte 0xff is not UTF-8 and becomes U+FFFD, which is the three bytes ef bf bd.
  EXPECT_EQ(SessionOrigin::build("m", "h", "c", "a", std::string("/t/\xff.jsonl"), kNow).transcript_path,
            "/t/\xef\xbf\xbd.jsonl");
}

TEST(SessionOrigin, ReadingRecords) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The first text has the keys in reverse order plus an unknown one and still reads. Of the
  // refused ones, the array is one string short, one object lacks recorded_at, one names `machine`
  // twice and one has a number for it.
  const Case cases[] = {
      {R"({"recorded_at":"r","transcript_path":"t","session_id":"s","harness":"h","host":"o","machine":"m","x":1})",
       true},
      {R"(["m","o","h","s","t","r"])", true},
      {R"(["m","o","h","s","t"])", false},
      {R"({"machine":"m","host":"o","harness":"h","session_id":"s","transcript_path":"t"})", false},
      {R"({"machine":"m","machine":"m","host":"o","harness":"h","session_id":"s","transcript_path":"t","recorded_at":"r"})",
       false},
      {R"({"machine":1,"host":"o","harness":"h","session_id":"s","transcript_path":"t","recorded_at":"r"})", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_record_text(c.text).has_value(), c.ok) << c.text;
}

TEST(SessionOrigin, UnusableIdsWriteNothing) {
  fs::path dir = testing::tree() / "t";
  // The directory exists, so only the id can be the reason that nothing is written.
  fs::create_directories(dir);
  // In turn: one character over the limit of 64, empty, an underscore, a letter past f, and a ses
  // id, which fails on both its s and its underscore.
  for (std::string id :
       {std::string(65, 'a'), std::string(), std::string("ab_c"), std::string("abcg"), std::string("ses_abc")}) {
    ASSERT_OK_AND_ASSIGN(bool made, write_if_absent(origin_in(dir, id), kMachine, kNow));
    EXPECT_FALSE(made) << id;
  }
  EXPECT_TRUE(fs::is_empty(dir));
  // Upper-case hex is accepted, and the file name keeps the case of the id.
  ASSERT_OK_AND_ASSIGN(bool upper, write_if_absent(origin_in(dir, "ABCDEF-0123"), kMachine, kNow));
  EXPECT_TRUE(upper);
  EXPECT_TRUE(fs::exists(dir / "ABCDEF-0123.jiv.json"));
}

TEST(SessionOrigin, WrittenOnceAndNeverRewritten) {
  fs::path dir = testing::tree() / "t";
  fs::create_directories(dir);
  auto first = origin_in(dir, "abc-1");
  ASSERT_OK_AND_ASSIGN(bool made, write_if_absent(first, kMachine, kNow));
  EXPECT_TRUE(made);
  std::string body = testing::read_file(dir / "abc-1.jiv.json");
  // "{", one line per key and "}": seven line breaks and none after the brace.
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 7);
  EXPECT_NE(body.back(), '\n');
  // Same id but another host and harness, so a rewrite would change the bytes compared below.
  auto second = SessionOrigin::build(kMachine, "host-b", "codex", "abc-1", dir / "abc-1.jsonl", kNow);
  ASSERT_OK_AND_ASSIGN(bool again, write_if_absent(second, kMachine, kNow));
  EXPECT_FALSE(again);
  EXPECT_EQ(testing::read_file(dir / "abc-1.jiv.json"), body);
}

TEST(SessionOrigin, NoDirectoryIsCreatedForAReportedPath) {
  // Two levels are missing; checking the upper one afterwards shows that not even part of the path
  // was made.
  fs::path missing = testing::tree() / "planted" / "deeper";
  ASSERT_OK_AND_ASSIGN(bool made, write_if_absent(origin_in(missing, "abc"), kMachine, kNow));
  EXPECT_FALSE(made);
  EXPECT_FALSE(fs::exists(testing::tree() / "planted"));
  // A file where the directory should be is no directory either.
  testing::write_file(testing::tree() / "file", "x");
  // The transcript would be "file/abc.jsonl", so its parent exists but is a regular file, which
  // the directory check turns down without an error.
  ASSERT_OK_AND_ASSIGN(bool under_file, write_if_absent(origin_in(testing::tree() / "file", "abc"), kMachine, kNow));
  EXPECT_FALSE(under_file);
  // No parent at all.
  auto root = SessionOrigin::build(kMachine, "h", "claude", "abc", "/", kNow);
  // The root path equals its own root_path(), so it is refused before a target name is formed.
  ASSERT_OK_AND_ASSIGN(bool at_root, write_if_absent(root, kMachine, kNow));
  EXPECT_FALSE(at_root);
}

TEST(SessionOrigin, BareTranscriptNameWritesInTheCurrentDirectory) {
  fs::path dir = testing::tree() / "cwd";
  fs::create_directories(dir);
  // The current directory belongs to the whole process. It is put back before the first ASSERT,
  // since a failing ASSERT returns at once and would leave later tests running in `dir`.
  fs::path saved = fs::current_path();
  fs::current_path(dir);
  auto o = SessionOrigin::build(kMachine, "h", "claude", "abc", "abc.jsonl", kNow);
  auto made = write_if_absent(o, kMachine, kNow);
  fs::current_path(saved);
  ASSERT_OK(made);
  EXPECT_TRUE(*made);
  EXPECT_TRUE(fs::exists(dir / "abc.jiv.json"));
}

TEST(SessionOrigin, SweepRemovesOnlyStaleRecordsOfThisMachineWithoutTranscript) {
  fs::path dir = testing::tree() / "t";
  fs::create_directories(dir);
  using namespace std::chrono_literals;
  // Each case differs from a sweepable record in at most one respect, so a wrong result points to
  // the rule that failed.
  struct Stale {
    const char* id;
    std::string machine;
    std::chrono::nanoseconds age;
    const char* transcript;  // a transcript file name placed beside it, or ""
    bool survives;
  };
  // "aaaa" is exactly one day old and stays; "bbbb" is 500 ms older and goes. "dddd" is kept by
  // the "-dddd" ending of a longer transcript name, while "eeeex" does not count for "eeee".
  // "0000" has an identity that differs in its first digit only: the digest is lower-case, so an
  // "F" there is a change whatever stood before. "1111" lies 10 s in the future.
  const Stale cases[] = {
      {"aaaa", kMachine, 86400s, "", true},
      {"bbbb", kMachine, 86400s + 500ms, "", false},
      {"cccc", kMachine, 90000s, "cccc.jsonl", true},
      {"dddd", kMachine, 90000s, "rollout-2026-dddd.jsonl", true},
      {"eeee", kMachine, 90000s, "eeeex.jsonl", false},
      {"ffff", "other", 90000s, "", true},
      {"0000", std::string(kMachine).replace(0, 1, "F"), 90000s, "", true},
      {"1111", kMachine, -10s, "", true},
  };
  for (const auto& c : cases) {
    auto rec = SessionOrigin::build(c.machine, "h", "claude", c.id, dir / "x.jsonl", kNow);
    testing::write_file(dir / (std::string(c.id) + ".jiv.json"), record_text(rec));
    if (*c.transcript) testing::write_file(dir / c.transcript, "");
    // Must follow the write, which sets the modification time to the real clock.
    age_file(dir / (std::string(c.id) + ".jiv.json"), c.age);
  }
  // Old enough to sweep, but with no readable machine it cannot be claimed as this machine's, so
  // it must still be there at the end.
  testing::write_file(dir / "2222.jiv.json", "not json");
  age_file(dir / "2222.jiv.json", 90000s);

  // The sweep runs inside this call, after the record for "9999" is created.
  ASSERT_OK_AND_ASSIGN(bool made, write_if_absent(origin_in(dir, "9999"), kMachine, kNow));
  EXPECT_TRUE(made);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / (std::string(c.id) + ".jiv.json")), c.survives) << c.id;
  EXPECT_TRUE(fs::exists(dir / "2222.jiv.json"));

  // Without a machine identity no sweep runs, and the record's machine is empty.
  auto rec = SessionOrigin::build(kMachine, "h", "claude", "3333", dir / "x.jsonl", kNow);
  testing::write_file(dir / "3333.jiv.json", record_text(rec));
  // At 90,000 s, with this machine's identity and no transcript, "3333" meets each condition for
  // removal. That it outlasts the next call is due to the empty identity alone.
  age_file(dir / "3333.jiv.json", 90000s);
  ASSERT_OK_AND_ASSIGN(bool blank,
                       write_if_absent(SessionOrigin::build("", "h", "claude", "4444", dir / "x", kNow), "", kNow));
  EXPECT_TRUE(blank);
  EXPECT_TRUE(fs::exists(dir / "3333.jiv.json"));
  ASSERT_OK_AND_ASSIGN(auto written, read_record_text(testing::read_file(dir / "4444.jiv.json")));
  EXPECT_EQ(written.machine, "");

  // An existing record still lets the sweep run.
  ASSERT_OK_AND_ASSIGN(bool exists, write_if_absent(origin_in(dir, "9999"), kMachine, kNow));
  EXPECT_FALSE(exists);
  // The same record goes now, although "9999" was already there and nothing new was written.
  EXPECT_FALSE(fs::exists(dir / "3333.jiv.json"));
}

// A caller that has just read the transcript's folder hands its names over: the
// sweep judges by those names alone, so what they leave out is not swept and a
// transcript they name keeps its record.
TEST(SessionOrigin, TheSweepJudgesByTheFolderNamesItIsGiven) {
  fs::path dir = testing::tree() / "t";
  fs::create_directories(dir);
  using namespace std::chrono_literals;
  // The three records are alike: 90,000 s old, of this machine and with no transcript on disk.
  // What happens to each is therefore decided by the names passed in.
  for (const char* id : {"aaaa", "bbbb", "cccc"}) {
    const fs::path rec = dir / (std::string(id) + ".jiv.json");
    testing::write_file(rec, record_text(SessionOrigin::build(kMachine, "h", "claude", id, dir / "x.jsonl", kNow)));
    age_file(rec, 90000s);
  }
  // "cccc" has no transcript on disk, but the names read with the folder had one.
  const std::vector<std::string> names = {"aaaa.jiv.json", "cccc.jiv.json", "rollout-2026-cccc.jsonl"};
  ASSERT_OK_AND_ASSIGN(bool made, write_if_absent(origin_in(dir, "9999"), kMachine, kNow, &names));
  EXPECT_TRUE(made);
  // "aaaa" is listed without a transcript and goes. "bbbb" is on disk but not listed, so it is not
  // considered. "cccc" is matched by the listed "rollout-2026-cccc.jsonl" and stays.
  EXPECT_FALSE(fs::exists(dir / "aaaa.jiv.json"));
  EXPECT_TRUE(fs::exists(dir / "bbbb.jiv.json"));
  EXPECT_TRUE(fs::exists(dir / "cccc.jiv.json"));
  EXPECT_TRUE(fs::exists(dir / "9999.jiv.json"));
}

}  // namespace
}  // namespace jiv::session_origin

namespace jiv::session_origin {
namespace frontmatter_testing {

namespace fs = std::filesystem;

// The host has quotes and the path a backslash, so both characters that need escaping in a JSON
// string pass through the tests.
SessionOrigin sample() {
  SessionOrigin o;
  o.machine = "m1";
  o.host = "box \"one\"";
  o.harness = "claude";
  o.session_id = "0B5C2A44-1111-4222-8333-944445555666";
  o.transcript_path = "/t/a\\b.jsonl";
  o.recorded_at = "2026-01-01T00:00:00+00:00";
  return o;
}

TEST(SessionOriginFrontmatter, SevenLinesOfJsonStringValues) {
  // The backslashes are doubled once more by the C++ literal: the text itself holds `box \"one\"`
  // and `/t/a\\b.jsonl`.
  EXPECT_EQ(sample().frontmatter(),
            "origin:\n"
            "  machine: \"m1\"\n"
            "  host: \"box \\\"one\\\"\"\n"
            "  harness: \"claude\"\n"
            "  session_id: \"0B5C2A44-1111-4222-8333-944445555666\"\n"
            "  transcript_path: \"/t/a\\\\b.jsonl\"\n"
            "  recorded_at: \"2026-01-01T00:00:00+00:00\"");
}

TEST(SessionOriginFrontmatter, ReadBesideOnlyAWholeRecordOfAUsableId) {
  const fs::path dir = testing::tree() / "projects" / "-w";
  const fs::path transcript = dir / "t.jsonl";
  const auto o = sample();
  testing::write_file(dir / (o.session_id + ".jiv.json"), record_text(o));
  // The transcript t.jsonl is not written in this test: read_beside uses its path only to find the
  // directory.
  EXPECT_EQ(read_beside(transcript, o.session_id), o);
  const std::string lower = "0b5c2a44-2222-4222-8333-944445555666";
  // Valid JSON with five of the six keys, stored under a usable id, so the missing key is the only
  // ground for refusing it.
  auto partial = json_text::Json::parse(record_text(o));
  partial.erase("recorded_at");
  testing::write_file(dir / (lower + ".jiv.json"), partial.dump());
  EXPECT_EQ(read_beside(transcript, lower), std::nullopt) << "a record without recorded_at";
  // A slash, a dot, a 65th character and an empty id all fail the id check, before a path is put
  // together.
  for (const std::string& bad : std::vector<std::string>{"../x", "a.b", std::string(65, 'a'), ""})
    EXPECT_EQ(read_beside(transcript, bad), std::nullopt) << bad;
  EXPECT_EQ(read_beside("", o.session_id), std::nullopt);
  EXPECT_EQ(read_beside("/", o.session_id), std::nullopt);
  // Here id and path are both fine and there is simply no such file; the answer is the same as for
  // a bad id.
  EXPECT_EQ(read_beside(dir / "t.jsonl", "0b5c2a44-3333-4222-8333-944445555666"), std::nullopt);
}

}  // namespace frontmatter_testing

namespace beside_testing {

namespace fs = std::filesystem;

// An origin as another machine would send it: its transcript path belongs to that machine and need
// not exist here.
SessionOrigin sent(const std::string& id) {
  return SessionOrigin::build("m-sender", "far-host", "codex", id, "/home/far/.codex/sessions/r.jsonl",
                              system_clock::time_point(std::chrono::seconds(1'800'000'000)));
}

TEST(SessionOriginBeside, RecordPathsOnlyForUsableIds) {
  const fs::path t = "/p/-w/t.jsonl";
  const std::string uuid = "0B5C2A44-2222-4222-8333-944445555666";
  // No file is needed, since record_path works on the path text alone. The ids of 64 and 65 times
  // "f" sit on either side of the length limit, and the upper-case id must come back unchanged in
  // the file name.
  struct Case {
    fs::path transcript;
    std::string id;
    std::optional<fs::path> want;
  } cases[] = {
      {t, uuid, fs::path("/p/-w") / (uuid + ".jiv.json")},
      {t, "0b5c2a44-2222-4222-8333-944445555666", fs::path("/p/-w/0b5c2a44-2222-4222-8333-944445555666.jiv.json")},
      {"t.jsonl", "abc", fs::path("abc.jiv.json")},  // a bare name: the current directory
      {t, std::string(64, 'f'), fs::path("/p/-w") / (std::string(64, 'f') + ".jiv.json")},
      {t, std::string(65, 'f'), std::nullopt},
      {t, "ab_c", std::nullopt},
      {t, "ab.c", std::nullopt},
      {t, "", std::nullopt},
      {"/", "abc", std::nullopt},
      {"", "abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(record_path(c.transcript, c.id), c.want) << c.transcript << " " << c.id;
}

TEST(SessionOriginBeside, WrittenOnceBesideAPlacedTranscriptWithTheSendersPath) {
  // Unlike write_if_absent, this writer makes the two missing levels itself.
  const fs::path placed = testing::tree() / "store" / "new-dir" / "r.jsonl";  // the directory does not exist yet
  const auto o = sent("abc-123");
  auto wrote = write_record_beside(placed, o);
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_TRUE(*wrote);
  const fs::path rec = placed.parent_path() / "abc-123.jiv.json";
  EXPECT_EQ(testing::read_file(rec), record_text(o));
  const auto back = read_beside(placed, "abc-123");
  ASSERT_TRUE(back);
  // The reader gets the sender's path, not `placed`: the record tells where the session came from.
  EXPECT_EQ(back->transcript_path, "/home/far/.codex/sessions/r.jsonl");

  // An existing record is kept, and so is whatever a link at the name points to.
  auto other = o;
  other.host = "someone-else";
  auto again = write_record_beside(placed, other);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(testing::read_file(rec), record_text(o));
  // The link points to a file that does not exist. Creating through it would make target.json, so
  // the absence of that file below shows the link was not followed.
  fs::create_symlink(testing::tree() / "target.json", placed.parent_path() / "def-456.jiv.json");
  auto linked = write_record_beside(placed, sent("def-456"));
  ASSERT_TRUE(linked);
  EXPECT_FALSE(*linked);
  EXPECT_FALSE(fs::exists(testing::tree() / "target.json"));

  // Ids that name no record touch nothing.
  const fs::path untouched = testing::tree() / "untouched" / "r.jsonl";
  // The id is checked before the directory is made, so a refused id leaves not even an empty
  // directory behind.
  for (const std::string& bad : {std::string(65, 'a'), std::string("a_b"), std::string("a.b"), std::string()}) {
    auto r = write_record_beside(untouched, sent(bad));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << bad;
  }
  EXPECT_FALSE(fs::exists(untouched.parent_path()));

  // A record that is not JSON, or lacks a key, reads as none.
  testing::write_file(placed.parent_path() / "eee.jiv.json", "{not json");
  EXPECT_EQ(read_beside(placed, "eee"), std::nullopt);
}

TEST(SessionOriginBeside, CompactFormAndTheCardsLine) {
  const auto o = sent("abc");
  // The same keys in the same order as the file on disk, but on one line and without blanks.
  EXPECT_EQ(record_compact_text(o),
            R"({"machine":"m-sender","host":"far-host","harness":"codex","session_id":"abc",)"
            R"("transcript_path":"/home/far/.codex/sessions/r.jsonl","recorded_at":")" + o.recorded_at + R"("})");
  const std::string tail = ", codex session abc, transcript /home/far/.codex/sessions/r.jsonl";
  // Stands for a record written on a machine whose id could not be read.
  auto blank = o;
  blank.machine.clear();
  struct Case {
    // A pointer is enough, as `o` and `blank` both outlive the table.
    const SessionOrigin* origin;
    std::string here, who;
  } cases[] = {
      {&o, "", "far-host (this machine's id is unreadable)"},
      {&blank, "", "far-host (this machine's id is unreadable)"},
      {&o, "m-sender", "far-host (this machine)"},
      {&blank, "m-here", "far-host (machine id unrecorded)"},
      {&o, "m-here", "far-host (another machine, id m-sender)"},
  };
  // With `here` empty the answer is the same for both origins, even for the blank one, whose
  // machine would compare equal. With "m-here" the blank origin reads as unrecorded and not as
  // another machine.
  for (const auto& c : cases) EXPECT_EQ(origin_text(*c.origin, c.here), c.who + tail) << c.here;
}

}  // namespace beside_testing
}  // namespace jiv::session_origin
