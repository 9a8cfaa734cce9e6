/*
 * Tests the probes of a session socket and the session picker, each without a real server or
 * terminal. The probe tests start a scripted fake on a socket in the test tree, let it give one
 * answer, and check the verdict or the counts made from it. The picker tests hand keys straight to
 * `apply` and compare the step, cursor, entry and drawn text. In those, the state carries over
 * from line to line, so the order of the calls matters.
 */
#include "mux/cli/listing.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"

namespace jiv::mux_cli {
namespace {

namespace fs = std::filesystem;
using K = PickKey::Kind;

// The counts are 1 client, 2 squads and 3 panes, all different, so that a swapped pair shows in
// the drawn text.
SessionRow row(std::string name, Probe::Kind kind) {
  return SessionRow{std::move(name), Probe{kind, 1, 2, 3, {}}, 109, std::nullopt, {}};
}

TEST(VersionProbe, EachAnswerBecomesADoctorCheck) {
  const fs::path s = jiv::testing::tree() / "v.sock";
  struct Case {
    fakes::MuxStep step;
    std::string level, detail;
  };
  // Only error code 2 counts as a refusal of the wire and fails the check, with the server's own
  // message as detail. The same kind of reply with code 7 is merely unexpected and gives a
  // warning.
  const std::vector<Case> cases = {
      {fakes::mux_pane_list("[]"), "ok", "live, protocol v109"},
      {fakes::mux_err(2, "protocol 109 refused"), "fail", "protocol 109 refused"},
      {fakes::mux_err(7, "x"), "warn", "alive but unqueryable (unexpected control reply); older server?"},
      {fakes::mux_close(), "warn",
       "alive but unqueryable (no response from the server; it may predate v4 control verbs (this client speaks "
       "proto 109). Restart the server (jiv mux kill-server) and retry.); older server?"},
  };
  for (const auto& c : cases) {
    // A new fake takes over the same path in each round, and the previous one is destroyed at the
    // end of its round.
    fakes::MuxServer server(s, {c.step});
    const auto check = session_check("v", version_probe("v", s));
    EXPECT_EQ(check.name, "session v");
    EXPECT_EQ(check.level, c.level) << c.detail;
    EXPECT_EQ(check.detail, c.detail);
  }
  {
    // A socket file with no listener.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, s.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Bound but never listened on, then closed: the file stays behind and a connect is refused,
    // which is how a dead server looks. The bind needs the path to be free, so it relies on the
    // last fake having left no file there.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  const auto stale = session_check("v", version_probe("v", s));
  EXPECT_EQ(stale.level, "warn");
  EXPECT_EQ(stale.detail, "stale socket (dead server)");
  EXPECT_EQ(stale.fix, "jiv mux kill-server v");
}

TEST(SessionListing, AProbeTakesTheInfoAnswerInAnyFormTheWireReads) {
  const fs::path s = jiv::testing::tree() / "p.sock";
  // The outer closing brace is left off. The cases add it for a whole message, or send the text as
  // it is for a malformed one.
  const std::string info = R"({"Info":{"session":"p","clients":1,"squads":2,"panes":3})";
  struct Case {
    fakes::MuxStep step;
    Probe::Kind kind;
    uint32_t clients, squads, panes;
  };
  // Key order, spacing and unknown keys must not matter. 4294967295 is the largest count a
  // uint32_t holds; one more makes the whole answer unreadable, so the row is unqueryable and does
  // not show a wrapped 0.
  const std::vector<Case> cases = {
      {fakes::mux_info("p", 7, 8, 9), Probe::Kind::Live, 7, 8, 9},
      // Another message first is passed over.
      {fakes::MuxStep{fakes::MuxStep::Kind::reply, {R"({"Notice":{"text":"hi"}})", info + "}"}}, Probe::Kind::Live, 1,
       2, 3},
      {fakes::mux_reply(R"({"Info": {"panes":3,"squads":2,"clients":1,"session":"p"}})"), Probe::Kind::Live, 1, 2, 3},
      {fakes::mux_reply(R"({"Info":{"session":"p","clients":1,"squads":2,"panes":3,"more":[]}})"), Probe::Kind::Live,
       1, 2, 3},
      {fakes::mux_reply(R"({"Info":{"session":"p","clients":4294967295,"squads":0,"panes":0}})"), Probe::Kind::Live,
       4294967295u, 0, 0},
      {fakes::mux_reply(R"({"Info":{"session":"p","clients":4294967296,"squads":0,"panes":0}})"),
       Probe::Kind::Unqueryable, 0, 0, 0},
      {fakes::mux_reply(info), Probe::Kind::Unqueryable, 0, 0, 0},
      {fakes::mux_close(), Probe::Kind::Unqueryable, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.bodies.empty() ? std::string("closed unanswered") : c.step.bodies.back());
    fakes::MuxServer server(s, {c.step});
    const Probe p = probe(s);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.clients, c.clients);
    EXPECT_EQ(p.squads, c.squads);
    EXPECT_EQ(p.panes, c.panes);
    // Makes sure that a message has been recorded before `received()[0]` is indexed.
    ASSERT_TRUE(server.wait_received(1));
    EXPECT_EQ(server.received()[0].variant, "Query");
  }
}

TEST(SessionPicker, KeysMoveChooseAndTypeANewName) {
  // The stale row sits between two live ones, so the cursor must be able to rest on it although
  // Enter there is refused.
  SessionPicker p{{row("a", Probe::Kind::Live), row("b", Probe::Kind::Stale), row("c", Probe::Kind::Live)}, 0, {}};
  std::string choice;
  using Step = SessionPicker::Step;
  EXPECT_EQ(p.apply({K::Up, 0}, choice), Step::stay);
  EXPECT_EQ(p.cursor, 0u) << "stops at the first row";
  EXPECT_EQ(p.apply({K::Char, 'j'}, choice), Step::stay);
  EXPECT_EQ(p.apply({K::Enter, 0}, choice), Step::bell) << "a stale row is not attached to";
  EXPECT_EQ(p.apply({K::Down, 0}, choice), Step::stay);
  EXPECT_EQ(p.apply({K::Down, 0}, choice), Step::stay);
  EXPECT_EQ(p.cursor, 2u) << "stops at the last row";
  EXPECT_EQ(p.apply({K::Char, 'x'}, choice), Step::bell);
  EXPECT_EQ(p.apply({K::Char, 'n'}, choice), Step::stay);
  // Once an entry is open, characters are text and no longer commands, so none of them rings the
  // bell.
  for (char c : std::string("a/b")) EXPECT_EQ(p.apply({K::Char, c}, choice), Step::stay);
  EXPECT_EQ(p.apply({K::Enter, 0}, choice), Step::bell) << "a name with a slash is no session";
  EXPECT_EQ(p.entry, "a/b") << "and the entry stays";
  EXPECT_EQ(p.apply({K::Up, 0}, choice), Step::bell);
  // Two backspaces turn "a/b" into "a", and the "z" makes it "az", which is accepted.
  for (int i = 0; i < 2; ++i) p.apply({K::Backspace, 0}, choice);
  p.apply({K::Char, 'z'}, choice);
  EXPECT_EQ(p.apply({K::Enter, 0}, choice), Step::chosen);
  EXPECT_EQ(choice, "az");
  SessionPicker q{{row("a", Probe::Kind::Live)}, 0, {}};
  // Cancelling leaves the picker's state alone, which is why the same object can take two cancels
  // and then still choose its row.
  EXPECT_EQ(q.apply({K::Escape, 0}, choice), Step::cancel);
  EXPECT_EQ(q.apply({K::Char, 'q'}, choice), Step::cancel);
  EXPECT_EQ(q.apply({K::Enter, 0}, choice), Step::chosen);
  EXPECT_EQ(choice, "a");
}

TEST(SessionPicker, TheDrawingMarksTheCursorAndDimsWhatCannotBeAttached) {
  // The cursor is on the stale row, so one frame shows all the styles but one: plain, dim, and
  // reversed together with dim. The reversed live row is checked after the cursor moves to 0.
  SessionPicker p{{row("a", Probe::Kind::Live), row("b", Probe::Kind::Stale), row("w", Probe::Kind::Wedged)}, 1, {}};
  EXPECT_EQ(p.draw(),
            "jiv sessions - \u2191\u2193/jk move, enter attach, n new, q quit\r\n"
            "  a  (1 clients, 2 workspaces, 3 panes)\r\n"
            "> \x1b[7;2mb  (stale)\x1b[0m\r\n"
            "  \x1b[2mw  (wedged)\x1b[0m\r\n");
  p.cursor = 0;
  p.entry = "n1";
  const std::string drawn = p.draw();
  EXPECT_NE(drawn.find("\r\n> \x1b[7ma  (1 clients, 2 workspaces, 3 panes)\x1b[0m\r\n"), std::string::npos) << drawn;
  EXPECT_TRUE(drawn.ends_with("new session name: n1\r\n"));
}

}  // namespace
}  // namespace jiv::mux_cli
