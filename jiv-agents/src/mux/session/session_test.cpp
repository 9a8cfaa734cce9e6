/*
 * Exercises the session's side files, the private mux directory, socket names and the claim of a
 * socket, using real files, sockets and processes under the tree that `tree()` gives. The file and
 * directory tests call one helper and compare text, mode bits or error words exactly. The claim
 * tests first build a holder, a child that listens without answering or a socket file left with
 * nobody behind it, then write the pid file or marker that the claim code will judge it by. What
 * ends a holder, or spares it, is read back through `waitpid`.
 */
#include "mux/session/session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "mux/session/claim.h"
#include "mux/wire/version_check.h"
#include "os/process_proof/process_proof.h"

namespace jiv::mux_session {
namespace {

using jiv::testing::tree;

TEST(MuxSessionFiles, PidTextParsesStartTimeBarePidOrNothing) {
  struct Case {
    std::string text;
    std::optional<PidRecord> want;
  };
  // White space is trimmed and a sign before the pid is accepted, but a colon must be followed by
  // an unsigned start time, so "4242:" and "4242:-1" give nothing rather than falling back to the
  // bare pid. 99999999999 does not fit the 32-bit pid and is refused instead of being cut down.
  const std::vector<Case> cases = {
      {" 4242:1700000000123456\n", PidRecord{4242, 1700000000123456ull}},
      {"4242", PidRecord{4242, std::nullopt}},
      {"+4242", PidRecord{4242, std::nullopt}},
      {"-7", PidRecord{-7, std::nullopt}},
      {"4242:", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"4242:-1", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_pid_sidecar(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->pid, c.want->pid) << c.text;
      EXPECT_EQ(got->start, c.want->start) << c.text;
    }
  }
}

TEST(MuxSessionFiles, RemovingTheSessionFilesLeavesTheMarkerAndStrangers) {
  const fs::path sock = tree() / "m" / "dev.sock";
  // `dev.start` and `devx.pid` are the two that must survive: the first is the start-up marker,
  // which has its own removal, and the second shares only a prefix with the session's stem.
  for (const char* name : {"dev.sock", "dev.ver", "dev.pid", "dev.owner", "dev.visible.json", "dev.start", "devx.pid"})
    jiv::testing::write_file(tree() / "m" / name, "x");
  ASSERT_TRUE(remove_session_files(sock));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tree() / "m")) left.push_back(e.path().filename().string());
  // A directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"dev.start", "devx.pid"}));
  ASSERT_TRUE(remove_session_files(sock)) << "missing files are no error";
}

TEST(MuxSessionFiles, SideFilesCarryVersionIdentityAndOwner) {
  const fs::path sock = tree() / "dev.sock";
  ASSERT_TRUE(write_version_sidecar(sock));
  // The literal pins the wire version's text as well as its form, without a newline, so it has to
  // change together with `proto::WIRE_VERSION`.
  EXPECT_EQ(jiv::testing::read_file(tree() / "dev.ver"), "109");
  ASSERT_TRUE(write_pid_sidecar(sock));
  auto rec = parse_pid_sidecar(jiv::testing::read_file(tree() / "dev.pid"));
  ASSERT_TRUE(rec && rec->start);
  EXPECT_EQ(rec->pid, ::getpid());
  // The two start times come from separate readings, so they are compared with `same_start_time`
  // and not for equality.
  EXPECT_TRUE(process_proof::same_start_time(*rec->start, *process_proof::process_start_time(::getpid())));

  // The file exists with mode 0644 beforehand because a mode given at creation has no effect on a
  // file that is already there; the 0600 below must hold for a replaced file too.
  jiv::testing::write_file(tree() / "dev.owner", "old");
  ::chmod((tree() / "dev.owner").c_str(), 0644);
  ASSERT_TRUE(write_owner_sidecar(sock, 4242, 77, "sess-1"));
  EXPECT_EQ(jiv::testing::mode_of(tree() / "dev.owner"), 0600u);
  const std::string owner = jiv::testing::read_file(tree() / "dev.owner");
  // `server_birth` is compared with the start time taken from the pid file, so both files must
  // record the same identity for this process. The comparison is on the whole text, which fixes
  // the order of the keys as well.
  EXPECT_EQ(owner, "{\"server_pid\":" + std::to_string(::getpid()) +
                       ",\"server_birth\":" + std::to_string(*rec->start) +
                       ",\"owner_pid\":4242,\"owner_birth\":77,\"owner_session\":\"sess-1\"}");
}

