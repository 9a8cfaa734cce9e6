/*
 * Runs the daemon client against real Unix sockets: a one-shot fake supervisor on its own thread
 * reads a length-prefixed request, then sends canned bytes, so a test sets the framing, delay and
 * body it wants. These tests check the text of failed exchanges, the size limit, the stamps a
 * watch sends and reads back, and the two-second deadline both while connecting and while waiting
 * for the answer. The later tests leave the socket and read a plain file and the SQLite-backed
 * registry, passing the registry reads on to a ReaderState to see which rows survive.
 */
#include "mux/rows/daemon_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>
#include <utility>

#include <sqlite3.h>

#include "base/testkit/test_env.h"
#include "mux/rows/reader.h"
#include "registry/state/registry_read.h"
#include "registry/state/registry_store.h"

namespace jiv::agents_view {
namespace daemon_link_test {

namespace fs = std::filesystem;
using Json = json_text::Json;

// Lowest byte first whatever the host's own order: 16777217 (0x01000001) becomes 01 00 00 01.
std::string le32(uint32_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

// The prefix counts the body alone, not its own four bytes: "[]" is sent as 02 00 00 00 and then
// the two characters.
std::string framed(const std::string& body) { return le32(static_cast<uint32_t>(body.size())) + body; }

// The zeroed struct and a copy one byte shorter than the field keep the path NUL-terminated.
sockaddr_un address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A socket listening at `path` with a queue of `backlog`.
int listen_at(const fs::path& path, int backlog) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = address_of(path);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // From here a connect succeeds once it is queued, even if nobody has called accept yet.
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

// A supervisor that answers one connection with `reply` (after `stall`), keeping
// the request it read.
class FakeSupervisor {
 public:
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns.
  FakeSupervisor(std::string reply, std::chrono::milliseconds stall = {}) {
    // Each fake gets a path of its own, because the socket file outlives its fake and a second
    // bind to the same path would fail.
    static int n = 0;
    path_ = testing::tree() / ("sup" + std::to_string(n++) + ".sock");
    fd_ = listen_at(path_, 1);
    thread_ = std::thread([this, reply = std::move(reply), stall] {
      int c = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the listener down before any client came.
      if (c < 0) return;
      char header[4];
      if (::recv(c, header, 4, MSG_WAITALL) == 4) {
        // The bytes go through unsigned char because a plain char of 0x80 or more may be negative
        // and would smear ones over the higher bits.
        uint32_t len = static_cast<unsigned char>(header[0]) | static_cast<unsigned char>(header[1]) << 8 |
                       static_cast<unsigned char>(header[2]) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(header[3])) << 24;
        // The request is stored in full before the reply goes out, so a test that has its answer
        // can read it.
        request_.resize(len);
        ::recv(c, request_.data(), len, MSG_WAITALL);
      }
      // The stall falls after the request was read, so the client is held up in waiting for the
      // answer, not in connecting or sending. If it has gone by then, MSG_NOSIGNAL makes the send
      // fail instead of ending the process with SIGPIPE.
      std::this_thread::sleep_for(stall);
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~FakeSupervisor() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes an accept that is still waiting, without which this join could
    // hang. The descriptor is closed only afterwards, so the thread never uses a number that has
    // been handed out again.
    thread_.join();
    ::close(fd_);
  }
  const fs::path& path() const { return path_; }
  // The request as it arrived; read after the exchange returned.
  const std::string& request() const { return request_; }

 private:
  fs::path path_;
  int fd_ = -1;
  // Started in the constructor's body, when request_, declared after it, already exists. The
  // thread holds `this`, so the object must stay where it is.
  std::thread thread_;
  std::string request_;
};

// Each case is one raw reply and what the client makes of it.
TEST(DaemonLink, AnswersAndTheirFailures) {
  struct Case {
    std::string reply;
    std::optional<std::string> result;  // compact, or none for a failure
    std::string error;
  };
  // An "error" key decides the outcome by being there, even when it is null beside a result. The
  // oversized case sends a header and no body, so the refusal must come from the length alone. The
  // two-byte case ends inside the header; its explicit length keeps the NUL byte in the string.
  const Case cases[] = {
      {framed(R"({"id":1,"result":{"a":1}})"), R"({"a":1})", ""},
      {framed(R"({"result":null})"), "null", ""},
      {framed(R"({"error":null,"result":1})"), std::nullopt, "agent.watch error: null"},
      {framed(R"({"error":{"code":"x"}})"), std::nullopt, R"(agent.watch error: {"code":"x"})"},
      {framed("[]"), std::nullopt, "agent.watch: answer carried neither result nor error"},
      {le32(16 * 1024 * 1024 + 1), std::nullopt, "agent.watch: answer frame too large: 16777217"},
      {std::string("\x05\x00", 2), std::nullopt, "read: connection closed"},
      {framed("{nope"), std::nullopt, "decode: "},
  };
  for (const auto& c : cases) {
    FakeSupervisor sup(c.reply);
    auto got = daemon_rpc(sup.path(), "agent.watch", Json::object());
    if (c.result) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(json_text::compact_dumps(*got), *c.result);
    } else {
      ASSERT_FALSE(got);
      // Only the start is compared, since the "decode: " case leaves the rest of its text open.
      EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
    }
  }
  auto none = daemon_rpc(testing::tree() / "absent.sock", "agent.list", Json::object());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("connect: "));
}

TEST(DaemonLink, AnAnswerOfExactlyTheLimitIsRead) {
  // The wrapping takes 13 bytes, 11 for {"result":" and 2 for the closing quote and brace, so the
  // whole body is exactly the limit.
  std::string body = R"({"result":")" + std::string(kMaxAnswerBytes - 13, 'x') + "\"}";
  ASSERT_EQ(body.size(), kMaxAnswerBytes);
  FakeSupervisor sup(framed(body));
  auto got = daemon_rpc(sup.path(), "agent.watch", Json::object());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->get_ref<const std::string&>().size(), kMaxAnswerBytes - 13);
}

