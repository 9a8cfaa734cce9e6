// The reseat verb as a script meets it through the built `jiv`: its command
// line, the registry's answers for an agent name, an unreachable server, and a
// real server's refusal leaving the registry as it was.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/cli/testing/cli_run.h"

namespace jiv::mux_cli {
namespace {

using testing::jiv_run;

// The reseat verb's error text starts with this prefix, both for command-line refusals and for the
// failure messages after the registry is read.
const std::string kP = "jiv mux thread reseat: ";
const std::string kUsage =
    "usage: jiv mux thread reseat <agent-name | pane-id> [--portal N] [--server S]\n"
    "  move a live pane-hosted worker into a portal seat, keeping its PTY.\n"
    "  trade: the row stops being a workspace member, so restore never rebuilds it,\n"
    "  and `jiv agents rm` removes the row without killing the pane child.\n";

// Puts the caller's words after the three fixed ones, so a case lists only what a user types after
// `reseat`.
jiv::testing::ProcResult reseat(std::vector<std::string> words) {
  std::vector<std::string> args{"mux", "thread", "reseat"};
  args.insert(args.end(), words.begin(), words.end());
  return jiv_run(args);
}

TEST(ThreadReseatVerb, TheCommandLineIsCheckedBeforeAnythingIsRead) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  };
  // One message covers a number out of range, an empty value and a bare plus sign; a flag with no
  // word after it has a message of its own.
  const std::string index = kP + "--portal takes an index 0-255\n";
  // The words are read from left to right: `--frob -h` fails on the unknown flag before the help
  // flag is reached, while `w -h` prints the usage to stdout and exits 0.
  const Case cases[] = {
      {{"w", "--portal", "256"}, 2, "", index},
      {{"w", "--portal", "-1"}, 2, "", index},
      {{"w", "--portal="}, 2, "", index},
      {{"w", "--portal", "+"}, 2, "", index},
      {{"w", "--portal"}, 2, "", kP + "--portal needs a value\n"},
      {{"w", "-h"}, 0, kUsage, ""},
      {{"w", "--frob", "-h"}, 2, "", kP + "unknown flag: --frob\n"},
      {{"w", "--portalX"}, 2, "", kP + "unknown flag: --portalX\n"},
      {{"a", "b"}, 2, "", kP + "takes exactly one agent name or pane id\n" + kUsage},
      {{"w", "--server", "dev"}, 2, "",
       kP + "--server names the server for a pane id; an agent name already carries its server\n"},
  };
  for (const Case& c : cases) {
    const auto r = reseat(c.words);
    EXPECT_EQ(r.exit_code, c.code) << c.words.back();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ThreadReseatVerb, AnAgentNameIsAnsweredByTheRegistryAndAPaneIdByItsServer) {
  // "bare" is a row without a mux reference; "w" points at a session called "nobody" that has no
  // server.
  jiv::testing::write_file(testing::agents_home() / "registry.json",
                           R"({"agents":[{"name":"bare"},{"name":"w","mux":{"session":"nobody","pane_id":3}}]})");
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err_start;
  };
  const Case cases[] = {
      {{"ghost"}, 16, kP + "unknown row: no registry row answers \"ghost\"\n"},
      {{"bare"}, 16, kP + "not_pane_hosted: \"bare\" carries no mux ref; only a pane-hosted row can re-seat\n"},
      // The row's own server is asked; nobody runs it.
      {{"w", "--portal", "+7"}, 24, kP + "mux_unreachable: "},
      // "+12" is pane 12 of the named server; a number past 64 bits is an agent name.
      {{"+12", "--server", "nobody"}, 24, kP + "mux_unreachable: "},
      {{"1234567890123456789012345"}, 16, kP + "unknown row: no registry row answers \"1234567890123456789012345\"\n"},
  };
  for (const Case& c : cases) {
    const auto r = reseat(c.words);
    EXPECT_EQ(r.exit_code, c.code) << c.words.front();
    // Only the start is compared, because the text after "mux_unreachable: " is the reason the
    // connection failed.
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(ThreadReseatVerb, AServersRefusalLeavesTheRegistryUntouched) {
  // Declared before the server is started, so its destructor also runs when the ASSERT below
  // leaves the test early.
  testing::StartedServer cleanup;
  auto run = jiv_run({"mux", "pane", "run", "--", "sh", "-c", "sleep 120"}, testing::server_env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The row names pane 999, which the running server does not have, so the verb gets past the
  // registry lookup and is refused by the server.
  const std::string rows = R"({"agents":[{"name":"w","mux":{"session":"main","pane_id":999}}]})";
  jiv::testing::write_file(testing::agents_home() / "registry.json", rows);
  const auto r = reseat({"w"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kP + "server_refused: no such pane: 999\n");
  // The bytes are compared, not the parsed rows: the legacy path rewrites the file as pretty JSON
  // even when no row matches, so this also catches a rewrite that changed nothing.
  EXPECT_EQ(jiv::testing::read_file(testing::agents_home() / "registry.json"), rows);
}

}  // namespace
}  // namespace jiv::mux_cli
