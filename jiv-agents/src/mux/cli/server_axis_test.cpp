/*
 * Checks the control round trip against a scripted fake server on a socket in the test's tree, and
 * the rules that choose a server's name. The round-trip tests give the fake one scripted behaviour
 * (reply, close, silence or garbage), send the PaneLs verb and compare the error kind or text. The
 * test of a full backlog uses a bare listening socket instead, as it needs a peer that never
 * accepts. The naming tests set the two environment variables and share the process-wide record of
 * the legacy name.
 */
#include "mux/cli/server_axis.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "mux/session/claim.h"

namespace jiv::mux_cli {
namespace {

using namespace std::chrono_literals;

std::filesystem::path sock() { return jiv::testing::tree() / "s.sock"; }

// The wire form of a verb without arguments is a bare JSON string, hence the quotes inside the raw
// literal. The result is dereferenced unchecked, so the text must stay decodable.
proto::ControlVerb pane_ls() { return *verb_from_json(R"("PaneLs")"); }

Result<proto::ServerMsg, ControlError> exchange(const fakes::MuxServer& server, const Timeouts& t) {
  return control_roundtrip_with_timeouts(server.socket(), "main", pane_ls(), t);
}

TEST(RoundTrip, SendsOneControlAndReturnsWhateverReplyComes) {
  fakes::MuxServer server(sock(), {fakes::mux_err(7, "nope")});
  auto reply = exchange(server, standard_timeouts());
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->variant, proto::ServerVariant::Err) << "a refusal is a successful round trip";
  const auto got = server.received();
  // Exactly one message may arrive: a second would mean a retry, which could run the verb twice.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].variant, "Control");
  // The build value differs between builds, so the body is matched up to that key and the verb is
  // looked for separately.
  EXPECT_EQ(got[0].body.rfind(R"({"Control":{"proto":109,"build":)", 0), 0u) << got[0].body;
  EXPECT_NE(got[0].body.find(R"("verb":"PaneLs")"), std::string::npos) << got[0].body;
}

TEST(RoundTrip, AClosingServerIsNamedAsPredatingTheControlVerbs) {
  fakes::MuxServer server(sock(), {fakes::mux_close()});
  auto reply = exchange(server, standard_timeouts());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, ControlError::Kind::Failed);
  EXPECT_EQ(reply.error().text,
            "no response from the server; it may predate v4 control verbs (this client speaks proto 109). Restart the "
            "server (jiv mux kill-server) and retry.");
}

TEST(RoundTrip, ASilentServerIsNoReplyOnceTheDeadlinePassesOnTheInjectedClock) {
  fakes::MuxServer server(sock(), {fakes::mux_silent()});
  // Each look at the clock moves it 11 s on: the third poll expiry is past 30 s.
  auto fake_now = std::make_shared<std::chrono::steady_clock::time_point>();
  // The clock lambda holds this by reference, so it must outlive the round trip; the count shows
  // how often the deadline was checked.
  int looks = 0;
  // The 20 ms poll runs in real time while the 30 s deadline is measured on the fake clock, so the
  // test ends quickly.
  Timeouts t{20ms, 30s, [fake_now, &looks] {
               ++looks;
               return *fake_now += 11s;
             }};
  auto reply = control_roundtrip_with_timeouts(server.socket(), "alpha", pane_ls(), t);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, ControlError::Kind::NoReply);
  EXPECT_EQ(reply.error().text,
            "the mux server accepted this command but sent no reply within 30s. Whether it ran is UNKNOWN, not "
            "failed: check with `jiv mux pane ls --session alpha` before retrying.");
  // The first look reads 11 s and starts the wait; the three poll expiries read 22, 33 and 44 s.
  // Only the last, 33 s after the start, is past the 30 s limit.
  EXPECT_EQ(looks, 4) << "the deadline is looked at only when a poll expires";
}

TEST(RoundTrip, AnUnreadableReplyOrNoServerFails) {
  fakes::MuxServer server(sock(), {fakes::mux_reply(R"({"NotAReply":1})")});
  auto bad = exchange(server, standard_timeouts());
  ASSERT_FALSE(bad);
  // Only the prefix is compared, which leaves the decoder's own wording free to change.
  EXPECT_EQ(bad.error().text.rfind("control read failed: malformed message: ", 0), 0u) << bad.error().text;
  auto none = control_roundtrip_with_timeouts(jiv::testing::tree() / "none.sock", "x", pane_ls(), standard_timeouts());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "cannot reach session \"x\": No such file or directory");
}

