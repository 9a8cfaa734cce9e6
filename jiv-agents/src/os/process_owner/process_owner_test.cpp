// Mux server command lines and owner sidecars: the table of `ps` lines, the
// sidecar rules over bytes, and sidecar files beside a socket judged against a
// live process's start time.
#include "os/process_owner/process_owner.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "base/testkit/test_env.h"
#include "os/process_proof/process_proof.h"

namespace jiv::process_owner {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

TEST(MuxServerSocket, CommandLines) {
  // A lone quote stays as the value, an empty quoted value gives none, and mismatched quotes are
  // kept. The ideographic and no-break spaces show that separators and trimming go beyond ASCII.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/usr/local/bin/jiv --server alpha", "alpha"},
      {"/opt/x/jiv --server \"alpha\"", "alpha"},
      {"jiv --server 'two words'  ", "two words"},
      {"jiv\t--server\u3000beta\u00a0", "beta"},
      {"jiv --server '", "'"},
      {"jiv --server \"\"", std::nullopt},
      {"jiv --server \"alpha'", "\"alpha'"},
      {"/usr/local/bin/jiv mux attach", std::nullopt},
      {"/usr/local/bin/jiv2 --server alpha", std::nullopt},
      {"/bin/jiv.old --server alpha", std::nullopt},
      {"jiv --server", std::nullopt},
      {"jiv --server   ", std::nullopt},
      {"jiv --serverx alpha", std::nullopt},
      {"jiv", std::nullopt},
      {" jiv --server alpha", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(mux_server_socket(line), want) << line;
}

// Builds sidecar JSON with the fields in a fixed order. The session is inserted without escaping,
// so a name with a quote or backslash would test the JSON parser and not the session rules.
std::string sidecar(const std::string& session, uint32_t spid, uint64_t sbirth, uint32_t opid, uint64_t obirth) {
  return "{\"server_pid\":" + std::to_string(spid) + ",\"server_birth\":" + std::to_string(sbirth) +
         ",\"owner_pid\":" + std::to_string(opid) + ",\"owner_birth\":" + std::to_string(obirth) +
         ",\"owner_session\":\"" + session + "\"}";
}

TEST(LeaseFromSidecar, OnlyASoundSidecarOfThisServer) {
  // The lease lists the birth before the pid, so owner pid 42 and birth 99 are expected as 99, 42.
  EXPECT_EQ(lease_from_sidecar(sidecar("sand-1", 10, 77, 42, 99), 10, 77), (OwnerLease{"sand-1", 99, 42}));
  EXPECT_TRUE(lease_from_sidecar(sidecar(std::string(128, 'a'), 10, 77, 42, 99), 10, 77));
  // Owner pid 2 and birth 1 are the lowest values accepted.
  EXPECT_TRUE(lease_from_sidecar(sidecar("A.b_c-9", 10, 77, 2, 1), 10, 77));
  // Except for the last two entries, which are not JSON objects, each entry breaks one rule of an
  // otherwise sound sidecar for pid 10 and birth 77: session length or characters, owner pid or
  // birth, server identity, a missing field, or a wrong type or range.
  const std::string refused[] = {
      sidecar(std::string(129, 'a'), 10, 77, 42, 99),
      sidecar("two words", 10, 77, 42, 99),
      sidecar("a/b", 10, 77, 42, 99),
      sidecar("", 10, 77, 42, 99),
      sidecar("s", 10, 77, 1, 99),
      sidecar("s", 10, 77, 42, 0),
      sidecar("s", 11, 77, 42, 99),
      sidecar("s", 10, 78, 42, 99),
      R"({"server_pid":10,"server_birth":77,"owner_pid":42,"owner_session":"s"})",
      R"({"server_pid":10,"server_birth":77,"owner_pid":42.0,"owner_birth":99,"owner_session":"s"})",
      R"({"server_pid":10,"server_birth":77,"owner_pid":-42,"owner_birth":99,"owner_session":"s"})",
      R"({"server_pid":10,"server_birth":77,"owner_pid":4294967296,"owner_birth":99,"owner_session":"s"})",
      R"({"server_pid":10,"server_birth":77,"owner_pid":42,"owner_birth":99,"owner_session":7})",
      "[]",
      "not json",
  };
  for (const auto& bytes : refused) EXPECT_FALSE(lease_from_sidecar(bytes, 10, 77)) << bytes;
}

// Uses the test process itself as the server, because its pid is sure to be alive and its start
// time can be read. The tests then vary only what lies at the sidecar path.
class SidecarFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t::tree() / "mux");
    self_ = static_cast<uint32_t>(::getpid());
    birth_ = *process_proof::process_start_time(self_);
  }
  fs::path socket() const { return t::tree() / "mux" / "dev.sock"; }
  // Must be the socket path with its extension replaced by "owner", as the code under test derives
  // it; otherwise each lookup would answer NoSidecar.
  fs::path owner() const { return t::tree() / "mux" / "dev.owner"; }
  uint32_t self_ = 0;
  uint64_t birth_ = 0;
};