TEST(MuxSessionFiles, EverySideFileIsTheUsersAloneWhateverTheUmask) {
  const fs::path sock = tree() / "dev.sock";
  // Files an older server left wider, and a umask that narrows nothing.
  for (const char* name : {"dev.ver", "dev.pid"}) {
    jiv::testing::write_file(tree() / name, "old");
    ::chmod((tree() / name).c_str(), 0644);
  }
  // The umask belongs to the whole process. The results are gathered in one bool and asserted only
  // after the old mask is back, since a failing ASSERT returns at once and would leave a umask of
  // 0 to the tests that follow.
  const mode_t saved = ::umask(0);
  const bool wrote = write_version_sidecar(sock) && write_pid_sidecar(sock) &&
                     write_owner_sidecar(sock, 4242, 77, "sess-1") && write_visible_sidecar(sock, {1}).value_or(false) &&
                     claim_startup(sock).has_value();
  ::umask(saved);
  ASSERT_TRUE(wrote);
  for (const char* name : {"dev.ver", "dev.pid", "dev.owner", "dev.visible.json", "dev.start"})
    EXPECT_EQ(jiv::testing::mode_of(tree() / name), 0600u) << name;
}

TEST(MuxSessionFiles, TheVersionFileReadsBackOnlyAsAWholeNumber) {
  const fs::path sock = tree() / "ver.sock";
  EXPECT_EQ(read_version_sidecar(sock), std::nullopt) << "no file";
  ASSERT_TRUE(write_version_sidecar(sock));
  EXPECT_EQ(read_version_sidecar(sock), proto::WIRE_VERSION);
  // This parser is stricter than the one for pids: a leading "+" is refused here. 4294967296 is
  // 2^32, one more than a `uint32_t` holds, and the 64 nines check that a long run of digits is
  // refused and not wrapped.
  struct Case {
    std::string text;
    std::optional<uint32_t> want;
  } cases[] = {
      {"96", 96},        {" 96\n", 96},        {"", std::nullopt},          {"9x", std::nullopt},
      {"+96", std::nullopt}, {"-1", std::nullopt}, {"4294967296", std::nullopt}, {std::string(64, '9'), std::nullopt},
  };
  for (const auto& c : cases) {
    jiv::testing::write_file(tree() / "ver.ver", c.text);
    EXPECT_EQ(read_version_sidecar(sock), c.want) << c.text;
  }
  // A pipe in the file's place is not waited on.
  ::unlink((tree() / "ver.ver").c_str());
  // Nobody ever opens this pipe for writing, so a plain blocking open for reading would wait for
  // ever; a reader that lost its guard would show up as a hung test.
  ASSERT_EQ(::mkfifo((tree() / "ver.ver").c_str(), 0600), 0);
  EXPECT_EQ(read_version_sidecar(sock), std::nullopt);
}

TEST(MuxSessionFiles, TheSameVisiblePanesAreNotWrittenTwice) {
  const fs::path sock = tree() / "dev.sock";
  // The panes are written in the order given, not sorted, so {3, 1} and {1, 3} would be different
  // texts. The return value tells whether the file was written.
  EXPECT_EQ(write_visible_sidecar(sock, {3, 1}).value(), true);
  EXPECT_EQ(jiv::testing::read_file(tree() / "dev.visible.json"), "{\"panes\":[3,1]}");
  EXPECT_EQ(write_visible_sidecar(sock, {3, 1}).value(), false);
  // An empty list is a change like any other and is written out as an empty array; the file is not
  // removed.
  EXPECT_EQ(write_visible_sidecar(sock, {}).value(), true);
  EXPECT_EQ(jiv::testing::read_file(tree() / "dev.visible.json"), "{\"panes\":[]}");
}

