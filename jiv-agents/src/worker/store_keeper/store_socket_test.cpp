/*
 * Checks the socket path rule, the seat lock, the file identity test, the frame layout, and the
 * parsing of keeper arguments and settings. The file system tests work under the testkit's tree,
 * and the fallback directory test points TMPDIR there as well. Path and parsing tests are mostly
 * tables of input and expected result, with the input or refusal printed on a mismatch.
 */
#include "worker/store_keeper/store_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "worker/store_keeper/store_keeper.h"

namespace sk = jiv::store_keeper;
namespace fs = std::filesystem;

namespace {

// The four cases cover a full path, a bare name whose empty parent becomes ".", a path ending in
// "..", and an empty path. The last two have no file name to build on and get graph.store.sock.
TEST(StoreSocketPath, ShortPathsStayBesideTheStore) {
  struct Case {
    fs::path graph;
    fs::path sock;
  } cases[] = {
      {"/s/db/graph.json", "/s/db/graph.json.store.sock"},
      {"graph.json", "./graph.json.store.sock"},
      {"/s/db/..", "/s/db/graph.store.sock"},
      {"", "./graph.store.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(sk::store_socket_for(c.graph), c.sock) << c.graph;
}

TEST(StoreSocketPath, NinetySixBytesStayAndNinetySevenAreHashed) {
  const std::string suffix = "/g.store.sock";
  // The suffix is 13 bytes, so the directory is a slash and 82 letters, 83 bytes, and the whole
  // path is exactly 96. One more letter gives 97, the first length that is hashed.
  std::string dir96 = "/" + std::string(96 - suffix.size() - 1, 'd');
  EXPECT_EQ(sk::store_socket_for(dir96 + "/g").string(), dir96 + suffix);
  std::string dir97 = dir96 + "d";
  fs::path hashed = sk::store_socket_for(dir97 + "/g");
  EXPECT_EQ(hashed.parent_path(), sk::fallback_dir());
  // Sixteen hex digits of the digest and the five characters of ".sock".
  EXPECT_EQ(hashed.filename().string().size(), 16u + 5u) << hashed;
  EXPECT_EQ(hashed.extension(), ".sock");
}

TEST(StoreSocketPath, RelativeAndAbsoluteFormsHashAlike) {
  // A 100 character directory name pushes even the relative form over the limit, so both forms
  // take the hashed route. graph.json is never created, which exercises the branch that resolves
  // the parent directory.
  fs::path deep = jiv::testing::tree() / std::string(100, 'x');
  fs::create_directories(deep);
  fs::path saved = fs::current_path();
  // The relative path is resolved against the current directory, so it has to be the tree during
  // this one call. It is put back before the absolute form is computed.
  fs::current_path(jiv::testing::tree());
  fs::path relative = sk::store_socket_for(fs::path(std::string(100, 'x')) / "graph.json");
  fs::current_path(saved);
  fs::path absolute = sk::store_socket_for(deep / "graph.json");
  EXPECT_EQ(relative, absolute);
  EXPECT_EQ(absolute.parent_path(), sk::fallback_dir());
  // A link to the same directory names the same store.
  fs::create_directory_symlink(deep, jiv::testing::tree() / std::string(99, 'y'));
  // The link's name is 99 characters, long enough to be hashed too, and resolving the parent turns
  // it back into the real directory.
  EXPECT_EQ(sk::store_socket_for(jiv::testing::tree() / std::string(99, 'y') / "graph.json"), absolute);
}

TEST(StoreSocketPath, SeatLockAppendsToTheName) {
  EXPECT_EQ(sk::seat_lock_path("/a/b.sock"), fs::path("/a/b.sock.lock"));
}

TEST(SeatLock, OneHolderAtATimeAndPrivate) {
  fs::path sock = jiv::testing::tree() / "new" / "dir" / "s.sock";
  auto first = sk::take_seat(sock);
  ASSERT_TRUE(first);
  EXPECT_EQ(jiv::testing::mode_of(sk::seat_lock_path(sock)) & 0777, 0600u);
  EXPECT_EQ(jiv::testing::mode_of(sock.parent_path()) & 0777, 0700u);
  // flock belongs to the open file, not to the process, so a second open here conflicts just as
  // another process would. This call runs through all the waits, about 375 ms, before it gives up.
  EXPECT_FALSE(sk::take_seat(sock));
  // Destroying the Seat closes the descriptor and drops the lock. The lock file stays on disk, and
  // the next call opens and locks the same one.
  first.reset();
  EXPECT_TRUE(sk::take_seat(sock));
}

TEST(SeatLock, FallbackDirectoryMustBePrivate) {
  // The temporary directory is the test tree's, so the fallback directory is too.
  jiv::testing::EnvScope tmp("TMPDIR", jiv::testing::tree().string());
  // fallback_dir reads the temporary directory on each call, so it follows the TMPDIR set above.
  fs::path dir = sk::fallback_dir();
  ASSERT_EQ(dir.parent_path(), jiv::testing::tree());
  EXPECT_EQ(sk::prepare_socket_dir(dir / "x.sock"), std::nullopt);
  EXPECT_EQ(jiv::testing::mode_of(dir) & 0777, 0700u);
  ::chmod(dir.c_str(), 0777);
  auto refusal = sk::prepare_socket_dir(dir / "x.sock");
  // Narrowing an existing directory outside the state root is not ours to do,
  // so a widened one is refused.
  if (jiv::testing::mode_of(dir) & 077) {
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "store keeper: " + dir.string() + " is not private to this user; exiting");
  }
  fs::remove(dir);
  // The link's target is a real directory, but lstat reports the link itself, so the directory
  // test fails and the path is refused.
  fs::create_directory_symlink(jiv::testing::tree(), dir);
  auto linked = sk::prepare_socket_dir(dir / "x.sock");
  ASSERT_TRUE(linked);
  EXPECT_NE(linked->find("is not private to this user"), std::string::npos);
}

TEST(SeatIdentity, StillOursOnlyWhileTheSameFile) {
  fs::path p = jiv::testing::tree() / "id";
  jiv::testing::write_file(p, "a");
  auto id = sk::socket_identity(p);
  ASSERT_TRUE(id);
  EXPECT_TRUE(sk::seat_still_ours(p, id));
  EXPECT_TRUE(sk::seat_still_ours(p, std::nullopt));
  // The second file is made while the first still exists, so the two cannot share an inode. The
  // rename then puts a different file under the same path.
  jiv::testing::write_file(jiv::testing::tree() / "other", "b");
  fs::rename(jiv::testing::tree() / "other", p);
  EXPECT_FALSE(sk::seat_still_ours(p, id));
  fs::remove(p);
  // With nothing at the path there is no identity to compare, which counts as lost. Only a missing
  // recorded identity, as tested above, counts as still ours.
  EXPECT_FALSE(sk::seat_still_ours(p, id));
}

TEST(StoreFrame, EncodesTagAndLittleEndianLength) {
  // 258 is 256 + 2, so the length bytes are 2, 1, 0, 0. A length above 255 is needed to tell the
  // byte order.
  std::string f = sk::encode(4, std::string(258, 'x'));
  ASSERT_EQ(f.size(), 5u + 258u);
  EXPECT_EQ(static_cast<unsigned char>(f[0]), 4);
  EXPECT_EQ(static_cast<unsigned char>(f[1]), 2);
  EXPECT_EQ(static_cast<unsigned char>(f[2]), 1);
  EXPECT_EQ(f[3], 0);
  EXPECT_EQ(f[4], 0);
  EXPECT_EQ(sk::encode(3, "").size(), 5u);
}

TEST(KeeperArgs, WordsAndRefusals) {
  using W = std::vector<std::string>;
  // A leading --store-keeper is accepted, and --sock is reported before --graph when both are
  // missing. The twenty digit timeout does not fit 64 bits and is refused like any other bad
  // number, as are a sign alone and a trailing unit.
  struct Case {
    W args;
    std::string refusal;
  } refused[] = {
      {{"--store-keeper", "--sock"}, "--sock needs a value"},
      {{"--graph", "g"}, "missing --sock"},
      {{}, "missing --sock"},
      {{"--sock", "s"}, "missing --graph"},
      {{"--sock", "s", "--graph", "g", "--lock-timeout-secs", "5s"}, "--lock-timeout-secs needs a number"},
      {{"--sock", "s", "--graph", "g", "--lock-timeout-secs", "-5"}, "--lock-timeout-secs needs a number"},
      {{"--sock", "s", "--graph", "g", "--lock-timeout-secs", "+"}, "--lock-timeout-secs needs a number"},
      {{"--sock", "s", "--graph", "g", "--lock-timeout-secs", "99999999999999999999"},
       "--lock-timeout-secs needs a number"},
      {{"--sock", "s", "--graph", "g", "--bogus"}, "unknown arg: --bogus"},
  };
  for (const auto& c : refused) {
    auto r = sk::parse_store_keeper_args(c.args);
    ASSERT_FALSE(r) << c.refusal;
    EXPECT_EQ(r.error(), c.refusal);
  }
  // A repeated --sock keeps the last value, and a plus sign before the digits is allowed.
  auto ok = sk::parse_store_keeper_args({"--sock", "a", "--sock", "b", "--graph", "g", "--lock-timeout-secs", "+5",
                                         "--session", "S", "--canonical", "--events", "e"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->sock, fs::path("b"));
  EXPECT_EQ(ok->lock_timeout, std::chrono::seconds(5));
  EXPECT_EQ(ok->session, "S");
  EXPECT_TRUE(ok->canonical);
  // Zero is a valid timeout, kept as zero and not replaced by a default.
  auto zero = sk::parse_store_keeper_args({"--sock", "a", "--graph", "g", "--lock-timeout-secs", "0"});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->lock_timeout, std::chrono::seconds(0));
}

TEST(KeeperArgs, IdleAndDriftSettings) {
  using std::chrono::seconds;
  // Unset gives 600 seconds, while zero, an empty value or text that is no number gives no idle
  // exit. Surrounding spaces are ignored, so " 45 " is 45.
  struct Case {
    std::optional<std::string> value;
    std::optional<seconds> idle;
  } idle[] = {{std::nullopt, seconds(600)}, {" 0 ", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
              {" 45 ", seconds(45)},         {"+7", seconds(7)},   {"00", std::nullopt}};
  for (const auto& c : idle) EXPECT_EQ(sk::idle_exit_from(c.value), c.idle) << c.value.value_or("<unset>");
  // Here an unreadable value falls back to the 30 second default, and spaces are not trimmed, so "
  // 5" gives 30. Zero is kept as a period of zero.
  struct Drift {
    std::optional<std::string> value;
    seconds period;
  } drift[] = {{std::nullopt, seconds(30)}, {" 5", seconds(30)}, {"5", seconds(5)}, {"0", seconds(0)}, {"-1", seconds(30)}};
  for (const auto& c : drift) EXPECT_EQ(sk::drift_period_from(c.value), c.period) << c.value.value_or("<unset>");
}

}  // namespace