TEST(DaemonLink, WatchSendsItsStampAndReadsTheVersion) {
  {
    // A negative time is still a version: -5 is read as second 0, nanosecond 0, and the length is
    // kept.
    FakeSupervisor sup(framed(R"({"result":{"version":{"mtime_nanos":-5,"len":3},"doc":{"agents":[]}}})"));
    auto got = watch_registry(sup.path(), FileStamp{2, 5, 7});
    ASSERT_TRUE(got) << got.error();
    // The stamp travels as one count of nanoseconds: 2 seconds and 5 nanoseconds become
    // 2000000005.
    EXPECT_EQ(sup.request(),
              R"({"id":1,"method":"agent.watch","params":{"since":{"mtime_nanos":2000000005,"len":7}}})");
    EXPECT_EQ(got->stamp, (FileStamp{0, 0, 3}));
    EXPECT_EQ(got->bytes, R"({"agents":[]})");
  }
  struct Case {
    std::string version;
    bool stamped;
  };
  // A fraction, a missing length, a time beyond the signed 64-bit range and a negative length each
  // leave the answer without a stamp, yet the exchange itself still succeeds.
  const Case cases[] = {{R"({"mtime_nanos":1.5,"len":1})", false},
                        {R"({"mtime_nanos":1})", false},
                        {R"({"mtime_nanos":18446744073709551615,"len":1})", false},
                        {R"({"mtime_nanos":1,"len":-1})", false},
                        {R"({"mtime_nanos":1000000001,"len":0})", true}};
  for (const auto& c : cases) {
    FakeSupervisor sup(framed(R"({"result":{"version":)" + c.version + R"(,"doc":null}})"));
    auto got = watch_registry(sup.path(), std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->stamp.has_value(), c.stamped) << c.version;
    // A null document means no bytes, whether or not the version could be read.
    EXPECT_FALSE(got->bytes);
    EXPECT_EQ(sup.request(), R"({"id":1,"method":"agent.watch","params":{"since":null}})");
  }
}

TEST(DaemonLink, AStalledWatchIsAbandoned) {
  // Three seconds outlast the two-second bound; the fake's destructor then waits out the rest of
  // the stall.
  FakeSupervisor sup(framed(R"({"result":{}})"), std::chrono::milliseconds(3000));
  auto got = watch_registry(sup.path(), std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "agent.watch: round trip exceeded 2s");
}

