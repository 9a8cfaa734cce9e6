#include "mux/launcher/bang.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "journal/event_store/journal_text.h"
#include "mux/launcher/keys.h"

namespace jiv::client::agent_launcher::bang {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;

TEST(ShellRows, ArgvRunsTheLineAsTheOperatorShellsOneArgument) {
  const auto argv = shell_argv("/bin/zsh", "echo \"a;b\" $HOME; false");
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[0], "/bin/sh");
  EXPECT_EQ(argv[1], "-c");
  EXPECT_EQ(argv[2], R"("$0" -lc "$1"; s=$?; printf '\n[exit %s]\n' "$s"; exec "$0" -l)");
  EXPECT_EQ(argv[2].size(), 62u);
  EXPECT_EQ(argv[3], "/bin/zsh");
  EXPECT_EQ(argv[4], "echo \"a;b\" $HOME; false");

  struct Case {
    std::optional<std::string> shell;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"/bin/bash", "/bin/bash"}, {"  ", "/bin/sh"}, {std::nullopt, "/bin/sh"}}) {
    t::EnvScope env("SHELL", c.shell);
    EXPECT_EQ(user_shell(), c.want) << c.shell.value_or("(unset)");
  }
}

// The script really runs: quotes, "$" and ";" reach the shell as one line, the
// exit status is printed, and the pane is left with a login shell of the same program.
TEST(ShellRows, TheScriptRunsTheLineThenStaysInTheShell) {
  const fs::path home = t::tree() / "home";
  fs::create_directories(home);
  auto argv = shell_argv("/bin/sh", "printf '%s|' \"a;b\" \"$HOME\"; exit 3");
  // The interactive shell at the end reads this line and leaves.
  const auto r = t::run(argv, {.env = {{"HOME", home.string()}, {"ENV", std::nullopt}},
                                  .input = "echo after-$((1+1))\n",
                                  .stdin_file = std::nullopt,
                                  .cwd = std::nullopt});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("a;b|" + home.string() + "|\n[exit 3]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("after-2"), std::string::npos) << r.out;
}

std::vector<json_text::Json> journal_rows(const fs::path& p) {
  std::vector<json_text::Json> out;
  const std::string text = event_store::journal_text(p, {"composer_shell_ran", "composer_shell_refused"});
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty()) out.push_back(json_text::Json::parse(line));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// An open composer in shell mode on /p with a scripted server behind its socket.
struct ShellFixture {
  LauncherApp app;
  static inline int made = 0;
  fs::path socket = t::tree() / ("bang" + std::to_string(made) + ".sock");
  fs::path journal = t::tree() / ("agents" + std::to_string(made++)) / "events.jsonl";
  std::vector<uint64_t> redrawn;
  ShellIo io;
  explicit ShellFixture(std::string prompt, std::vector<std::string> projects = {"/p"}) {
    app.open.emplace();
    app.open->shell_mode = true;
    app.open->draft.text.prompt = std::move(prompt);
    app.open->draft.projects = std::move(projects);
    io.session = "work";
    io.socket = socket;
    io.journal = journal;
    io.redraw = [this](uint64_t pane) -> Result<void, std::string> {
      redrawn.push_back(pane);
      return {};
    };
  }
};

// Enter through the composer's own key handler.
bool keys_enter(ShellFixture& f) {
  KeysIo io;
  io.shell = f.io;
  return launcher_keys(f.app, "\r", io).has_value();
}

TEST(ShellRows, OutcomesOfARun) {
  using Kind = Phase::Kind;
  struct Case {
    const char* name;
    std::optional<fakes::MuxStep> reply;  ///< none: no server listens
    Kind phase;
    std::string text;     ///< the phase text, or a part of it
    std::string type;     ///< the journal row's type
    std::string outcome;  ///< of a refused row
  };
  const Case cases[] = {
      {"spawned", fakes::mux_reply(R"({"PaneSpawned":{"pane_id":17}})"), Kind::Editing, "", "composer_shell_ran", ""},
      {"server refusal", fakes::mux_err(4, "no such directory"), Kind::Refused, "no such directory",
       "composer_shell_refused", "refused"},
      {"unexpected reply", fakes::mux_ok(), Kind::Refused, "the pane never started: unexpected server reply",
       "composer_shell_refused", "refused"},
      {"no server", std::nullopt, Kind::Refused, "cannot reach session", "composer_shell_refused", "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellFixture f("  ls -la  ");
    f.app.open->next_request_id = 7;
    std::optional<fakes::MuxServer> server;
    if (c.reply) server.emplace(f.socket, std::vector<fakes::MuxStep>{*c.reply});
    ASSERT_TRUE(keys_enter(f));
    const auto rows = journal_rows(f.journal);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["type"], c.type);
    EXPECT_EQ(rows[0]["source"], "cli");
    EXPECT_EQ(rows[0]["data"]["mux_session"], "work");
    EXPECT_EQ(rows[0]["data"]["cwd"], "/p");
    EXPECT_EQ(rows[0]["data"]["line"], "ls -la");
    if (server) {
      const auto got = server->received();
      ASSERT_EQ(got.size(), 1u);
      const auto body = json_text::Json::parse(got[0].body);
      EXPECT_NE(got[0].body.find(R"("PaneRun")"), std::string::npos) << got[0].body;
      EXPECT_NE(got[0].body.find(R"("cwd":"/p")"), std::string::npos) << got[0].body;
      EXPECT_NE(got[0].body.find(R"("ls -la"])"), std::string::npos) << got[0].body;  // the last argument
    }
    if (c.phase == Kind::Editing) {
      EXPECT_EQ(rows[0]["data"]["pane"], 17);
      EXPECT_FALSE(f.app.open);  // closed; the draft waits in the stash with an empty prompt
      ASSERT_TRUE(f.app.stash);
      EXPECT_EQ(f.app.stash->draft.prompt(), "");
      EXPECT_FALSE(f.app.stash->shell_mode);
      EXPECT_EQ(f.redrawn, std::vector<uint64_t>{17});
      continue;
    }
    EXPECT_EQ(rows[0]["data"]["outcome"], c.outcome);
    ASSERT_TRUE(f.app.open);
    EXPECT_EQ(f.app.open->phase.kind, c.phase);
    EXPECT_NE(f.app.open->phase.text.find(c.text), std::string::npos) << f.app.open->phase.text;
    EXPECT_EQ(f.app.open->phase.request_id, 7u);
    // Nothing changed that the operator must type again.
    EXPECT_EQ(f.app.open->draft.prompt(), "  ls -la  ");
    EXPECT_TRUE(f.app.open->shell_mode);
    EXPECT_TRUE(f.redrawn.empty());
  }
}

TEST(ShellRows, RefusedBeforeAnythingIsSent) {
  {
    // Only spaces: nothing happens at all.
    ShellFixture f("   ");
    fakes::MuxServer server(f.socket);
    ASSERT_TRUE(keys_enter(f));
    EXPECT_TRUE(journal_rows(f.journal).empty());
    EXPECT_EQ(f.app.open->phase, Phase{});
    EXPECT_EQ(server.received().size(), 0u);
  }
  {
    // No project: refused here, journaled with an empty directory.
    ShellFixture f("make", {});
    fakes::MuxServer server(f.socket);
    ASSERT_TRUE(keys_enter(f));
    const auto rows = journal_rows(f.journal);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["data"]["cwd"], "");
    EXPECT_EQ(rows[0]["data"]["reason"], "no project chosen; pick one on the Project chip");
    EXPECT_EQ(f.app.open->phase.kind, Phase::Kind::Refused);
    EXPECT_EQ(server.received().size(), 0u);
  }
}

