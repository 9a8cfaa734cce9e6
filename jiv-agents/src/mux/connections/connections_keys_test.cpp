/*
 * Drives the overlay through on_key with byte strings, as a terminal would, and checks the
 * returned outcome, the changed view and the drawn lines. Most steps start from ready_view, a
 * small listing with one usable and one dangling combo. No verb is run, so a test that wants to go
 * on after one resets busy by hand.
 */
#include "mux/connections/connections_keys.h"

#include <gtest/gtest.h>

namespace jiv::connections_view {
namespace {

using K = KeyOutcome::Kind;
using Argv = std::vector<std::string>;

const KeyEnv kEnv{"/home/op", "https://glm.example/api/anthropic"};

Account account(std::string id, std::string harness, std::string auth, bool active = false) {
  Account a;
  a.id = std::move(id);
  a.harness = std::move(harness);
  a.auth = std::move(auth);
  a.active = active;
  return a;
}

// Row 0 is an active, managed claude account, row 1 an inactive codex one, so the two rows reach
// opposite branches of u, r and s. Combo day names "gone", which is no account and therefore
// dangles; night has only known members.
ConnectionsView ready_view() {
  ConnectionsView v = open_view(1, std::nullopt);
  ComboRow day;
  day.name = "day";
  day.strategy = "fill";
  day.members = {"work", "home", "gone"};
  ComboRow night;
  night.name = "night";
  night.active = true;
  night.members = {"home"};
  apply_read(v, Loaded{{account("work", "claude", "managed", true), account("home", "codex", "oauth")}, {day, night}});
  return v;
}

// Feeds the bytes one by one and returns the outcome of the last one only; those of the earlier
// bytes are lost. Their effects stay in the view.
KeyOutcome keys(ConnectionsView& v, std::string_view bytes) {
  KeyOutcome last;
  for (char c : bytes) last = on_key(v, static_cast<unsigned char>(c), kEnv);
  return last;
}

TEST(ConnectionsKeys, AccountsTab) {
  struct Case {
    const char* name;
    size_t cursor;
    std::string bytes;
    K kind;
    Argv argv;
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {"use an inactive account", 1, "u", K::Run, {"config", "accounts", "use", "home"}, std::nullopt},
      {"use the active one", 0, "u", K::Consumed, {}, "work is already active"},
      {"register a managed account", 0, "r", K::Run, {"config", "accounts", "register", "work", "--harness", "claude"},
       std::nullopt},
      {"register an unmanaged one", 1, "r", K::Consumed, {}, "home is not a managed account"},
      {"remove after Enter", 1, "d\r", K::Run, {"config", "accounts", "remove", "home"}, std::nullopt},
      {"remove refused by another key", 1, "dx", K::Consumed, {}, "cancelled"},
      {"spawn account on a codex account", 1, "s", K::Consumed, {}, "home is not a claude account"},
      {"move past the last row", 1, "j", K::Refused, {}, std::nullopt},
      {"move above the first", 0, "k", K::Refused, {}, std::nullopt},
      {"an unknown key", 0, "x", K::Refused, {}, std::nullopt},
      {"refresh", 0, "R", K::Refresh, {}, std::nullopt},
      {"close", 0, "\x1b", K::Close, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh view for each case, so busy, notices and prompts do not leak from one to the next.
    ConnectionsView v = ready_view();
    v.account_cursor = c.cursor;
    const KeyOutcome o = keys(v, c.bytes);
    EXPECT_EQ(o.kind, c.kind) << c.name;
    EXPECT_EQ(o.argv, c.argv) << c.name;
    EXPECT_EQ(v.notice, c.notice) << c.name;
  }
  // One verb at a time.
  ConnectionsView v = ready_view();
  v.account_cursor = 1;
  // Returning the verb does not mark "home" active, so the second u below is stopped by busy
  // alone.
  EXPECT_EQ(keys(v, "u").kind, K::Run);
  EXPECT_TRUE(v.busy);
  EXPECT_EQ(keys(v, "u").kind, K::Consumed);
  EXPECT_EQ(v.notice, std::optional<std::string>("busy - one action at a time"));
  // The spawn account toggles.
  ConnectionsView s = ready_view();
  // The cursor starts on row 0, the claude account, where s is allowed.
  KeyOutcome set = keys(s, "s");
  EXPECT_EQ(set.kind, K::SetSpawnAccount);
  EXPECT_EQ(set.account, std::optional<std::string>("work"));
  EXPECT_EQ(s.notice, std::optional<std::string>("spawns now bill work"));
  set = keys(s, "s");
  EXPECT_FALSE(set.account);
  EXPECT_EQ(s.notice, std::optional<std::string>("spawns back to default account"));
  // A failed read leaves only Tab, Esc and R.
  ConnectionsView failed = ready_view();
  apply_read(failed, Failed{"accounts list: timed out"});
  EXPECT_EQ(keys(failed, "u").kind, K::Refused);
  EXPECT_EQ(keys(failed, "R").kind, K::Refresh);
}

TEST(ConnectionsKeys, AddAccountLoginsAndTheApiKey) {
  ConnectionsView v = ready_view();
  keys(v, "a");
  ASSERT_TRUE(v.wizard);
  // A leading digit is rejected and the form stays on the id with "9x" still in it.
  keys(v, "9x\r");
  EXPECT_EQ(v.notice, std::optional<std::string>("id must be lowercase letters/digits/-, leading letter"));
  // Ctrl-U empties the rejected text first; without it the id would become "9xiso".
  keys(v, "\x15" "iso\r");
  EXPECT_EQ(v.wizard->step, WizardStep::ChooseKind);
  EXPECT_EQ(keys(v, "\x7f").kind, K::Refused);  // no way back to the id
  // One step from the default shared kind to the isolated one.
  keys(v, " ");
  EXPECT_EQ(v.wizard->kind, AccountKind::ClaudeIsolated);
  keys(v, "\r");
  EXPECT_EQ(v.wizard->config_dir, "~/.claude-iso");
  // The second Enter accepts the suggested directory, which is expanded with the home from kEnv.
  const KeyOutcome login = keys(v, "\r");
  EXPECT_EQ(login.kind, K::RunLoginPane);
  EXPECT_EQ(login.argv, (Argv{"mux", "pane", "run", "env", "CLAUDE_CONFIG_DIR=/home/op/.claude-iso", "claude", "/login"}));
  // The login pane does not count as a running verb, which is why r works below without a reset.
  EXPECT_FALSE(v.busy);
  EXPECT_EQ(v.notice, std::optional<std::string>("login pane opened for iso - press r when done"));
  ASSERT_EQ(v.pending_logins.size(), 1u);
  // "r" on the pending row registers it with its config directory.
  v.account_cursor = 2;
  const KeyOutcome reg = keys(v, "r");
  EXPECT_EQ(reg.kind, K::RunEnv);
  EXPECT_EQ(reg.argv, (Argv{"config", "accounts", "register", "iso", "--harness", "claude"}));
  EXPECT_EQ(reg.env, (std::vector<std::pair<std::string, std::string>>{{"CLAUDE_CONFIG_DIR", "/home/op/.claude-iso"}}));
  // The next listing that holds it drops the pending row.
  apply_read(v, Loaded{{account("iso", "claude", "managed")}, {}});
  EXPECT_TRUE(v.pending_logins.empty());

  // Codex logs in with its own command; the shared claude with none of a directory.
  ConnectionsView c = ready_view();
  // a opens the form, "cx" is the id, Enter accepts it, two spaces go past isolated to codex, and
  // the last Enter finishes.
  EXPECT_EQ(keys(c, "acx\r  \r").argv, (Argv{"mux", "pane", "run", "codex", "login"}));
  ConnectionsView shared = ready_view();
  // Here a opens the form and "sh" is the id; the second Enter takes the default kind, so no
  // environment is set for the login.
  EXPECT_EQ(keys(shared, "ash\r\r").argv, (Argv{"mux", "pane", "run", "claude", "/login"}));

  // The API key is typed masked and goes to the verb's standard input, never its arguments.
  ConnectionsView k = ready_view();
  // Three spaces reach the API key kind, the last of the four.
  keys(k, "aglm\r   \r");
  EXPECT_EQ(k.wizard->step, WizardStep::EnterApiKey);
  keys(k, "\r");
  EXPECT_EQ(k.notice, std::optional<std::string>("api key cannot be empty"));
  keys(k, "sk-secret");
  const auto drawn = render(k);
  bool masked = false;
  for (const auto& line : drawn) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    // "sk-secret" has nine characters, hence nine stars before the caret.
    masked = masked || line.rfind("> api key: *********_", 0) == 0;
  }
  EXPECT_TRUE(masked);
  const KeyOutcome add = keys(k, "\r");
  EXPECT_EQ(add.kind, K::Run);
  EXPECT_EQ(add.argv, (Argv{"config", "accounts", "add", "glm", "--harness", "claude", "--auth", "api_key", "--env",
                            "ANTHROPIC_BASE_URL=https://glm.example/api/anthropic", "--env", "ANTHROPIC_API_KEY"}));
  EXPECT_EQ(add.input, std::optional<std::string>("sk-secret"));
  EXPECT_FALSE(k.wizard);
  EXPECT_TRUE(k.busy);
  // Esc in the form cancels it.
  ConnectionsView e = ready_view();
  // The a opens the form, b is typed into the id, and Esc cancels the form without closing the
  // overlay.
  keys(e, "ab\x1b");
  EXPECT_FALSE(e.wizard);
  EXPECT_EQ(e.notice, std::optional<std::string>("add cancelled"));
}

TEST(ConnectionsKeys, OrderTab) {
  ConnectionsView v = ready_view();
  keys(v, "\t");
  ASSERT_TRUE(v.order_tab);
  EXPECT_EQ(keys(v, "\r").kind, K::Refused);  // nothing edited
  EXPECT_EQ(keys(v, "K").kind, K::Refused);   // above the first member
  // Moves "work" below "home"; the cursor goes with it to index 1.
  keys(v, "J");
  EXPECT_EQ(v.edited_order, (std::optional<std::vector<std::string>>{{"home", "work", "gone"}}));
  EXPECT_EQ(v.member_cursor, 1u);
  const KeyOutcome commit = keys(v, "\r");
  EXPECT_EQ(commit.argv, (Argv{"config", "accounts", "combos", "update", "day", "--providers", "home,work,gone"}));
  EXPECT_FALSE(v.edited_order);
  // Stands in for the verb finishing; otherwise the space below would get the busy notice instead
  // of the dangling one.
  v.busy = false;
  // Using a combo with a dangling member is refused by name.
  keys(v, " ");
  EXPECT_EQ(v.notice, std::optional<std::string>("combo day has a dangling member gone - fix the order first"));
  // Moving to the next combo also puts the member cursor back to 0, from the 1 left by the
  // reorder.
  keys(v, "l");
  EXPECT_EQ(v.combo_cursor, 1u);
  EXPECT_EQ(v.member_cursor, 0u);
  EXPECT_EQ(keys(v, "l").kind, K::Refused);
  EXPECT_EQ(keys(v, " ").argv, (Argv{"config", "accounts", "combos", "use", "night"}));
  v.busy = false;
  EXPECT_EQ(keys(v, "d\r").argv, (Argv{"config", "accounts", "combos", "remove", "night"}));
  v.busy = false;
  // Esc drops an edited order before it closes anything.
  keys(v, "hJ");
  EXPECT_EQ(keys(v, "\x1b").kind, K::Consumed);
  EXPECT_EQ(v.notice, std::optional<std::string>("reorder discarded"));
  // The new-combo form splits its members at commas and blanks.
  keys(v, "n\rall\r");
  EXPECT_EQ(v.notice, std::optional<std::string>("combo name cannot be empty"));
  keys(v, "\x15");
  // Puts a blank form in place, back on the name field, so the next line runs the two steps from
  // the start.
  v.combo_input = ComboInput{};
  keys(v, "all\r\r");
  EXPECT_EQ(v.notice, std::optional<std::string>("members cannot be empty"));
  // The form is still on the members after the rejected Enter. The empty piece between the two
  // commas is dropped.
  const KeyOutcome add = keys(v, "work,,home\r");
  EXPECT_EQ(add.argv, (Argv{"config", "accounts", "combos", "add", "all", "--providers", "work,home"}));
}

// Counts characters by skipping UTF-8 continuation bytes, whose top two bits are 10: "loading…" is
// ten bytes and counts as 8.
size_t chrome_len(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(ConnectionsRender, Blocks) {
  ConnectionsView v = open_view(1, std::nullopt);
  const std::string help =
      "Tab: order  j/k: move  u: use  s: spawn-acct  d: remove  a: add  r: register  R: refresh  Esc: close";
  // The help line is the widest in these views, so the others are padded to it. A longer text
  // would make the subtraction wrap.
  auto padded = [&](std::string s) { return s + std::string(help.size() - chrome_len(s), ' '); };
  EXPECT_EQ(render(v), (std::vector<std::string>{padded("connections   [Accounts] Order "), padded(""),
                                                 padded("loading…"), padded(""), help}));
  apply_read(v, Failed{"accounts list: timed out"});
  EXPECT_EQ(render(v)[2], padded("jiv unreachable: accounts list: timed out"));
  EXPECT_EQ(render(v)[3], padded("actions disabled - press R to retry"));

  // Opened with "ops" as the spawn account, so the row below is expected to carry all three marks.
  ConnectionsView r = open_view(1, "ops");
  Account ops = account("ops", "claude", "managed", true);
  ops.headroom = "ok";
  apply_read(r, Loaded{{ops, account("home", "codex", "oauth")}, {}});
  r.pending_logins.push_back({"newbie", "claude", ""});
  apply_read(r, Identities{{{"ops", "Ann (a@x)"}}});
  r.notice = "spawns now bill ops";
  const auto lines = render(r);
  // Title, blank, heading, two accounts, one pending login, blank, footer and notice make nine.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[2].substr(0, lines[2].find_last_not_of(' ') + 1),
            "    ACCOUNT  CLI     AUTH     HEADROOM  SNAP  IDENTITY");
  // CLI widens to 6 for "claude" and AUTH to 7 for "managed", while ACCOUNT and HEADROOM keep the
  // width of their headings. Trailing padding is cut before comparing.
  EXPECT_EQ(lines[3].substr(0, lines[3].find_last_not_of(' ') + 1),
            ">●$ ops      claude  managed  ok        " "      Ann (a@x)");
  EXPECT_EQ(lines[4].substr(0, lines[4].find_last_not_of(' ') + 1),
            "    home     codex   oauth    unknown         ?");
  EXPECT_EQ(lines[5].substr(0, lines[5].find_last_not_of(' ') + 1),
            "    newbie   claude  …login pending  (r: register)");
  EXPECT_EQ(lines[8].substr(0, lines[8].find_last_not_of(' ') + 1), "! spawns now bill ops");
  r.busy = true;
  EXPECT_EQ(render(r)[7].rfind("running…", 0), 0u);
  r.confirm = PendingConfirm{"remove account home? (Enter=yes, any key=no)", {}};
  // busy is still set, so this shows that the prompt takes precedence over the running mark.
  EXPECT_EQ(render(r)[7].substr(0, 10), "? remove a");
}

}  // namespace
}  // namespace jiv::connections_view