TEST(DaemonLink, AWatchThatCannotConnectIsAbandonedAtTheSameDeadline) {
  // A supervisor that stopped accepting: its one queued connection fills it.
  const fs::path path = testing::tree() / "full.sock";
  // With a backlog of 0, Linux still queues one connection on a Unix socket; the next connect
  // blocks.
  int listener = listen_at(path, 0);
  int queued = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = address_of(path);
  ASSERT_EQ(::connect(queued, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // Runs on another thread so that this one can step in if the deadline never fires.
  auto got = std::async(std::launch::async, [&] { return watch_registry(path, std::nullopt); });
  // Only a rescue: closing the listener ends a connect that never gave up.
  if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready) ::close(std::exchange(listener, -1));
  auto result = got.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "agent.watch: round trip exceeded 2s");
  ::close(queued);
  // The rescue leaves -1 here, so the listener is not closed twice.
  if (listener >= 0) ::close(listener);
}

// Joining an empty home would give the relative path "supervisor.sock", which the absolute check
// rules out.
TEST(DaemonLink, SocketPathTreatsAnEmptyHomeAsUnset) {
  testing::EnvScope env("JIV_AGENTS_HOME", "");
  EXPECT_TRUE(supervisor_sock_path().is_absolute());
  EXPECT_EQ(supervisor_sock_path().filename(), "supervisor.sock");
}

TEST(DaemonLink, FileReadsByStamp) {
  fs::path f = testing::tree() / "stamped.json";
  testing::write_file(f, "abc");
  auto first = file_read(f, std::nullopt, 1024);
  ASSERT_TRUE(first.stamp);
  EXPECT_EQ(first.stamp->len, 3u);
  EXPECT_EQ(first.bytes, "abc");
  // An unchanged stamp spares the read, so no bytes come back; a missing file, below, gives no
  // stamp either, even with one held.
  auto again = file_read(f, first.stamp, 1024);
  EXPECT_FALSE(again.bytes);
  auto gone = file_read(testing::tree() / "none.json", first.stamp, 1024);
  EXPECT_FALSE(gone.stamp);
  EXPECT_FALSE(gone.bytes);
}

TEST(DaemonLink, AStoreThatCannotBeReadKeepsTheRegistryItHeld) {
  const fs::path home = testing::tree() / "busy" / "agents";
  fs::create_directories(home);
  testing::EnvScope env("JIV_AGENTS_HOME", home.string());
  const fs::path registry = home / "registry.json";
  {
    auto conn = registry_store::open(registry);
    ASSERT_TRUE(conn);
    // The save runs inside a transaction that takes the write lock at its start.
    ASSERT_TRUE(conn->exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(registry_store::save_document(
        *conn, registry, Json{{"schema_version", 40}, {"agents", {Json{{"name", "a1"}, {"cwd", "/w"}}}}}));
    ASSERT_TRUE(conn->exec("COMMIT"));
  }
  // Without this the fallback would read the registry file, and locking the database below would
  // prove nothing.
  ASSERT_TRUE(registry_read::table_owns(registry));
  // Read on a thread of its own, so that no connection of this one stays open.
  FileRead read;
  std::thread([&] { read = registry_fallback_read(std::nullopt); }).join();
  ReaderState reader;
  auto first = reader.tick(read, {}, {}, 1'800'000'000);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);

  // Another process holds the store: every read of it finds it locked.
  const auto db = registry_read::database_path(registry);
  ASSERT_TRUE(db);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db->c_str(), &holder), SQLITE_OK);
  // In WAL mode BEGIN EXCLUSIVE alone still admits readers; the exclusive locking mode together
  // with a write shuts them out. The transaction is left open on purpose, to hold the lock through
  // the reads below.
  ASSERT_EQ(sqlite3_exec(holder,
                         "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                         "INSERT OR REPLACE INTO registry_meta(key, value) VALUES ('held', '1');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const FileRead busy = registry_fallback_read(reader.registry_stamp);
  EXPECT_TRUE(busy.stamp);  // unread, not gone
  EXPECT_FALSE(busy.bytes);
  EXPECT_EQ(reader.tick(busy, {}, {}, 1'800'000'000), std::nullopt);  // the rows stand
  EXPECT_TRUE(reader.registry_fresh);

  // Nothing held yet: no rows, and not a settled registry either.
  ReaderState fresh;
  // The same locked read gives a reader with no earlier rows an empty list rather than "no
  // change".
  auto none = fresh.tick(registry_fallback_read(std::nullopt), {}, {}, 1'800'000'000);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fresh.registry_fresh);
  // Closing the connection rolls back its open transaction and frees the lock.
  sqlite3_close(holder);
}

}  // namespace daemon_link_test
}  // namespace jiv::agents_view
