/*
 * Checks how source sessions are found and read for the three harnesses, against files and SQLite
 * databases built in the test tree. Small helpers write transcript lines, set file times and
 * flatten turns to "role:text" for comparison. The first tests cover the choice of file or
 * database, the later ones the turn readers, the reading from a file's end and the time formats.
 * Tests without a directory override rely on HOME naming the `home` directory of the tree.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backlog/dispatch/autobrief.h"
#include "base/testkit/test_env.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::autobrief {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
using nlohmann::json;

fs::path home() { return t::tree() / "home"; }
fs::path projects() { return home() / ".claude/projects"; }

// Builds a line in Claude's form, with the same role outside and inside the message. Lines where
// the two differ have to be written by hand.
std::string turn_line(const std::string& role, const json& content, std::optional<std::string> ts = std::nullopt) {
  json line{{"type", role}, {"message", {{"role", role}, {"content", content}}}};
  if (ts) line["timestamp"] = *ts;
  return line.dump() + "\n";
}

// Sets access and modification time to a whole second. It has to follow the write, since writing a
// file renews its time.
void set_mtime(const fs::path& p, long secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Leaves the timestamps out, so tests that care about them check them separately.
std::vector<std::string> texts(const std::vector<TranscriptTurn>& turns) {
  std::vector<std::string> out;
  for (const auto& t : turns) out.push_back(t.role + ":" + t.text);
  return out;
}

TEST(SourceTranscript, ClaudeCandidatesOneLevelDeep) {
  // The two names share the prefix "abc" but differ, which makes "abc" ambiguous while "abc1" is
  // still exact enough.
  t::write_file(projects() / "p1/abc1.jsonl", turn_line("user", "one"));
  t::write_file(projects() / "p2/abc2.jsonl", turn_line("user", "two"));
  t::write_file(projects() / "p2/xyz.bak.jsonl", turn_line("user", "bak"));
  t::write_file(projects() / "p2/deep/xyz9.jsonl", turn_line("user", "deep"));
  t::write_file(projects() / "p3/only.jsonl", turn_line("user", "only"));
  SourceTranscript amb = resolve_transcript("claude", "abc", "/w");
  EXPECT_TRUE(amb.found && amb.ambiguous);
  // An ambiguous session is reported as found, yet it must give no turns.
  EXPECT_TRUE(source_turns("claude", "abc", "/w").empty());
  EXPECT_FALSE(resolve_transcript("claude", "xyz", "/w").found) << "a further dot, or a file two levels down";
  // Harness names are compared with their case.
  EXPECT_FALSE(resolve_transcript("Claude", "only", "/w").found);
  // The session exists, so the empty working directory alone causes the miss.
  EXPECT_FALSE(resolve_transcript("claude", "only", "").found);
  EXPECT_FALSE(resolve_transcript("claude", "", "/w").found);
  SourceTranscript one = resolve_transcript("claude", "abc1", "/w");
  EXPECT_TRUE(one.found && !one.ambiguous);
  EXPECT_EQ(one.format, "jsonl");
  EXPECT_EQ(one.path, projects() / "p1/abc1.jsonl");
  EXPECT_EQ(texts(source_turns("claude", "only", "/w")), std::vector<std::string>{"user:only"});
  {
    t::EnvScope no_home("HOME", std::nullopt);
    EXPECT_FALSE(resolve_transcript("claude", "only", "/w").found);
  }
  // A linked project directory counts.
  fs::create_directories(t::tree() / "elsewhere");
  t::write_file(t::tree() / "elsewhere/linked.jsonl", turn_line("user", "via link"));
  fs::create_directory_symlink(t::tree() / "elsewhere", projects() / "p4");
  EXPECT_EQ(texts(source_turns("claude", "linked", "/w")), std::vector<std::string>{"user:via link"});
}

TEST(SourceTranscript, OneSessionInSeveralProjectsTakesTheCopyWithTurns) {
  fs::path a = projects() / "a/s-1.jsonl", b = projects() / "b/s-1.jsonl";
  t::write_file(a, turn_line("user", "in a"));
  // A summary line is valid JSON but no turn, so this newer copy has to lose.
  t::write_file(b, "{\"type\":\"summary\"}\n");
  set_mtime(a, 1000);
  set_mtime(b, 2000);
  EXPECT_EQ(resolve_transcript("claude", "s-1", "/w").path, a) << "the copy with turns, though older";
  t::write_file(b, turn_line("assistant", "in b"));
  // The rewrite renewed the file's time, so it is set again to keep the comparison fixed.
  set_mtime(b, 2000);
  EXPECT_EQ(resolve_transcript("claude", "s-1", "/w").path, b) << "both with turns: the newer";
  set_mtime(b, 1000);
  EXPECT_EQ(resolve_transcript("claude", "s-1", "/w").path, a) << "the same second: the lower path";
  // Lines without a type leave both copies without turns, which brings back the choice by time
  // alone.
  t::write_file(a, "{}\n");
  t::write_file(b, "{}\n");
  set_mtime(a, 500);
  set_mtime(b, 600);
  EXPECT_EQ(resolve_transcript("claude", "s-1", "/w").path, b) << "none with turns: all kept, the newer";
}

TEST(SourceTranscript, CodexRolloutsByNameThenByHeader) {
  fs::path sessions = t::tree() / "codex-sessions";
  // CODEX_HOME is cleared so that a value from the surrounding environment cannot matter.
  t::EnvScope env({{"JIV_CODEX_SESSIONS_DIR", sessions.string()}, {"CODEX_HOME", std::nullopt}});
  // Writes one rollout with the given lines and time and returns its path; the time decides the
  // order of the header search.
  auto rollout = [&](const std::string& rel, const std::vector<std::string>& lines, long mtime) {
    std::string body;
    for (const auto& l : lines) body += l + "\n";
    t::write_file(sessions / rel, body);
    set_mtime(sessions / rel, mtime);
    return sessions / rel;
  };
  // The blanks around the id show that it is trimmed before it is compared.
  const std::string meta = R"({"type":"session_meta","id":" s-77 "})";
  const std::string other = R"({"type":"session_meta","id":"s-other"})";
  const std::string say = R"({"type":"response_item","timestamp":"5","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}})";
  // This file has no header at all, so only its name can match.
  fs::path named = rollout("2026/01/02/rollout-a-s-77.jsonl", {say}, 100);
  rollout("2026/01/03/rollout-b.jsonl", {meta, say}, 900);
  EXPECT_EQ(resolve_transcript("codex", "s-77", "").path, named) << "the name wins over a newer header";
  fs::path third = rollout("2026/01/04/rollout-c.jsonl", {"{}", "not json", meta, say}, 50);
  // Four lines come before the header, one more than may precede it if it is to be seen.
  rollout("2026/01/05/rollout-d.jsonl", {"{}", "{}", "{}", "{}", R"({"type":"session_meta","id":"s-88"})"}, 950);
  // The first header names another session and ends the read, so s-99 on the second line is not
  // reached.
  rollout("2026/01/05/rollout-e.jsonl", {other, R"({"type":"session_meta","id":"s-99"})"}, 960);
  rollout("2026/01/05/notes.jsonl", {R"({"type":"session_meta","id":"s-66"})"}, 970);
  // Among the rollouts only rollout-a-s-77.jsonl has "s-" in its name. The id in rollout-b's
  // header would not equal "s-" anyway.
  EXPECT_EQ(resolve_transcript("codex", "s-", "").path.value_or(""), named) << "a part of the name is enough";
  EXPECT_EQ(resolve_transcript("codex", "s-99", "").found, false) << "only the first header decides";
  EXPECT_FALSE(resolve_transcript("codex", "s-88", "").found) << "a header on the fifth line";
  EXPECT_FALSE(resolve_transcript("codex", "s-66", "").found) << "not a rollout file name";
  // The name match and the newer header match must both go before the search can reach the old
  // rollout-c.
  fs::remove(named);
  fs::remove(sessions / "2026/01/03/rollout-b.jsonl");
  EXPECT_EQ(resolve_transcript("codex", "s-77", "").path, third) << "a header on the third line";
  SourceTranscript found = resolve_transcript("codex", "s-77", "");
  EXPECT_EQ(found.format, "jsonl");
  // The empty object, the broken line and the header are all skipped, leaving the one
  // response_item as a turn.
  auto turns = source_turns("codex", "s-77", "");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].text, "hi");
  // The stored time is the string "5", read as plain seconds.
  EXPECT_EQ(turns[0].timestamp, 5.0);
  // A loop of directory links ends.
  fs::create_directory_symlink(sessions / "2026", sessions / "2026/01/loop");
  std::vector<fs::path> files;
  collect_files(sessions, files);
  // Rollouts c, d and e remain. The link leads back to a directory already visited, so nothing is
  // listed twice, and notes.jsonl lacks the rollout prefix.
  EXPECT_EQ(files.size(), 3u);
}

// All three directories hold a file of the same name throughout, so the path returned shows which
// directory was chosen.
TEST(SourceTranscript, TheCodexSessionsDirectoryInItsOrder) {
  auto place = [](const fs::path& dir) {
    t::write_file(dir / "x/rollout-s-1.jsonl", "{}\n");
    return dir / "x/rollout-s-1.jsonl";
  };
  fs::path own = place(t::tree() / "own"), codex_home = place(t::tree() / "ch/sessions"),
           dflt = place(home() / ".codex/sessions");
  struct Case {
    std::optional<std::string> own, codex_home;
    fs::path want;
  };
  // The own variable wins when both are set, an empty one falls through to CODEX_HOME, and with
  // neither usable the directory under HOME is taken.
  for (const Case& c : std::vector<Case>{
           {(t::tree() / "own").string(), (t::tree() / "ch").string(), own},
           {"", (t::tree() / "ch").string(), codex_home},
           {std::nullopt, "", dflt},
       }) {
    t::EnvScope env({{"JIV_CODEX_SESSIONS_DIR", c.own}, {"CODEX_HOME", c.codex_home}});
    EXPECT_EQ(resolve_transcript("codex", "s-1", "").path, c.want);
  }
}

// An OpenCode database as the harness lays it out, with one session.
fs::path opencode_db(const fs::path& db) {
  auto c = store_conn::open_write(db);
  EXPECT_TRUE(c);
  // An INTEGER column in SQLite still keeps 'soon' as text and 1700000005000.5 as a float, so the
  // three messages m1, m2 and m3 cover each kind of time the reader tells apart. The tool part,
  // the blank part, the system message and the message of ses_2 are there to be left out.
  EXPECT_TRUE(c->exec("CREATE TABLE session(id TEXT PRIMARY KEY);"
                      "CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, data TEXT);"
                      "CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT, time_created INTEGER, data TEXT);"
                      "INSERT INTO session VALUES ('ses_1');"
                      "INSERT INTO message VALUES ('m1','ses_1',1700000000123,'{\"role\":\"user\"}');"
                      "INSERT INTO message VALUES ('m2','ses_1',1700000005000.5,'{\"role\":\"assistant\"}');"
                      "INSERT INTO message VALUES ('m3','ses_1','soon','{\"role\":\"user\"}');"
                      "INSERT INTO message VALUES ('m5','ses_1',1700000001000,'{\"role\":\"system\"}');"
                      "INSERT INTO part VALUES ('p8','m5',8,'{\"type\":\"text\",\"text\":\"rules\"}');"
                      "INSERT INTO message VALUES ('m4','ses_2',1700000009000,'{\"role\":\"user\"}');"
                      "INSERT INTO part VALUES ('p1','m1',1,'{\"type\":\"text\",\"text\":\" ask \"}');"
                      "INSERT INTO part VALUES ('p2','m2',2,'{\"type\":\"text\",\"text\":\"first\"}');"
                      "INSERT INTO part VALUES ('p3','m2',3,'{\"type\":\"text\",\"text\":\"second\"}');"
                      "INSERT INTO part VALUES ('p4','m2',4,'{\"type\":\"tool\",\"text\":\"tool\"}');"
                      "INSERT INTO part VALUES ('p5','m2',5,'{\"type\":\"text\",\"text\":\"  \"}');"
                      "INSERT INTO part VALUES ('p6','m3',6,'{\"type\":\"text\",\"text\":\"sys\"}');"
                      "INSERT INTO part VALUES ('p7','m4',7,'{\"type\":\"text\",\"text\":\"other\"}');"));
  return db;
}

TEST(SourceTranscript, OpenCodeFromItsDatabaseReadOnly) {
  fs::path db = opencode_db(t::tree() / "oc/opencode.db");
  // The storage directory itself is not created; only its parent matters for finding the database.
  t::EnvScope env("JIV_OPENCODE_STORAGE_DIR", (t::tree() / "oc/storage").string());
  SourceTranscript found = resolve_transcript("opencode", "ses_1", "");
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.format, "opencode-db");
  EXPECT_EQ(found.path, db);
  // The database exists but has no such session row, which must read as not found.
  EXPECT_FALSE(resolve_transcript("opencode", "ses_9", "").found);
  // Another connection's open write transaction does not keep the reader out.
  auto writer = store_conn::open_write(db);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE; INSERT INTO session VALUES ('ses_3');"));
  // Read while the writer still holds its transaction; the commit comes only afterwards.
  auto turns = source_turns("opencode", "ses_1", "");
  ASSERT_TRUE(writer->exec("COMMIT"));
  // Newest message first, its newest part first, then reversed: oldest first. A time
  // that is no number sorts as SQLite sorts text, after every number.
  EXPECT_EQ(texts(turns), (std::vector<std::string>{"user:ask", "assistant:first", "assistant:second", "user:sys"}));
  // Seven text or tool parts belong to ses_1, and the tool, blank and system ones drop out.
  ASSERT_EQ(turns.size(), 4u);
  // The last turn is the one stored with the time 'soon': it is kept, but without a timestamp.
  EXPECT_FALSE(turns[3].timestamp);
  EXPECT_DOUBLE_EQ(*turns[0].timestamp, 1700000000.123);
  // The half millisecond survives because a float time is not rounded to an integer:
  // 1700000005000.5 / 1000 is 1700000005.0005.
  EXPECT_DOUBLE_EQ(*turns[1].timestamp, 1700000005.0005);
  struct Case {
    std::optional<std::string> storage;
    bool found;
  };
  // A second database at the default place, for the cases where the variable is unset or empty.
  fs::path dflt = opencode_db(home() / ".local/share/opencode/opencode.db");
  // A set variable is final: if no database lies beside it, or it has no parent as with "storage",
  // the one under HOME is not tried.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, true},
           {"", true},
           {(t::tree() / "nowhere/storage").string(), false},
           {"storage", false},
       }) {
    t::EnvScope e("JIV_OPENCODE_STORAGE_DIR", c.storage);
    EXPECT_EQ(resolve_transcript("opencode", "ses_1", "").found, c.found) << c.storage.value_or("(unset)");
  }
  // 200 bytes of "x" exist as a file but are no SQLite database.
  t::write_file(t::tree() / "bad/opencode.db", std::string(200, 'x'));
  t::EnvScope bad("JIV_OPENCODE_STORAGE_DIR", (t::tree() / "bad/storage").string());
  EXPECT_FALSE(resolve_transcript("opencode", "ses_1", "").found);
  // Called directly, because `source_turns` would stop at the failed search and not reach the
  // reader.
  EXPECT_TRUE(opencode_pairs(t::tree() / "bad/opencode.db", "ses_1").empty());
}

TEST(SourceTranscript, TheTurnReaders) {
  fs::path f = t::tree() / "t.jsonl";
  // Only the first two lines are turns. The second joins " a " and "b" and drops the tool part,
  // the blank text, the number and the bare string. The others fail by having no text, the wrong
  // content type, a system role, a summary type, broken JSON, no content at all or a torn end.
  std::string body = turn_line("user", " plain ", "2023-11-14T22:13:20.5Z") +
                     turn_line("assistant", json::array({{{"type", "text"}, {"text", " a "}},
                                                         {{"type", "tool_use"}, {"text", "no"}},
                                                         {{"type", "output_text"}, {"text", "b"}},
                                                         {{"type", "text"}, {"text", "  "}},
                                                         {{"type", "text"}, {"text", 5}},
                                                         "bare"})) +
                     turn_line("assistant", json::array({{{"type", "tool_use"}, {"text", "no"}}})) +
                     turn_line("user", 5) + R"({"type":"user","message":{"role":"system","content":"s"}})" "\n" +
                     R"({"type":"summary","message":{"role":"user","content":"s"}})" "\n" + "not json\n" +
                     "\n" + R"({"type":"user","message":{"role":"user","content":"torn)";
  t::write_file(f, body);
  auto turns = claude_pairs(f);
  EXPECT_EQ(texts(turns), (std::vector<std::string>{"user:plain", "assistant:a\nb"}));
  ASSERT_EQ(turns.size(), 2u);
  // The fraction of the time survives: 22:13:20.5Z is 1700000000.5.
  EXPECT_EQ(turns[0].timestamp, 1700000000.5);
  // The line was written without a time, so the field stays empty rather than zero.
  EXPECT_FALSE(turns[1].timestamp);
  EXPECT_TRUE(claude_pairs(t::tree() / "missing.jsonl").empty());
  EXPECT_EQ(text_from_content(nullptr), "");
}

TEST(SourceTranscript, TheLastLinesFromTheEnd) {
  fs::path f = t::tree() / "long.jsonl";
  std::string body;
  // At about 59 bytes a line these 500 lines fit into the first block, so the whole file is read
  // and only the cut to 200 lines applies.
  for (int i = 0; i < 500; ++i) body += turn_line("user", "n" + std::to_string(i));
  t::write_file(f, body);
  auto turns = claude_pairs(f);
  ASSERT_EQ(turns.size(), 200u);
  EXPECT_EQ(turns.front().text, "n300");
  EXPECT_EQ(turns.back().text, "n499");

  // 50 MiB: a first part of long lines, then the last lines read from the end.
  std::string big;
  // Each filler line is 1 MiB, far more than the first block. That block begins inside the last
  // filler line, already holds over 200 newlines, and must lose its cut first piece.
  std::string filler(1 << 20, 'x');
  for (int i = 0; i < 50; ++i) big += filler + "\n";
  for (int i = 0; i < 300; ++i) big += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  big += "\n";
  t::write_file(f, big);
  auto lines = last_lines(f);
  // The 300 short lines and the empty one make 301; the last 200 begin at index 101.
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines[0], "line 101");
  EXPECT_EQ(lines[198], "line 299");
  EXPECT_EQ(lines[199], "") << "an empty line counts";
  fs::remove(f);
  // The last line has no newline and still counts.
  t::write_file(f, "a\r\nb");
  EXPECT_EQ(last_lines(f), (std::vector<std::string>{"a", "b"}));
  t::write_file(f, "");
  EXPECT_TRUE(last_lines(f).empty());
  // The bytes 0xff and 0xfe do not occur in UTF-8, and the good line before them is lost too.
  t::write_file(f, "ok\n\xff\xfe\n");
  EXPECT_TRUE(last_lines(f).empty()) << "not UTF-8";
}

TEST(SourceTranscript, Timestamps) {
  struct Case {
    std::string in;
    std::optional<double> want;
  };
  // The +02:00 case names the same instant as the Z case before it. The six-digit fraction is cut
  // to .123, and the date without a time must not pass as the number 2023.
  for (const Case& c : std::vector<Case>{
           {" 1700000000 ", 1700000000.0},
           {"1700000000.25", 1700000000.25},
           {"2023-11-14T22:13:20Z", 1700000000.0},
           {"2023-11-15T00:13:20+02:00", 1700000000.0},
           {"2023-11-14T22:13:20.123456Z", 1700000000.123},
           {"", std::nullopt},
           {"   ", std::nullopt},
           {"yesterday", std::nullopt},
           {"2023-11-14", std::nullopt},
       })
    EXPECT_EQ(parse_ts(c.in), c.want) << "'" << c.in << "'";
}

}  // namespace
}  // namespace jiv::backlog::autobrief
