/*
 * Checks how a spawn's account is resolved and then handed to the process environment. The fixture
 * writes a config.toml that gives the account "work" a directory, and a fake keychain stands in
 * for the machine's own, so a test decides whether a login is found as an item, found as a file,
 * missing or unreadable. The tests drive resolve() through those cases and compare the whole
 * refusal line and the main receipt fields, so a change of wording in account_seam.cpp has to be
 * made here too. The last test calls apply() directly and reads the variables back.
 */
#include "front/door/account_seam.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::front::door::account_seam {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using claude_vault::KeychainRead;

// A keychain by service name, as the vault's operations read it.
struct Keychain : claude_vault::External {
  // Only has_keychain() reads this flag; keychain() still answers from `items`, so a test of a
  // machine without a keychain must leave `items` empty as well.
  bool present = true;
  bool fails = false;
  std::map<std::string, std::string> items;
  std::vector<claude_vault::LiveClaude> live_claude() override { return {}; }
  bool login(const std::optional<fs::path>&, const std::optional<std::string>&) override { return false; }
  claude_vault::ProfileResult profile(const std::string&) override { return claude_vault::ProfileFailure::unavailable; }
  claude_vault::RefreshResult refresh(const std::string&) override { return claude_vault::RefreshFailure::unavailable; }
  bool has_keychain() const override { return present; }
  KeychainRead keychain(const std::string& service) override {
    // A failure wins over any stored item, so a test can set `fails` without clearing `items`. An
    // unknown service returns a default KeychainRead, which is a different answer from a failed
    // read.
    if (fails) return {KeychainRead::Kind::failure, {}};
    auto it = items.find(service);
    return it == items.end() ? KeychainRead{} : KeychainRead{KeychainRead::Kind::item, it->second};
  }
};

constexpr const char* kBlob = R"({"claudeAiOauth":{"accessToken":"at"}})";

struct Account : ::testing::Test {
  fs::path dir = t::tree() / "acct";
  Keychain ext;
  void SetUp() override {
    // The record is what makes "work" a known account with a directory of its own. The directory
    // is created empty, so a test starts with no login until it adds one.
    t::write_file(t::tree() / "home" / ".jiv" / "config.toml",
                  "[[accounts.records]]\nid = \"work\"\nconfig_dir = \"" + dir.string() + "\"\n");
    fs::create_directories(dir);
  }
  // Returns the refusal line when there is exactly one. A refusal with no line or several also
  // comes back as "(resolved)", so that text in a failed comparison does not prove the account
  // resolved.
  std::string refusal(const std::variant<Resolved, Refused>& r) const {
    const auto* no = std::get_if<Refused>(&r);
    return no && no->lines.size() == 1 ? no->lines[0] : std::string("(resolved)");
  }
};

// The login is wherever Claude Code keeps it: a keychain item of the account's
// directory where the machine has a keychain, the file where it has none.
TEST_F(Account, AKeychainItemOrTheFileIsTheLogin) {
  // The item is filed under the service name derived from the directory, so this passes only if
  // resolve() looks the login up by the same directory.
  ext.items[*claude_vault::scoped_service(dir)] = kBlob;
  auto r = resolve("work", "claude", t::tree(), ext);
  ASSERT_TRUE(std::holds_alternative<Resolved>(r)) << refusal(r);
  EXPECT_EQ(std::get<Resolved>(r).config_dir, dir);

  ext.items.clear();
  ext.present = false;
  t::write_file(dir / ".credentials.json", kBlob);
  // With no harness known, the claude-only check is skipped and the account still resolves.
  EXPECT_TRUE(std::holds_alternative<Resolved>(resolve("work", std::nullopt, t::tree(), ext)));
  // The default login is the harness's own: nothing to resolve.
  auto d = resolve("default", "claude", t::tree(), ext);
  ASSERT_TRUE(std::holds_alternative<Resolved>(d));
  EXPECT_EQ(std::get<Resolved>(d).config_dir, std::nullopt);
}

TEST_F(Account, AMissingLoginNamesWhereItWasLookedFor) {
  const std::string file = (dir / ".credentials.json").string();
  const std::string tail = "); refusing; no worker launched; run: CLAUDE_CONFIG_DIR=" + dir.string() + " claude /login";
  EXPECT_EQ(refusal(resolve("work", "claude", t::tree(), ext)),
            "spawn-gate: account work cannot log in (no keychain item holds its login, and " + file + " is missing" +
                tail);
  // The file now exists but carries no login, which turns the ending of the message from "is
  // missing" into "holds no login".
  t::write_file(dir / ".credentials.json", "{}");
  ext.present = false;
  EXPECT_EQ(refusal(resolve("work", "claude", t::tree(), ext)),
            "spawn-gate: account work cannot log in (this machine has no keychain, and " + file +
                ", where Claude Code keeps the login without one, holds no login" + tail);
  ext.present = true;
  ext.fails = true;
  auto failed = resolve("work", "claude", t::tree(), ext);
  EXPECT_EQ(refusal(failed), "spawn-gate: account work cannot log in (the keychain could not be read" + tail);
  const auto& receipt = *std::get<Refused>(failed).receipt;
  EXPECT_EQ(receipt["reason"], "account_not_logged_in");
  EXPECT_EQ(receipt["config_dir"], dir.string());
  EXPECT_EQ(receipt["remedy"], "CLAUDE_CONFIG_DIR=" + dir.string() + " claude /login");
  EXPECT_EQ(std::get<Refused>(failed).exit_code, 78);
}

TEST_F(Account, ApplyingAnAccountNamesItAndItsDirectory) {
  // The starting directory is a foreign one, so the first apply() has to overwrite a value already
  // set. The second has to remove the variable, or the default login would keep running in the
  // directory of "work".
  t::EnvScope scope(
      {{"CLAUDE_CONFIG_DIR", "/elsewhere"}, {"JIV_LAUNCH_ACCOUNT", std::nullopt}, {"JIV_LAUNCH_ACCOUNT_SOURCE", std::nullopt}});
  apply(Resolved{"work", dir}, "config");
  EXPECT_EQ(env::var("CLAUDE_CONFIG_DIR"), dir.string());
  EXPECT_EQ(env::var("JIV_LAUNCH_ACCOUNT"), "work");
  EXPECT_EQ(env::var("JIV_LAUNCH_ACCOUNT_SOURCE"), "config");
  apply(Resolved{"default", std::nullopt}, "caller");
  EXPECT_EQ(env::var("CLAUDE_CONFIG_DIR"), std::nullopt);
  EXPECT_EQ(env::var("JIV_LAUNCH_ACCOUNT"), "default");
}

}  // namespace
}  // namespace jiv::front::door::account_seam