// Walks one path through its states in order: missing, sound, stale, a directory, a link. Each
// state has to be cleared before the next can be put in its place.
TEST_F(SidecarFile, ThreeAnswers) {
  EXPECT_TRUE(std::holds_alternative<NoSidecar>(owner_lease_for_server(self_, socket())));
  t::write_file(owner(), sidecar("sand-1", self_, birth_, 42, 99));
  auto lease = owner_lease_for_server(self_, socket());
  ASSERT_TRUE(std::holds_alternative<OwnerLease>(lease));
  EXPECT_EQ(std::get<OwnerLease>(lease), (OwnerLease{"sand-1", 99, 42}));
  // Left by an earlier server whose pid this process now has: its birth differs.
  t::write_file(owner(), sidecar("sand-1", self_, birth_ - 1000000, 42, 99));
  EXPECT_TRUE(std::holds_alternative<Unproven>(owner_lease_for_server(self_, socket())));
  fs::remove(owner());
  // A directory opens for reading without error, so it is the regular-file check that turns it
  // away.
  fs::create_directory(owner());
  EXPECT_TRUE(std::holds_alternative<Unproven>(owner_lease_for_server(self_, socket())));
  fs::remove(owner());
  // A link is never followed, even to a sound sidecar.
  t::write_file(t::tree() / "real.owner", sidecar("sand-1", self_, birth_, 42, 99));
  fs::create_symlink(t::tree() / "real.owner", owner());
  EXPECT_TRUE(std::holds_alternative<Unproven>(owner_lease_for_server(self_, socket())));
}

TEST_F(SidecarFile, FourKilobytesAndNoMore) {
  std::string body = sidecar("sand-1", self_, birth_, 42, 99);
  // White space after the object is still valid JSON, so the padding changes the size and nothing
  // else. The next file, at 4097 bytes, can thus fail only because of the cap.
  std::string exact = body + std::string(kSidecarCap - body.size(), ' ');
  ASSERT_EQ(exact.size(), 4096u);
  t::write_file(owner(), exact);
  EXPECT_TRUE(std::holds_alternative<OwnerLease>(owner_lease_for_server(self_, socket())));
  t::write_file(owner(), exact + " ");
  EXPECT_TRUE(std::holds_alternative<Unproven>(owner_lease_for_server(self_, socket())));
}

TEST_F(SidecarFile, AServerThatIsGoneProvesNothing) {
  pid_t child = ::fork();
  // Leaves at once by _exit, so the child runs none of the exit handlers it inherited from the
  // test program.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  // The child has been reaped by now, so its pid names no process; as a zombie it would still hold
  // the pid.
  const auto gone = static_cast<uint32_t>(child);
  EXPECT_FALSE(process_proof::process_start_time(gone));
  // The sidecar names the right pid and is otherwise well formed. The birth in it does not matter,
  // since there is no live start time to compare it with.
  t::write_file(owner(), sidecar("sand-1", gone, birth_, 42, 99));
  EXPECT_TRUE(std::holds_alternative<Unproven>(owner_lease_for_server(gone, socket())));
}

}  // namespace
}  // namespace jiv::process_owner