TEST(MuxSessionDir, MissingIsCreatedPrivateOwnIsNarrowedSharedIsRefused) {
  const fs::path fresh = tree() / "a" / "b" / "mux";
  ASSERT_TRUE(ensure_private_dir(fresh));
  EXPECT_EQ(jiv::testing::mode_of(fresh), 0700u);
  // The parents that had to be created are private too, not just the last directory.
  EXPECT_EQ(jiv::testing::mode_of(tree() / "a" / "b"), 0700u);

  const fs::path wide = tree() / "wide";
  fs::create_directories(wide);
  ::chmod(wide.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(wide));
  EXPECT_EQ(jiv::testing::mode_of(wide), 0700u);

  const fs::path shared = tree() / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  // This directory belongs to the same user as `wide` above, so it is the mode 01777, sticky and
  // open to all, that gets it refused where 0755 was narrowed.
  auto refused = ensure_private_dir(shared);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "directory is not private to this user");
  EXPECT_EQ(jiv::testing::mode_of(shared) & 0777, 0777u) << "a shared directory is never changed";

  // A link in the directory's place is someone else's: what it reaches is used
  // only when it is private already, and never narrowed through the link.
  const fs::path open_dir = tree() / "open", open_link = tree() / "open-link";
  fs::create_directories(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  fs::create_directory_symlink(open_dir, open_link);
  auto through = ensure_private_dir(open_link);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().text, "directory is not private to this user");
  EXPECT_EQ(jiv::testing::mode_of(open_dir), 0755u);
  const fs::path own = tree() / "own", own_link = tree() / "own-link";
  fs::create_directories(own);
  ::chmod(own.c_str(), 0700);
  fs::create_directory_symlink(own, own_link);
  EXPECT_TRUE(ensure_private_dir(own_link));
  EXPECT_EQ(jiv::testing::mode_of(own), 0700u);
}

TEST(MuxSessionDir, SessionNamesAndSocketLengthsAreChecked) {
  // The name with a NUL is built with an explicit length, as the constructor would otherwise stop
  // at "a" and pass a valid name. The last one ends in the UTF-8 form of U+009B, a control
  // character beyond ASCII, so a check of single bytes below 0x20 would miss it.
  for (std::string bad : {std::string(""), std::string("a/b"), std::string("a\0b", 3), std::string("a\x1b]0;x\x07"),
                          std::string("a\nb"), std::string("a\x7f"), std::string("a\xc2\x9b")}) {
    auto r = socket_path(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("invalid session name: \"", 0), 0u) << r.error();
  }
  EXPECT_EQ(socket_path("a/b").error(), "invalid session name: \"a/b\"");
  // The control character comes back escaped, so printing the error cannot send an escape sequence
  // to the terminal.
  EXPECT_EQ(socket_path("a\x1b[2J").error(), "invalid session name: \"a\\u001b[2J\"");
  EXPECT_TRUE(socket_path("caf\xc3\xa9")) << "letters beyond ASCII are no controls";
  // ".." is harmless as a name because the extension is appended to it: the result is a file
  // called "...sock" inside the mux directory, not a step up.
  ASSERT_TRUE(socket_path(".."));
  EXPECT_EQ(socket_path("..")->filename(), "...sock");
  // What is left for the name once the directory, the slash and ".sock" are counted. With a
  // directory of 20 bytes that is 103 - 26 = 77, so 77 letters pass and 78 are refused.
  const std::size_t room = kMaxSocketPath - (mux_dir() / ".sock").native().size();
  EXPECT_TRUE(socket_path(std::string(room, 'n')));
  EXPECT_EQ(socket_path(std::string(room + 1, 'n')).error(), "socket path too long");
  EXPECT_EQ(session_name_of("/x/dev.sock"), "dev");
  EXPECT_EQ(session_name_of("/x/"), "main");
}

