/*
 * Checks how roster text becomes a ClaudeRoster and how its workers are then looked up. The parse
 * tests go through parsed(), or call ClaudeRoster::parse directly where the error matters, and the
 * load test adds real files found through JIV_CLAUDE_DAEMON_DIR. The lookup tests fix which worker
 * wins when several share a full or short session id, and which control socket belongs to a
 * worker's pty_sock. Tests that touch files work under t::tree().
 */
#include "drivers/claude/supervisor_roster.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::claude_roster {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// A failed parse is recorded with its text and error and yields an empty roster, because gtest's
// ASSERT macros cannot be used in a function that returns a value.
ClaudeRoster parsed(const std::string& text) {
  auto r = ClaudeRoster::parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : ClaudeRoster{};
}

TEST(ClaudeRosterParse, FullObjectAndDefaults) {
  // The keys extra and zz are unknown and must be skipped, and a null worktreePath must read as no
  // value rather than as an error.
  auto r = parsed(R"({"proto":2,"supervisorPid":812,"updatedAt":1700,"extra":{"x":[1]},"workers":{
    "3f2a9c1e":{"sessionId":"3f2a9c1e-aaaa","pid":90,"replPid":91,"procStart":1700000000123456,
                "ptySock":"/d/w/pty.sock","ptyAuth":"secret","cliVersion":"2.1","cwd":"/w","worktreePath":null,"zz":5}}})");
  EXPECT_EQ(r.proto, 2u);
  EXPECT_EQ(r.supervisor_pid, 812u);
  EXPECT_EQ(r.updated_at, 1700u);
  ASSERT_EQ(r.workers.size(), 1u);
  const auto& w = r.workers.at("3f2a9c1e");
  EXPECT_EQ(w.session_id, "3f2a9c1e-aaaa");
  EXPECT_EQ(w.short_session_id(), "3f2a9c1e");
  EXPECT_EQ(w.pid, 90u);
  EXPECT_EQ(w.repl_pid, 91u);
  EXPECT_EQ(w.proc_start, 1700000000123456u);
  EXPECT_EQ(w.pty_sock, "/d/w/pty.sock");
  EXPECT_EQ(w.cwd, "/w");
  EXPECT_FALSE(w.worktree_path);

  // Blanks around the object are allowed. A missing proto becomes 0, while the optional fields
  // stay without a value, so an unknown supervisor_pid differs from a real one.
  auto empty = parsed(" {\"workers\":{}}\n");
  EXPECT_EQ(empty.proto, 0u);
  EXPECT_FALSE(empty.supervisor_pid);
  EXPECT_FALSE(empty.updated_at);
  EXPECT_TRUE(empty.workers.empty());

  // Arrays in place of objects, in declaration order, short arrays defaulted.
  auto arr = parsed(R"([1, 5, null, {"k": ["s-1", 7]}])");
  // In [1, 5, null, {...}] the 5 stands at supervisorPid's place; in the worker array s-1 is the
  // sessionId and 7 the pid, and cwd becomes empty because the array ends before it.
  EXPECT_EQ(arr.supervisor_pid, 5u);
  EXPECT_EQ(arr.workers.at("k").pid, 7u);
  EXPECT_EQ(arr.workers.at("k").cwd, "");
}

// A procStart that cannot be read as a u64 gives no value but keeps its worker. In a string,
// blanks are trimmed and one leading plus is taken, so "+42" gives 42, while 18446744073709551616
// is 2^64, one past the largest u64, and gives none.
TEST(ClaudeRosterParse, ProcStartIsReadLeniently) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"\" 1234 \"", 1234},
      {"\"+42\"", 42},
      {"\"-5\"", std::nullopt},
      {"\"4.2\"", std::nullopt},
      {"\"abc\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"+\"", std::nullopt},
      {"4.2", std::nullopt},
      {"-5", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"\"18446744073709551616\"", std::nullopt},
      {"77", 77},
  };
  for (const auto& c : cases) {
    auto r = parsed(R"({"workers":{"a":{"sessionId":"s","cwd":"/x","procStart":)" + c.value + "}}}");
    ASSERT_EQ(r.workers.size(), 1u) << c.value;
    EXPECT_EQ(r.workers.at("a").proc_start, c.want) << c.value;
    EXPECT_EQ(r.workers.at("a").cwd, "/x") << c.value;
  }
}

// Unlike procStart, these faults cost the whole roster. 4294967296 is 2^32, one past the largest
// u32; a null proto is refused although a missing one defaults to 0; and the array worker has ten
// elements for the nine fields spelled out in the first test.
TEST(ClaudeRosterParse, StrictFaultsFailTheWholeFile) {
  struct Case {
    std::string text;
    std::string message;  // a part of the error text; empty: any
  } cases[] = {
      {"", ""},
      {"{\"workers\":{", ""},
      {R"({"updatedAt":"5"})", "expected u64"},
      {R"({"workers":{"a":{"sessionId":"s","pid":-1}}})", "expected u32"},
      {R"({"workers":{"a":{"sessionId":"s","pid":4294967296}}})", "expected u32"},
      {R"({"workers":{"a":{"sessionId":"s","pid":1.5}}})", "expected u32"},
      {R"({"proto":null})", "expected u32"},
      {R"({"workers":null})", ""},
      {R"({"workers":{"a":{"sessionId":null}}})", ""},
      {R"({"workers":{"a":{"sessionId":"s","cwd":null}}})", ""},
      {R"({"workers":{"a":{"pid":3}}})", "missing field `sessionId`"},
      {R"({"workers":{"a":["s",1,2,3,"p","a","v","c","w","extra"]}})", ""},
      {R"({"proto":1,"proto":2})", "duplicate field `proto`"},
      {R"({"workers":{"a":{"sessionId":"s","sessionId":"t"}}})", "duplicate field `sessionId`"},
      {R"("text")", "struct ClaudeRoster"},
      {R"({"workers":{"a":5}})", "struct RosterWorker"},
      {R"({} {})", ""},
  };
  for (const auto& c : cases) {
    auto r = ClaudeRoster::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code, std::errc::invalid_argument) << c.text;
    // An empty message is found at position 0 of any text, so those rows only demand that some
    // error comes back.
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.text << " -> " << r.error().message();
  }
  // A repeated key that is not a field is skipped like any unknown key.
  EXPECT_TRUE(ClaudeRoster::parse(R"({"x":1,"x":2,"workers":{"a":{"sessionId":"s","y":1,"y":2}}})").has_value());
}

