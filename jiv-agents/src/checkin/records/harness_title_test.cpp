// The harness title of a team: the rename command a harness takes, and the
// rename of the lead's own session through a `mail-inject` child (a script
// standing in for this program, which records what it was given).
#include "checkin/records/harness_title.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

namespace jiv::lead_checkin::testing_rows {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// All cases ask for the title "alpha"; the harness and the current title alone decide whether
// there is a command.
TEST(CheckinHarnessTitle, TheRenameCommandFollowsTheHarnessContract) {
  struct Case {
    std::string harness;
    std::optional<std::string> current;
    std::optional<std::string> command;
  };
  // The third row is already titled as wanted. The last two differ in cause, a listed harness
  // without the verb and a name the contract does not know, but both give nothing.
  const Case cases[] = {
      {"claude", std::nullopt, "/rename alpha"},
      {"claude", "old-name", "/rename alpha"},
      {"claude", "alpha", std::nullopt},
      {"codex", std::nullopt, std::nullopt},
      {"no-such-harness", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(title_rename_command(c.harness, "alpha", c.current), c.command) << c.harness;
}

// The few registry fields these tests vary. The defaults describe a live lead whose session
// matches the caller that most tests set up.
struct Holder {
  std::string name, scope;
  std::string harness = "claude";
  std::string session = "s-lead";
  std::optional<std::string> title;
  state::AgentStatus status = state::AgentStatus::Live;
};

Holder holder(std::string name, std::string scope, std::string harness = "claude", std::string session = "s-lead",
              std::optional<std::string> title = std::nullopt, state::AgentStatus status = state::AgentStatus::Live) {
  return Holder{std::move(name), std::move(scope), std::move(harness), std::move(session), std::move(title), status};
}

// Replaces all agents in the registry, so rows from an earlier call or case do not linger.
void write_holders(const std::vector<Holder>& holders) {
  std::vector<state::RegistryEntry> rows;
  for (const auto& h : holders) {
    state::RegistryEntry r;
    r.name = h.name;
    r.short_id = "id-" + h.name;
    r.cwd = "/w";
    // An empty harness or session is left unset in the row, which is how the refusal cases get a
    // holder without one.
    if (!h.harness.empty()) r.harness = h.harness;
    if (!h.session.empty()) r.harness_session_id = h.session;
    r.harness_title = h.title;
    r.status = h.status;
    r.role_scope = h.scope;
    rows.push_back(std::move(r));
  }
  auto done = state::update_registry(paths::AgentsHome::from_env().registry_json(),
                                     [&](state::Registry& reg) { reg.agents = rows; });
  // ASSERT_TRUE needs a function that returns void; on failure it leaves this helper only.
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

// A stand-in for this program's `mail-inject`: records its arguments and its
// standard input, then does what MAIL_INJECT_DOES says.
fs::path mail_inject_script() {
  const fs::path script = t::tree() / "bin/jiv-agents";
  // The arguments go to `args` one per line and the input to `stdin`, both next to the script, and
  // both are written before the case is chosen. With MAIL_INJECT_DOES unset the script exits 0. In
  // "hang", exec turns the shell itself into the sleep.
  t::write_file(script,
                "#!/bin/sh\n"
                "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                "cat > \"$(dirname \"$0\")/stdin\"\n"
                "case \"$MAIL_INJECT_DOES\" in\n"
                "  fail) exit 1 ;;\n"
                "  complain) printf '  mail-inject: session not found \\n\\n' >&2; exit 4 ;;\n"
                "  hang) exec sleep 600 ;;\n"
                "esac\n"
                "exit 0\n");
  // The script is started as a program, so it needs the execute permission.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(CheckinHarnessTitle, TheLeadSessionIsRenamedThroughMailInject) {
  // Only alpha counts: its scope "b, a" is the "a,b" asked for below in another order, w1 holds a
  // different scope, and "old" holds the same scope but has exited, so it does not make a second
  // holder.
  write_holders({holder("alpha", "b, a"), holder("w1", "c", "claude", "s-w1"), holder("old", "a,b", "claude", "s-old", std::nullopt, state::AgentStatus::Exited)});
  // These variables decide who the caller is; the session id has to equal the one in alpha's row.
  t::EnvScope me({{"JIV_HARNESS_SESSION_ID", "s-lead"}, {"JIV_HARNESS_NAME", "claude"}});
  const auto script = mail_inject_script();
  auto done = rename_harness_title_with("a,b", script, 60);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(t::read_file(script.parent_path() / "args"), "mail-inject\n--session\ns-lead\n--harness\nclaude\n--self-send\n");
  // The command arrives without a line break at its end.
  EXPECT_EQ(t::read_file(script.parent_path() / "stdin"), "/rename alpha");
}

// Covers both ways to have no command: the title is right already, and the harness has no rename
// verb.
TEST(CheckinHarnessTitle, NothingToSendIsSuccessWithoutAChild) {
  t::EnvScope me({{"JIV_HARNESS_SESSION_ID", "s-lead"}, {"JIV_HARNESS_NAME", "claude"}});
  const auto script = mail_inject_script();
  write_holders({holder("alpha", "a", "claude", "s-lead", "alpha")});
  EXPECT_TRUE(rename_harness_title_with("a", script, 60));
  write_holders({holder("alpha", "a", "codex", "s-lead")});
  EXPECT_TRUE(rename_harness_title_with("a", script, 60));
  // The script writes `args` whenever it runs, so a missing file proves that no child was started
  // in either case.
  EXPECT_FALSE(fs::exists(script.parent_path() / "args"));
}

// Each row passes the checks before the one it is meant for, so the error shows which check
// stopped it.
TEST(CheckinHarnessTitle, RefusalsNameTheirCause) {
  const auto script = mail_inject_script();
  struct Case {
    std::vector<Holder> rows;
    std::string caller;
    std::string error;
  };
  // A Failed holder is no live holder. In the third row the caller is one of the two leads, yet
  // the scope is still refused as ambiguous.
  const Case cases[] = {
      {{}, "s-lead", "no live holder for a"},
      {{holder("alpha", "a", "claude", "s-lead", std::nullopt, state::AgentStatus::Failed)}, "s-lead", "no live holder for a"},
      {{holder("alpha", "a"), holder("beta", "a", "claude", "s-beta")}, "s-lead", "multiple live holders for a"},
      {{holder("alpha", "a", "claude", "")}, "s-lead", "alpha has no harness session id"},
      {{holder("alpha", "a", "", "s-lead")}, "s-lead", "alpha has no harness"},
      {{holder("alpha", "a")}, "s-other", "the live team holder is not this session"},
  };
  for (const auto& c : cases) {
    write_holders(c.rows);
    t::EnvScope me({{"JIV_HARNESS_SESSION_ID", c.caller}, {"JIV_HARNESS_NAME", "claude"}});
    auto done = rename_harness_title_with("a", script, 60);
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error(), c.error);
  }
  // Checked once after the loop, since a single child in any of the cases would have left the file
  // behind.
  EXPECT_FALSE(fs::exists(script.parent_path() / "args"));
}

// The checks on the holder all pass here, so each error comes from the child itself.
TEST(CheckinHarnessTitle, AFailingOrHungChildIsTheRenamesFailure) {
  write_holders({holder("alpha", "a")});
  t::EnvScope me({{"JIV_HARNESS_SESSION_ID", "s-lead"}, {"JIV_HARNESS_NAME", "claude"}});
  const auto script = mail_inject_script();
  struct Case {
    const char* does;
    std::string error;
  };
  // "fail" writes nothing to standard error, so its status is named. "complain" exits 4, but its
  // text wins and loses the blanks and line breaks around it.
  const Case cases[] = {
      {"fail", "mail-inject exited 1"},
      {"complain", "mail-inject: session not found"},
      {"hang", "mail-inject timed out after 1 s; its process group was killed"},
  };
  for (const auto& c : cases) {
    t::EnvScope does("MAIL_INJECT_DOES", c.does);
    // A limit of one second keeps the hanging case short; the other two end well before it.
    auto done = rename_harness_title_with("a", script, 1);
    ASSERT_FALSE(done) << c.does;
    EXPECT_EQ(done.error(), c.error);
  }
  // No file has this name, so the child cannot start, which is reported apart from a child that
  // ran and failed.
  auto missing = rename_harness_title_with("a", t::tree() / "bin/no-such-program", 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("mail-inject start failed: ")) << missing.error();
}

}  // namespace
}  // namespace jiv::lead_checkin::testing_rows