// A process that listens on `sock` and never answers, optionally deaf to SIGTERM.
pid_t hung_holder(jiv::testing::ChildProcesses& kids, const fs::path& sock, bool ignore_term) {
  // The pipe holds the parent back until the child is listening, so no caller can probe the socket
  // too early.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t p = ::fork();
  if (p == 0) {
    // Set before the readiness byte is sent, so a SIGTERM that arrives after this helper returns
    // is already ignored.
    if (ignore_term) ::signal(SIGTERM, SIG_IGN);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    // The child never accepts. The kernel still completes connections into the listen backlog, so
    // a client connects and then waits for a reply that does not come.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // The parent's copy of the write end has to be closed by now: if the child exits before it is
  // ready, the read then sees end of file and the helper returns -1 instead of blocking.
  const bool up = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  kids.adopt(p);
  return up ? p : -1;
}

// Waits until `p` has ended and gives the signal that ended it, 0 for an ordinary exit and -1 when
// the wait fails.
int wait_signal(pid_t p) {
  int st = 0;
  if (::waitpid(p, &st, 0) != p) return -1;
  return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
}

TEST(MuxSessionClaim, HungHolderProvenByStartTimeGetsTermThenKill) {
  jiv::testing::ChildProcesses kids;
  const fs::path sock = tree() / "dev.sock";
  // Deaf to SIGTERM, so only the second step, SIGKILL, can free the socket.
  const pid_t holder = hung_holder(kids, sock, true);
  ASSERT_GT(holder, 0);
  const uint64_t start = *process_proof::process_start_time(static_cast<uint32_t>(holder));
  jiv::testing::write_file(tree() / "dev.pid", std::to_string(holder) + ":" + std::to_string(start));
  EXPECT_EQ(probe_status(sock), ProbeStatus::unresponsive);
  auto bound = bind_or_probe(sock);
  ASSERT_TRUE(bound) << bound.error().text;
  // The result has two layers: no error outside, and inside it the bound descriptor, which the
  // test must close itself.
  ASSERT_TRUE(bound->has_value());
  ::close(**bound);
  EXPECT_EQ(wait_signal(holder), SIGKILL);
  EXPECT_FALSE(fs::exists(tree() / "dev.pid"));
  EXPECT_TRUE(fs::exists(tree() / "dev.start")) << "the marker stays with the server that bound";
}

TEST(MuxSessionClaim, UnprovenHoldersAreNeverSignalled) {
  jiv::testing::ChildProcesses kids;
  const fs::path sock = tree() / "dev.sock";
  // This holder keeps the default action for SIGTERM, so a stray signal would end it and the
  // `waitpid` at the end would notice.
  const pid_t holder = hung_holder(kids, sock, false);
  ASSERT_GT(holder, 0);
  const uint64_t start = *process_proof::process_start_time(static_cast<uint32_t>(holder));
  const std::string pidfile = (tree() / "dev.pid").string();
  struct Case {
    std::string text, error;
  };
  // A bare pid names a live process but cannot prove it is the one that wrote the file; pid 1 and
  // the caller's own pid are refused outright; text that does not parse names nobody.
  const std::vector<Case> refusals = {
      {std::to_string(holder), "cannot verify holder pid " + std::to_string(holder) + " from " + pidfile},
      {"1", "cannot signal holder pid 1 from " + pidfile},
      {std::to_string(::getpid()), "cannot signal holder pid " + std::to_string(::getpid()) + " from " + pidfile},
      {"abc", "cannot take over unresponsive socket: invalid " + pidfile},
  };
  for (const auto& c : refusals) {
    jiv::testing::write_file(pidfile, c.text);
    auto r = reclaim_unresponsive_holder(sock);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.error);
  }
  // A start time of another process: the pid was reused, nothing to signal.
  jiv::testing::write_file(pidfile, std::to_string(holder) + ":" + std::to_string(start - 60'000'000));
  // The recorded start is 60,000,000 microseconds, one minute, before the holder's real one. The
  // pid therefore belongs to a later process, and reclaiming succeeds without touching it.
  EXPECT_TRUE(reclaim_unresponsive_holder(sock));
  int st = 0;
  // With WNOHANG, 0 means the child exists and has not ended.
  EXPECT_EQ(::waitpid(holder, &st, WNOHANG), 0) << "the holder was signalled";
}