// A server that has stopped accepting holds its backlog full: the round trip
// gives up on the connect instead of waiting for an accept that never comes.
TEST(RoundTrip, AServerThatNeverAcceptsIsUnreachable) {
  const auto path = sock();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and one byte is held back, so the path stays null-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 still lets the kernel queue a connection or so, which is why the loop below
  // fills it by trying rather than by a fixed count.
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, so that the connect which finds the backlog full fails at once instead of
    // hanging the test.
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(c, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(c);
      break;
    }
    // These stay open until the round trip is over, since they are what keeps the backlog full.
    queued.push_back(c);
  }
  ASSERT_FALSE(queued.empty()) << "the backlog took no connection";
  // Run on its own thread so that this one can time it. The future's destructor waits for that
  // thread, so the call must be able to finish on every path.
  auto done = std::async(std::launch::async, [&] { return control_roundtrip_with_timeouts(path, "full", pane_ls(), standard_timeouts()); });
  // Only a watchdog: a connect that waits for ever is woken by the listener's close.
  if (done.wait_for(120s) != std::future_status::ready) {
    // A non-fatal failure, because returning here would leave the listener open and then block in
    // the future's destructor.
    ADD_FAILURE() << "the connect waited for an accept";
    ::shutdown(listener, SHUT_RDWR);
  }
  auto reply = done.get();
  ::close(listener);
  // The descriptors are closed before the assertions, so a failed one leaks nothing.
  for (int c : queued) ::close(c);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text.rfind("cannot reach session \"full\": connect timed out", 0), 0u) << reply.error().text;
}

TEST(ServerNaming, TheFlagThenTheEnvironmentThenMain) {
  EXPECT_EQ(resolve_session(std::nullopt, std::nullopt), "main");
  // An empty flag must not fall through to "beta": the user did name a server, if badly.
  EXPECT_EQ(resolve_session(std::string(""), std::string("beta")), "") << "an empty flag is kept, to be refused";
  EXPECT_EQ(resolve_session(std::string("a"), std::string("beta")), "a");
  EXPECT_EQ(resolve_session(std::nullopt, std::string("beta")), "beta");
  EXPECT_EQ(resolve_session(std::nullopt, std::string("")), "main");
}

TEST(ServerNaming, JivServerWinsAndAnEmptyOneFallsToTheLegacyVariable) {
  {
    jiv::testing::EnvScope env({{"JIV_SERVER", "beta"}, {"JIV_SESSION", "alpha"}});
    EXPECT_EQ(env_server(), "beta");
  }
  {
    // An empty JIV_SERVER behaves like an unset one. This also records "alpha" as the legacy name
    // for the rest of the process.
    jiv::testing::EnvScope env({{"JIV_SERVER", ""}, {"JIV_SESSION", "alpha"}});
    EXPECT_EQ(env_server(), "alpha");
  }
  jiv::testing::EnvScope env({{"JIV_SERVER", std::nullopt}, {"JIV_SESSION", std::nullopt}});
  EXPECT_EQ(env_server(), std::nullopt);
}

TEST(ServerNaming, TheLegacyVariableWarnsOnceHoweverOftenItIsUsed) {
  // The once flags last as long as the process, so another test may already have used up the
  // recording or the warning.
  if (!jiv::testing::alone_in_this_process()) return;
  jiv::testing::EnvScope env({{"JIV_SERVER", ""}, {"JIV_SESSION", "alpha"}});
  ::testing::internal::CaptureStderr();
  // Called before resolve_session, because this is what records "alpha" as the legacy name.
  const auto named = env_server();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(resolve_session(std::nullopt, named), "alpha");
  EXPECT_EQ(resolve_session(std::nullopt, std::string("beta")), "beta") << "another name is not the legacy one";
  // Three uses of "alpha" and one of "beta" must leave a single copy of the warning.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: JIV_SESSION is deprecated; use JIV_SERVER instead. The alias will be removed in a future "
            "release.\n");
}

}  // namespace
}  // namespace jiv::mux_cli
