// The vault through its real outside operations: real `curl` against a loopback
// stand-in of the vendor's OAuth service, the `security` stand-in as the keychain,
// and a stand-in `claude` whose login stores its credential the way Claude Code
// does on macOS.
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/json_text/json_text.h"
#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "drivers/claude/claude_vault.h"
#include "fakes/vendor_oauth.h"

namespace jiv::claude_vault {
namespace {

namespace t = jiv::testing;
using Json = json_text::Json;

constexpr const char* kClient = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";
const fakes::VendorAccount kAlice{"acct-a", "org-1", "alice@example.com"};

std::string blob(const std::string& access, const std::string& refresh, std::optional<std::int64_t> expires) {
  Json o = {{"accessToken", access}, {"refreshToken", refresh}};
  if (expires) o["expiresAt"] = *expires;
  return json_text::compact_dumps(Json{{"claudeAiOauth", o}}, false);
}

std::string alice_meta(const std::string& id) {
  return Json{
      {"harness", "claude"},
      {"account_id", id},
      {"principal", {{"account_uuid", "acct-a"}, {"organization_uuid", "org-1"}, {"email", "alice@example.com"}}}}
      .dump();
}

// The real operations, except that the machine's own `claude` processes (this
// machine runs some) never count as owners of a test's directories.
struct QuietMachine : SystemExternal {
  using SystemExternal::SystemExternal;
  std::vector<LiveClaude> live_claude() override { return {}; }
};

struct World {
  fakes::VendorOAuthServer vendor{kClient};
  fs::path bin = t::tree() / "bin";
  fs::path fixtures = t::tree() / "fixtures";
  fs::path fake = t::tree() / "fake";
  fs::path store = t::tree() / "store";
  fs::path slot = t::tree() / "slot";
  t::EnvScope env;
  Endpoints endpoints{vendor.base_url() + "/api/oauth/profile", vendor.base_url() + "/v1/oauth/token", kClient};