TEST(MuxSessionClaim, DeadHolderFilesAreClearedWithoutASignalAndStaleMarkersRetried) {
  const fs::path sock = tree() / "dev.sock";
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);  // the socket file stays with nobody listening
  }
  // A pid file naming a live process of ours (this test) with a bare pid would
  // be refused; on "gone" it is never even read.
  jiv::testing::write_file(tree() / "dev.pid", "1");
  jiv::testing::write_file(tree() / "dev.ver", "109");
  // A marker of a process that has exited.
  pid_t dead = ::fork();
  // The child exits at once and is reaped below. Without that it would stay a zombie, whose pid
  // still exists, and the marker would not be plainly stale.
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  jiv::testing::write_file(tree() / "dev.start", std::to_string(dead));
  EXPECT_EQ(probe_status(sock), ProbeStatus::gone);
  auto bound = bind_or_probe(sock);
  ASSERT_TRUE(bound) << bound.error().text;
  ASSERT_TRUE(bound->has_value());
  EXPECT_FALSE(fs::exists(tree() / "dev.ver"));
  // The dead process's marker has been replaced by one naming this process, and it stays after the
  // bind until `remove_startup_guard` is called.
  EXPECT_EQ(parse_pid_sidecar(jiv::testing::read_file(tree() / "dev.start"))->pid, ::getpid());
  // A second claimer while this one serves without answering probes times out; a
  // live answerer is tested end to end.
  ::close(**bound);
  remove_startup_guard(sock);
  EXPECT_FALSE(fs::exists(tree() / "dev.start"));
}

TEST(MuxSessionClaim, AConnectedDescriptorIsBlockingAndCloseOnExecAndARefusalKeepsItsCode) {
  const fs::path sock = tree() / "c.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sock.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  auto c = connect_unix_timeout(sock, std::chrono::seconds(1));
  ASSERT_TRUE(c) << c.error().text;
  // A caller can use plain blocking reads and writes on the descriptor, and the check below
  // ensures that a program it starts does not inherit the connection.
  EXPECT_EQ(::fcntl(*c, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(*c, F_GETFD) & FD_CLOEXEC, 0);
  ::close(*c);
  ::close(listener);  // the socket file stays with nobody listening
  auto refused = connect_unix_timeout(sock, std::chrono::seconds(1));
  ASSERT_FALSE(refused);
  // The two failures must stay distinct: ECONNREFUSED means the socket file is there with no
  // listener, ENOENT that there is no file.
  EXPECT_EQ(refused.error().code.value(), ECONNREFUSED);
  auto missing = connect_unix_timeout(tree() / "none.sock", std::chrono::seconds(1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code.value(), ENOENT);
}

TEST(MuxSessionClaim, OverlongSocketPathsAreRefusedBeforeAnyConnect) {
  // "/tmp/" takes 5 bytes, so 103 + 1 - 5 = 99 letters make a path of 104, one byte over the
  // limit.
  const fs::path sock = fs::path("/tmp") / std::string(kMaxSocketPath + 1 - 5, 'x');
  ASSERT_EQ(sock.native().size(), kMaxSocketPath + 1);
  auto c = connect_unix_timeout(sock, std::chrono::seconds(1));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "socket path too long");
  auto b = bind_or_probe(sock);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text, "socket path too long");
}

}  // namespace
}  // namespace jiv::mux_session