TEST(ClaudeRosterLoad, MissingAndEmptyFiles) {
  fs::path dir = t::tree() / "daemon";
  t::EnvScope d("JIV_CLAUDE_DAEMON_DIR", dir.string());
  // With no roster.json, load_default gives an empty roster while load reports not_found, so a
  // caller that must tell the two apart needs load.
  auto def = ClaudeRoster::load_default();
  ASSERT_TRUE(def.has_value());
  EXPECT_TRUE(def->workers.empty());
  EXPECT_FALSE(def->supervisor_pid);
  auto direct = ClaudeRoster::load(dir / "roster.json");
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(direct.error().not_found());

  // A file of zero bytes is not JSON, so both loaders refuse it, unlike a missing file.
  t::write_file(dir / "roster.json", "");
  for (auto r : {ClaudeRoster::load_default(), ClaudeRoster::load(dir / "roster.json")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, std::errc::invalid_argument);
  }
  t::write_file(dir / "roster.json", R"({"supervisorPid":3,"workers":{"a":{"sessionId":"s-1"}}})");
  auto ok = ClaudeRoster::load_default();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->supervisor_pid, 3u);
}

TEST(ClaudeRosterLookups, FindAndDedupFollowKeyOrderThenSessionId) {
  auto r = parsed(R"({"workers":{
    "b2":{"sessionId":"dup-1","pid":2},"a1":{"sessionId":"dup-1","pid":1},
    "1":{"sessionId":"bbb-1"},"2":{"sessionId":"aaa-2"},
    "x":{"sessionId":"abc"},"y":{"sessionId":"abcd-ef"},"key-only":{"sessionId":"other"}}})");
  // Key a1 sorts before b2 although b2 stands first in the text, so its pid 1 wins.
  EXPECT_EQ(r.find("dup-1")->pid, 1u);
  EXPECT_EQ(r.find("dup")->pid, 1u);
  EXPECT_EQ(r.find("abc")->session_id, "abc");
  EXPECT_EQ(r.find("abcd")->session_id, "abcd-ef");
  EXPECT_EQ(r.find("key-only"), nullptr);
  // The text ab begins two session ids but equals no full id and no part before a dash, so find
  // does no prefix search.
  EXPECT_EQ(r.find("ab"), nullptr);
  std::vector<std::string> order;
  for (const RosterWorker& w : r.workers_deduped()) order.push_back(w.session_id);
  EXPECT_EQ(order, (std::vector<std::string>{"aaa-2", "abc", "abcd-ef", "bbb-1", "dup-1", "other"}));
  EXPECT_EQ(r.workers_deduped()[4].get().pid, 1u);  // dup-1 from the smaller key a1

  auto abc = parsed(R"({"workers":{"1":{"sessionId":"abc-def"},"2":{"sessionId":"abc"}}})");
  // Key 1 comes first and its short id is abc, so it beats the exact full id under key 2: an exact
  // match has no precedence over key order.
  EXPECT_EQ(abc.find("abc")->session_id, "abc-def");
}

TEST(ClaudeRosterLookups, ControlSocketIsFoundInTheNearestAncestor) {
  fs::path base = t::tree() / "s";
  fs::create_directories(base / "x" / "y");
  RosterWorker w;
  EXPECT_FALSE(w.resolve_control_sock());
  // The file pty.sock is not created here; its path alone tells the search where to start.
  w.pty_sock = (base / "x" / "y" / "pty.sock").string();
  EXPECT_FALSE(w.resolve_control_sock());
  t::write_file(base / "x" / "control.sock", "");
  EXPECT_EQ(w.resolve_control_sock(), base / "x" / "control.sock");
  // A dangling link is absent: the walk goes on to the parent.
  fs::create_symlink(base / "nowhere", base / "x" / "y" / "control.sock");
  EXPECT_EQ(w.resolve_control_sock(), base / "x" / "control.sock");
  t::write_file(base / "x" / "y" / "target", "");
  fs::remove(base / "x" / "y" / "control.sock");
  fs::create_symlink(base / "x" / "y" / "target", base / "x" / "y" / "control.sock");
  // A link with an existing target counts, the nearer directory wins over x, and the link's own
  // path is returned, not the target's.
  EXPECT_EQ(w.resolve_control_sock(), base / "x" / "y" / "control.sock");
}

}  // namespace
}  // namespace jiv::claude_roster