  World()
      : env({{"PATH",
              (t::tree() / "bin").string() + ":" + t::fake_bin("security").parent_path().string() + ":/usr/bin:/bin"},
             {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
             {"USER", "tester"},
             {"HOME", t::tree().string()},
             {"CLAUDE_CONFIG_DIR", (t::tree() / "slot").string()}}) {
    // curl as installed, with every command line it is given kept aside.
    t::write_file(bin / "curl", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + (fixtures / "curl-argv").string() +
                                    "\nexec /usr/bin/curl \"$@\"\n");
    // Claude's login stores the new credential in the keychain item of its configuration directory.
    t::write_file(bin / "claude",
                  "#!/bin/sh\n"
                  "printf '%s|%s\\n' \"$*\" \"${CLAUDE_CONFIG_DIR-unset}\" >> " +
                      (fixtures / "logins").string() +
                      "\n"
                      "[ \"$1 $2 $3\" = \"auth login --claudeai\" ] || exit 9\n"
                      "if [ -n \"${CLAUDE_CONFIG_DIR+x}\" ]; then\n"
                      "  svc=\"Claude Code-credentials-$(printf %s \"$CLAUDE_CONFIG_DIR\" | sha256sum | cut -c1-8)\"\n"
                      "else svc='Claude Code-credentials'; fi\n"
                      "exec security add-generic-password -U -s \"$svc\" -a \"$USER\" -w \"$(cat " +
                      (fixtures / "next-login").string() + ")\"\n");
    fs::permissions(bin / "curl", fs::perms::owner_all);
    fs::permissions(bin / "claude", fs::perms::owner_all);
    fs::create_directories(store);
    fs::permissions(store, fs::perms::owner_all);
    fs::create_directories(slot);
    fs::create_directories(fake);
    fs::create_directories(fixtures);
  }
  void keychain_item(const std::string& service, const std::string& text) {
    t::write_file(fake / "keychain" / "tester" / service, text);
  }
  int verb(External& ext, std::vector<std::string> words, std::string& out, std::string& err) {
    words.push_back("--store");
    words.push_back(store.string());
    std::ostringstream o, e;
    const int code = run_with(ext, words, o, e);
    out += o.str();
    err += e.str();
    return code;
  }
};

TEST(VaultSystem, RefreshGoesToTheTokenEndpointOnCurlsStandardInput) {
  World w;
  const std::string refresh = "rt/with+odd\"chars";
  w.vendor.add_login("at-old", refresh, kAlice);
  w.vendor.set_scope("user:inference user:profile");
  t::write_file(w.store / "a1" / "meta.json", alice_meta("a1"));
  t::write_file(w.store / "a1" / "blob", blob("at-old", refresh, 1));
  QuietMachine ext(w.endpoints, true);
  std::string out, err;
  EXPECT_EQ(w.verb(ext, {"refresh", "--id", "a1"}, out, err), 0);
  EXPECT_EQ(out, "provider-cap vault refresh: refreshed\n");
  const auto reqs = w.vendor.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/oauth/token");
  EXPECT_EQ(reqs[0].body,
            std::string("grant_type=refresh_token&refresh_token=rt%2Fwith%2Bodd%22chars&client_id=") + kClient);
  auto stored = oauth(t::read_file(w.store / "a1" / "blob"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, w.vendor.last_issued_access_token());
  EXPECT_EQ(stored->refresh_token, "issued-refresh-1");
  EXPECT_GT(*stored->expires_at_ms, now_ms() + 3500 * 1000);
  EXPECT_EQ(Json::parse(t::read_file(w.store / "a1" / "blob"))["claudeAiOauth"]["scopes"],
            Json::parse(R"(["user:inference","user:profile"])"));
  EXPECT_EQ(t::mode_of(w.store / "a1" / "blob"), 0600u);
  // Now fresh: the endpoint is not asked again.
  out.clear();
  EXPECT_EQ(w.verb(ext, {"refresh", "--id", "a1"}, out, err), 0);
  EXPECT_EQ(out, "provider-cap vault refresh: fresh\n");
  EXPECT_EQ(w.vendor.requests().size(), 1u);
  // The spent refresh token is refused as a dead login.
  t::write_file(w.store / "a2" / "meta.json", alice_meta("a2"));
  t::write_file(w.store / "a2" / "blob", blob("at-old", refresh, std::nullopt));
  out.clear();
  EXPECT_EQ(w.verb(ext, {"refresh", "--id", "a2", "--json"}, out, err), 3);
  EXPECT_EQ(out, R"({"action":"refresh","verdict":"dead","record":"a2"})"
                 "\n");
  EXPECT_EQ(t::read_file(w.store / "a2" / "blob"), blob("at-old", refresh, std::nullopt));
  const std::string argv = t::read_file(w.fixtures / "curl-argv");
  EXPECT_EQ(argv.find("rt"), std::string::npos) << argv;
  EXPECT_NE(argv.find("-K\n-\n"), std::string::npos) << argv;
}

TEST(VaultSystem, SyncProvesTheKeychainLoginThroughTheProfileEndpoint) {
  World w;
  w.vendor.add_login("at-live", "rt-live", kAlice);
  const std::string live = blob("at-live", "rt-live", 5000);
  w.keychain_item(*scoped_service(w.slot), live);
  t::write_file(w.store / "a1" / "meta.json", alice_meta("a1"));
  t::write_file(w.store / "a1" / "blob", blob("at-0", "rt-0", 1000));
  QuietMachine ext(w.endpoints, true);
  std::string out, err;
  EXPECT_EQ(w.verb(ext, {"sync"}, out, err), 0);
  EXPECT_EQ(out, "provider-cap vault sync: written\n");
  EXPECT_EQ(t::read_file(w.store / "a1" / "blob"), live);
  const auto reqs = w.vendor.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/oauth/profile");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer at-live");
  EXPECT_EQ(reqs[0].headers.at("anthropic-beta"), "oauth-2025-04-20");
  const std::string calls = t::read_file(w.fake / "calls.jsonl");
  EXPECT_NE(calls.find(R"(["security","find-generic-password","-s",")" + *scoped_service(w.slot) +
                       R"(","-a","tester","-w"])"),
            std::string::npos)
      << calls;
  // A keychain that cannot be read fails the sync as a whole.
  t::EnvScope broken("FAKE_SECURITY_EXIT", "51");
  out.clear();
  EXPECT_EQ(w.verb(ext, {"sync"}, out, err), 4);
  EXPECT_EQ(out, "provider-cap vault sync: keychain-unavailable\n");
}

TEST(VaultSystem, WithoutAKeychainOnlyTheCredentialsFileIsRead) {
  World w;
  w.vendor.add_login("at-file", "rt-file", kAlice);
  w.keychain_item(kUnscopedService, blob("at-key", "rt-key", 9));
  EXPECT_EQ(SystemExternal(w.endpoints, false).keychain(kUnscopedService).kind, KeychainRead::Kind::absent);
  t::write_file(w.slot / ".credentials.json", blob("at-file", "rt-file", 5000));
  t::write_file(w.store / "a1" / "meta.json", alice_meta("a1"));
  t::write_file(w.store / "a1" / "blob", blob("at-0", "rt-0", 1000));
  QuietMachine ext(w.endpoints, false);
  std::string out, err;
  EXPECT_EQ(w.verb(ext, {"sync"}, out, err), 0);
  EXPECT_EQ(oauth(t::read_file(w.store / "a1" / "blob"))->access_token, "at-file");
  EXPECT_EQ(t::read_file(w.fake / "calls.jsonl"), "");
}

TEST(VaultSystem, UnconfiguredEndpointsAreUnavailableAndAskNobody) {
  World w;
  w.vendor.add_login("at-live", "rt-live", kAlice);
  t::write_file(w.slot / ".credentials.json", blob("at-live", "rt-live", 5000));
  t::write_file(w.store / "a1" / "meta.json", alice_meta("a1"));
  t::write_file(w.store / "a1" / "blob", blob("at-old", "rt-live", 1));
  QuietMachine none(Endpoints{}, false);
  std::string out, err;
  EXPECT_EQ(w.verb(none, {"sync"}, out, err), 4);
  EXPECT_EQ(w.verb(none, {"refresh", "--id", "a1"}, out, err), 1);
  EXPECT_EQ(out, "provider-cap vault sync: profile-unavailable\nprovider-cap vault refresh: unavailable\n");
  Endpoints no_client = w.endpoints;
  no_client.client_id.reset();
  EXPECT_EQ(std::get<RefreshFailure>(QuietMachine(no_client, false).refresh("rt-live")), RefreshFailure::unavailable);
  EXPECT_TRUE(w.vendor.requests().empty());
  EXPECT_EQ(t::read_file(w.fixtures / "curl-argv"), "");
}

TEST(VaultSystem, EndpointsComeFromTheEnvironmentOrTheGlobalConfiguration) {
  t::EnvScope env({{"JIV_AGENT_SELF", std::nullopt},
                   {"JIV_GLOBAL_SETTINGS_PATH", (t::tree() / "cfg" / "settings.json").string()},
                   {"JIV_CLAUDE_OAUTH_PROFILE_URL", std::nullopt},
                   {"JIV_CLAUDE_OAUTH_TOKEN_URL", std::nullopt},
                   {"JIV_CLAUDE_OAUTH_CLIENT_ID", std::nullopt}});
  Endpoints none = endpoints_from_settings();
  EXPECT_FALSE(none.profile_url || none.token_url || none.client_id);
  t::write_file(t::tree() / "cfg" / "config.toml",
                "[claude_vault]\nprofile_url = \"https://api.example/api/oauth/profile\"\n"
                "token_url = \"https://platform.example/v1/oauth/token\"\nclient_id = \"c-1\"\n");
  Endpoints cfg = endpoints_from_settings();
  EXPECT_EQ(cfg.profile_url, "https://api.example/api/oauth/profile");
  EXPECT_EQ(cfg.token_url, "https://platform.example/v1/oauth/token");
  EXPECT_EQ(cfg.client_id, "c-1");
  t::EnvScope over("JIV_CLAUDE_OAUTH_CLIENT_ID", "c-env");
  EXPECT_EQ(endpoints_from_settings().client_id, "c-env");
  // An agent cannot send the vault's tokens somewhere else.
  t::EnvScope agent("JIV_AGENT_SELF", "someone");
  EXPECT_EQ(endpoints_from_settings().client_id, "c-1");
}

TEST(VaultSystem, LoginCapturesBothKeychainItemsAndNoTokenLeavesTheStore) {
  World w;
  const std::string access = "at-SECRET-access-7f3e", refresh = "rt-SECRET-refresh-91ac";
  w.vendor.add_login(access, refresh, kAlice);
  t::write_file(w.fixtures / "next-login", blob(access, refresh, now_ms() + 60 * 1000));
  QuietMachine ext(w.endpoints, true);
  std::string out, err;
  EXPECT_EQ(w.verb(ext, {"login", "--id", "work"}, out, err), 0);
  EXPECT_EQ(out, "provider-cap vault login: logged-in\n");
  EXPECT_EQ(t::read_file(w.fixtures / "logins"),
            "auth login --claudeai|unset\nauth login --claudeai|" + w.slot.string() + "\n");
  EXPECT_EQ(t::read_file(w.store / ".active-claude"), "work");
  // A second login to the record proves the account again, then the blob near expiry is renewed.
  EXPECT_EQ(w.verb(ext, {"login", "--id", "work", "--json"}, out, err), 0);
  EXPECT_EQ(w.verb(ext, {"sync", "--json"}, out, err), 0);
  EXPECT_NE(out.find(R"({"action":"sync","verdict":"unchanged","record":"work"})"), std::string::npos) << out;
  EXPECT_EQ(w.verb(ext, {"refresh", "--id", "work", "--config-dir", (t::tree() / "elsewhere").string()}, out, err), 4);
  EXPECT_NE(out.find("live-owner"), std::string::npos) << "the slot itself is logged in to the record's account";
  t::write_file(w.store / "work" / "blob", blob(access, refresh, 1));
  fs::remove_all(w.fake / "keychain");
  EXPECT_EQ(w.verb(ext, {"refresh", "--id", "work"}, out, err), 0);
  const std::string issued = w.vendor.last_issued_access_token();
  ASSERT_FALSE(issued.empty());
  for (const std::string& token : {access, refresh, issued, std::string("issued-refresh-1")}) {
    EXPECT_EQ(out.find(token), std::string::npos) << token;
    EXPECT_EQ(err.find(token), std::string::npos) << token;
    for (const auto& file : t::files_under(t::tree())) {
      // Only the vault's own records, and the stand-ins' own state, may hold a token.
      const auto rel = fs::relative(file, t::tree()).string();
      if (rel.starts_with("store/") && !rel.starts_with("store/.")) continue;
      if (rel.starts_with("fixtures/next-login") || rel.starts_with("fake/keychain/")) continue;
      EXPECT_EQ(t::read_file(file).find(token), std::string::npos) << token << " in " << rel;
    }
  }
  EXPECT_NE(t::read_file(w.store / "work" / "blob").find(issued), std::string::npos);
}

TEST(VaultSystem, LiveClaudeReadsTheConfigurationDirectoryOfEachClaudeProcess) {
  t::ChildProcesses children;
  const fs::path dir = t::tree() / "cfg-live";
  fs::create_directories(dir);
  const std::string argv0 = (t::tree() / "claude").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    const std::string env_line = "CLAUDE_CONFIG_DIR=" + dir.string();
    char* const argv[] = {const_cast<char*>(argv0.c_str()), const_cast<char*>("600"), nullptr};
    char* const envp[] = {const_cast<char*>(env_line.c_str()), nullptr};
    ::execve("/bin/sleep", argv, envp);
    ::_exit(127);
  }
  children.adopt(pid);
  SystemExternal ext(Endpoints{}, false);
  bool seen = false;
  // The child names itself once exec has run; look until it does.
  for (int attempt = 0; attempt < 500 && !seen; ++attempt) {
    for (const auto& live : ext.live_claude()) seen = seen || live.config_dir == dir;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(live_owner(ext, dir));
}

}  // namespace
}  // namespace jiv::claude_vault