// A server that takes the verb and says nothing: the outcome is unknown, and
// the row says so. The deadline is measured on a clock the test steps.
TEST(ShellRows, ASilentServerIsUnanswered) {
  ShellFixture f(std::string(600, 'x'));
  fakes::MuxServer server(f.socket, {fakes::mux_silent()});
  auto ticks = std::make_shared<std::atomic<int>>(0);
  f.io.roundtrip = [ticks](const fs::path& socket, std::string_view session, const proto::ControlVerb& verb) {
    mux_session::Timeouts limits{10ms, kReplyLimit, [ticks] {
                                   return std::chrono::steady_clock::time_point{} + std::chrono::seconds(3 * (*ticks)++);
                                 }};
    return mux_session::control_roundtrip_with_timeouts(socket, session, verb, limits);
  };
  ASSERT_TRUE(keys_enter(f));
  const auto rows = journal_rows(f.journal);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["data"]["outcome"], "unanswered");
  EXPECT_EQ(rows[0]["data"]["line"].get<std::string>(), std::string(512, 'x'));  // cut in the row only
  EXPECT_NE(server.received()[0].body.find(std::string(600, 'x')), std::string::npos);
  EXPECT_EQ(f.app.open->phase.kind, Phase::Kind::Unknown);
  EXPECT_NE(f.app.open->phase.text.find("UNKNOWN"), std::string::npos) << f.app.open->phase.text;
}

}  // namespace
}  // namespace jiv::client::agent_launcher::bang
