#include "mux/messages/model.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace jiv::messages_model;
using Knobs = std::map<std::string, std::optional<std::string>>;

namespace {

GatherResult gather_with(Knobs knobs, std::chrono::seconds bound = kGatherBound) {
  knobs["JIV_FAKE_DIR"] = (t::tree() / "fake").string();
  t::EnvScope env(knobs);
  return gather(t::fake_bin("jiv-agents").string(), bound);
}

TEST(MessagesGather, TheDocumentOrOneLineForEachFailure) {
  const auto good = gather_with({{"FAKE_JIV_AGENTS_GARBAGE", R"( {"participants": [], "x": 1} )"}});
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good.board()["x"], 1);
  // The stand-in answers the verb it does not know with its usage line and status 2.
  const auto usage = gather_with({});
  ASSERT_FALSE(usage.ok());
  EXPECT_EQ(usage.error(), "mail-threads exited 2: jiv-agents (stand-in): unsupported verb");
  const auto empty = gather_with({{"FAKE_JIV_AGENTS_GARBAGE", ""}});
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().starts_with("mail-threads invalid JSON: ")) << empty.error();
  const auto crashed = gather_with({{"FAKE_JIV_AGENTS_CRASH", "1"}});
  ASSERT_FALSE(crashed.ok());
  EXPECT_TRUE(crashed.error().starts_with("mail-threads exited by signal: ")) << crashed.error();
  // The hanging child gets a bound of one second in place of the default 30, which keeps the test
  // short and also shows up in the message.
  const auto hung = gather_with({{"FAKE_JIV_AGENTS_HANG", "1"}}, std::chrono::seconds(1));
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error(), "mail-threads timed out after 1s");
}

// The default program name has no slash, so it is looked up on PATH, which here names just one
// empty directory. The failure comes from starting the program, not from its exit status.
TEST(MessagesGather, AProgramMissingFromTheSearchPathCouldNotRun) {
  fs::create_directories(t::tree() / "empty-bin");
  t::EnvScope env("PATH", (t::tree() / "empty-bin").string());
  const auto r = gather();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("mail-threads could not run: ")) << r.error();
  EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();
}

// Sets access and modification time alike. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void set_mtime(const fs::path& p, time_t secs) {
  struct utimbuf times {secs, secs};
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

TEST(MessagesFingerprint, CountsEntriesSumsMailAndKeepsTheNewestTime) {
  const fs::path chats = t::tree() / "chats";
  t::write_file(chats / "a" / "messages.jsonl", "12345");
  t::write_file(chats / "b" / "messages.jsonl", "123");
  fs::create_directories(chats / "c");
  set_mtime(chats / "a" / "messages.jsonl", 1'700'000'000);
  set_mtime(chats / "b" / "messages.jsonl", 1'700'000'500);
  // Three entries, of which c has no mail file but still counts; 5 + 3 = 8 bytes; and the newest
  // time is b's, though its file is the smaller one.
  EXPECT_EQ(fingerprint_of(chats.string()), (Fingerprint{3, 8, 1'700'000'500}));
  fs::create_directories(t::tree() / "none");
  EXPECT_EQ(fingerprint_of((t::tree() / "none").string()), (Fingerprint{0, 0, 0}));
  EXPECT_EQ(fingerprint_of((t::tree() / "missing").string()), std::nullopt);
}

// The working directory for one scope.
struct InDir {
  // The old directory is saved in the initialiser, before the body changes it, and the destructor
  // goes back there.
  explicit InDir(const fs::path& p) : was(fs::current_path()) { fs::current_path(p); }
  ~InDir() { fs::current_path(was); }
  fs::path was;
};

TEST(MessagesFingerprint, TheChatsDirectoryFallsThroughBlankSettings) {
  const fs::path work = t::tree() / "work", home = t::tree() / "home";
  fs::create_directories(work);
  InDir in(work);
  t::EnvScope env({{"HOME", home.string()}, {"JIV_STATE_DIR", (t::tree() / "state").string()}});
  // Neither configuration file exists yet, so the state directory decides.
  EXPECT_EQ(chats_dir(), (t::tree() / "state" / "chats").string());
  // The blank value in the working directory is passed over, and the home's value is trimmed
  // before its "~/" is looked for.
  t::write_file(work / ".jiv" / "config.toml", "[paths]\nchats = \"   \"\n");
  t::write_file(home / ".jiv" / "config.toml", "[paths]\nchats = \" ~/mail \"\n");
  EXPECT_EQ(chats_dir(), (home / "mail").string());
  // A file that does not parse is passed over like a blank one, which leaves the state directory
  // again.
  t::write_file(home / ".jiv" / "config.toml", "not toml [[");
  EXPECT_EQ(chats_dir(), (t::tree() / "state" / "chats").string());
  t::write_file(work / ".jiv" / "config.toml", "[paths]\nchats = \"/srv/chats\"\n");
  EXPECT_EQ(chats_dir(), "/srv/chats");
  // Only a leading "~/" is expanded, so a bare "~" comes back as written.
  t::write_file(work / ".jiv" / "config.toml", "[paths]\nchats = \"~\"\n");
  EXPECT_EQ(chats_dir(), "~");
}

TEST(MessagesSnapshotLine, NotReadFailedStaleOrNothing) {
  MessagesSnapshot s;
  EXPECT_EQ(s.error_line(100), "not read");
  s.error = "mail-threads exited 1: boom";
  s.failed_at = 90;
  EXPECT_EQ(s.error_line(100), "mail-threads exited 1: boom (failed 10s ago)");
  s.failed_at = 200;  // a failure time after now counts as no age
  EXPECT_EQ(s.error_line(100), "mail-threads exited 1: boom (failed 0s ago)");
  // Once a document is there the error no longer carries its age; it only marks the document as
  // stale.
  s.board = std::make_shared<const Json>(Json::object());
  EXPECT_EQ(s.error_line(100), "stale: mail-threads exited 1: boom");
  s.error.reset();
  EXPECT_EQ(s.error_line(100), "");
}

TEST(MessagesCache, KeepsTheLastRememberedDocument) {
  auto first = std::make_shared<const Json>(Json{{"n", 1}});
  remember(first);
  remember(std::make_shared<const Json>(Json{{"n", 2}}));
  ASSERT_TRUE(cached());
  EXPECT_EQ((*cached())["n"], 2);
  // remember swaps the shared pointer and leaves the document alone, so an earlier holder still
  // reads 1.
  EXPECT_EQ((*first)["n"], 1);
}

}  // namespace
