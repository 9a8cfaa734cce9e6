#include "drivers/claude/claude_vault.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "os/file_lock/file_lock.h"

namespace jiv::claude_vault {
namespace {

namespace t = jiv::testing;
using Json = json_text::Json;

std::string blob(const std::string& access, const std::string& refresh, std::optional<std::int64_t> expires,
                 const std::string& extra = "") {
  Json o = Json::object();
  if (!access.empty()) o["accessToken"] = access;
  if (!refresh.empty()) o["refreshToken"] = refresh;
  if (expires) o["expiresAt"] = *expires;
  Json doc = Json::object();
  doc["claudeAiOauth"] = o;
  if (!extra.empty()) doc["other"] = extra;
  return json_text::compact_dumps(doc, false);
}

std::string meta(const std::string& id, const std::string& account, const std::string& org,
                 const std::optional<std::string>& email = std::nullopt, const std::string& harness = "claude") {
  Json p = {{"account_uuid", account}, {"organization_uuid", org}};
  if (email) p["email"] = *email;
  Json m = Json::object();
  m["harness"] = harness;
  m["account_id"] = id;
  m["principal"] = p;
  return m.dump();
}

const Principal kAlice{"acct-a", "org-1", "alice@example.com"};
const Principal kBob{"acct-b", "org-1", "bob@example.com"};

// The outside world as maps: keychain items by service, accounts by access
// token, token answers by refresh token, and a scripted interactive login.
struct FakeExternal : External {
  std::map<std::string, std::string> items;
  bool keychain_fails = false;
  bool keychain_present = true;
  std::map<std::string, ProfileResult> profiles;
  std::map<std::string, RefreshResult> refreshes;
  std::vector<LiveClaude> live;
  std::function<bool(const std::optional<fs::path>&, const std::optional<std::string>&)> on_login;
  std::vector<std::pair<std::optional<fs::path>, std::optional<std::string>>> logins;
  int refresh_calls = 0;

  std::vector<LiveClaude> live_claude() override { return live; }
  bool login(const std::optional<fs::path>& dir, const std::optional<std::string>& email) override {
    logins.emplace_back(dir, email);
    return on_login ? on_login(dir, email) : false;
  }
  ProfileResult profile(const std::string& token) override {
    auto it = profiles.find(token);
    return it == profiles.end() ? ProfileResult(ProfileFailure::rejected) : it->second;
  }
  RefreshResult refresh(const std::string& token) override {
    ++refresh_calls;
    auto it = refreshes.find(token);
    return it == refreshes.end() ? RefreshResult(RefreshFailure::dead) : it->second;
  }
  bool has_keychain() const override { return keychain_present; }
  KeychainRead keychain(const std::string& service) override {
    if (keychain_fails) return {KeychainRead::Kind::failure, {}};
    auto it = items.find(service);
    if (it == items.end()) return {KeychainRead::Kind::absent, {}};
    return {KeychainRead::Kind::item, it->second};
  }
};

struct Vault {
  fs::path store = t::tree() / "store";
  fs::path slot = t::tree() / "slot";
  Options opts{store, slot, slot, std::nullopt, false, false};
  FakeExternal ext;
  std::ostringstream err;

  Vault() {
    std::error_code ec;
    fs::create_directories(store, ec);
    fs::permissions(store, fs::perms::owner_all, ec);
    fs::create_directories(slot, ec);
  }
  void record(const std::string& id, const std::string& meta_text, const std::optional<std::string>& blob_text) {
    t::write_file(store / id / "meta.json", meta_text);
    if (blob_text) t::write_file(store / id / "blob", *blob_text);
  }
  std::string scoped() const { return *scoped_service(slot); }
};

// ---- blobs, names and replies ----

TEST(VaultBlob, ParsesTokensAndExpiry) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> expiry;
    bool credential;
  };
  const std::vector<Case> cases = {
      {R"({"claudeAiOauth":{"accessToken":"a","expiresAt":"+1700"}})", 1700, true},
      {R"({"claudeAiOauth":{"accessToken":"a","expiresAt":"-5"}})", -5, true},
      {R"({"claudeAiOauth":{"accessToken":"a","expiresAt":"1e5"}})", std::nullopt, true},
      {R"({"claudeAiOauth":{"accessToken":"a","expiresAt":1700.0}})", std::nullopt, true},
      {R"({"claudeAiOauth":{"accessToken":"a","expiresAt":1700}})", 1700, true},
      {R"({"claudeAiOauth":{"accessToken":"  "}})", std::nullopt, false},
      {R"({"claudeAiOauth":{"refreshToken":" r "}})", std::nullopt, true},
      {R"({"claudeAiOauth":"x"})", std::nullopt, false},
      {"not json", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto o = oauth(c.text);
    EXPECT_EQ(o ? o->expires_at_ms : std::nullopt, c.expiry) << c.text;
    EXPECT_EQ(has_credential(c.text), c.credential) << c.text;
  }
  EXPECT_EQ(oauth(R"({"claudeAiOauth":{"refreshToken":" r "}})")->refresh_token, "r");
}

TEST(VaultBlob, NewestIsTheFirstOfTheLatestExpiry) {
  const std::vector<std::string> three = {blob("a", "", 5), blob("b", "", 9), blob("c", "", 9)};
  EXPECT_EQ(newest_blob(three), 1u);
  const std::vector<std::string> none = {blob("a", "", std::nullopt), blob("b", "", std::nullopt)};
  EXPECT_EQ(newest_blob(none), 0u);
  const std::vector<std::string> later = {blob("a", "", std::nullopt), blob("b", "", 3)};
  EXPECT_EQ(newest_blob(later), 1u);
}

TEST(VaultNames, ScopedServiceHashesThePathAsGiven) {
  EXPECT_EQ(scoped_service("/Users/a/.claude"), "Claude Code-credentials-523c3e50");
  EXPECT_NE(scoped_service("/Users/a/.claude/"), scoped_service("/Users/a/.claude"));
  EXPECT_EQ(scoped_service("/Users/\xc3\xa4/.claude"), std::nullopt);
}

TEST(VaultNames, RecognisesClaudeInTheFirstFourWords) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/usr/local/bin/claude --resume x", true},
      {"node /opt/bin/claude -p", true},
      {"claude", true},
      {"a b c d /bin/claude", false},
      {"node /opt/claude/cli.js", false},
      {"claude-code run", false},
      {"  sh   -c  x  claude", true},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(looks_like_claude(cmd), want) << cmd;
}

TEST(VaultNames, RecordIdIsOnePlainComponent) {
  for (const char* ok : {"work", "a.b", "x-1", "..x"}) EXPECT_TRUE(valid_record_id(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "-x", std::string("a\0b", 3)})
    EXPECT_FALSE(valid_record_id(bad)) << bad;
}

TEST(VaultCurl, ReadsBodyThenStatusLine) {
  auto ok = parse_curl_output("{}\n200");
  ASSERT_TRUE(std::holds_alternative<CurlReply>(ok));
  EXPECT_EQ(std::get<CurlReply>(ok).status, 200);
  EXPECT_EQ(std::get<CurlReply>(ok).body, "{}");
  auto multi = parse_curl_output("{\"a\":\n1}\n 403 \n");
  // The status is after the last newline: here that is empty, so the reply is unreadable.
  EXPECT_EQ(std::get<CurlFailure>(multi), CurlFailure::malformed);
  for (const char* bad : {"200", "<html>bad gateway</html>\n502", "{}\n70000", "{}\nabc"})
    EXPECT_EQ(std::get<CurlFailure>(parse_curl_output(bad)), CurlFailure::malformed) << bad;
  EXPECT_EQ(percent_encode("a/b+c d~"), "a%2Fb%2Bc%20d~");
  EXPECT_EQ(curl_quote(R"(a"b\c)"), R"(a\"b\\c)");
}

TEST(VaultCurl, ProfileAndRefreshRepliesMapToOutcomes) {
  auto who =
      principal_from_profile_reply({200, R"({"account":{"uuid":"u","email":"e@x"},"organization":{"uuid":"o"}})"});
  EXPECT_EQ(std::get<Principal>(who), (Principal{"u", "o", "e@x"}));
  struct PCase {
    std::uint16_t status;
    std::string body;
    ProfileFailure want;
  };
  for (const auto& c :
       std::vector<PCase>{{200, R"({"account":{"uuid":"u"}})", ProfileFailure::malformed},
                          {200, R"({"account":{"uuid":""},"organization":{"uuid":"o"}})", ProfileFailure::malformed},
                          {403, "{}", ProfileFailure::rejected},
                          {401, "{}", ProfileFailure::rejected},
                          {500, "{}", ProfileFailure::unavailable}})
    EXPECT_EQ(std::get<ProfileFailure>(principal_from_profile_reply({c.status, c.body})), c.want) << c.status << c.body;
  EXPECT_EQ(std::get<std::string>(refresh_from_reply({200, "{}"})), "{}");
  EXPECT_EQ(std::get<RefreshFailure>(refresh_from_reply({400, R"({"error":"invalid_grant"})"})), RefreshFailure::dead);
  EXPECT_EQ(std::get<RefreshFailure>(refresh_from_reply({401, R"({"error":"invalid_grant"})"})), RefreshFailure::dead);
  EXPECT_EQ(std::get<RefreshFailure>(refresh_from_reply({400, R"({"error":"invalid_request"})"})),
            RefreshFailure::unavailable);
  EXPECT_EQ(std::get<RefreshFailure>(refresh_from_reply({500, R"({"error":"invalid_grant"})"})),
            RefreshFailure::unavailable);
}

TEST(VaultRecords, MatchingRecordsAreClaudeDirectoriesOfTheSameAccount) {
  Vault v;
  v.record("zeta", meta("zeta", "acct-a", "org-1", "other@example.com"), std::nullopt);
  v.record("alpha", meta("alpha", "acct-a", "org-1"), std::nullopt);
  v.record(".hidden", meta(".hidden", "acct-a", "org-1"), std::nullopt);
  v.record("codex", meta("codex", "acct-a", "org-1", std::nullopt, "codex"), std::nullopt);
  v.record("bob", meta("bob", "acct-b", "org-1"), std::nullopt);
  t::write_file(v.store / "plain", meta("plain", "acct-a", "org-1"));
  EXPECT_EQ(matching_records(v.store, kAlice), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(matching_records(t::tree() / "missing", kAlice), std::vector<std::string>{});
}

TEST(VaultRefresh, MergeKeepsOrderAndRefusesUnusableAnswers) {
  const std::string stored =
      R"({"claudeAiOauth":{"accessToken":"old","refreshToken":"r1","expiresAt":1,"x":true},"y":1})";
  auto merged = merge_refresh(stored, R"({"access_token":"new","expires_in":3600})", 1000);
  EXPECT_EQ(merged,
            R"({"claudeAiOauth":{"accessToken":"new","refreshToken":"r1","expiresAt":3601000,"x":true},"y":1})");
  auto scoped = merge_refresh(stored, R"({"access_token":"n","expires_in":10,"refresh_token":"r2","scope":"a  b"})", 0);
  EXPECT_EQ(
      scoped,
      R"({"claudeAiOauth":{"accessToken":"n","refreshToken":"r2","expiresAt":10000,"x":true,"scopes":["a","b"]},"y":1})");
  for (const char* bad : {R"({"access_token":"n","expires_in":0})", R"({"access_token":"n","expires_in":3600.5})",
                          R"({"access_token":"","expires_in":10})", R"({"expires_in":10})", "[]"})
    EXPECT_EQ(merge_refresh(stored, bad, 0), std::nullopt) << bad;
  const auto huge = merge_refresh(stored, R"({"access_token":"n","expires_in":18446744073709551615})", 5);
  ASSERT_TRUE(huge);
  EXPECT_NE(huge->find("9223372036854775807"), std::string::npos);
}

// ---- the actions over substitutes ----

TEST(VaultSync, VerdictsFromTheSlotAndTheRecords) {
  struct Case {
    std::string name;
    std::function<void(Vault&)> setup;
    int exit;
    std::string verdict;
    std::optional<std::string> record;
  };
  const std::string live = blob("at-a", "rt-a", 2000);
  const std::vector<Case> cases = {
      {"nothing live", [](Vault&) {}, 4, "empty-slot", std::nullopt},
      {"keychain fails", [](Vault& v) { v.ext.keychain_fails = true; }, 4, "keychain-unavailable", std::nullopt},
      {"rejected token", [&](Vault& v) { t::write_file(v.slot / ".credentials.json", live); }, 4, "credential-rejected",
       std::nullopt},
      {"refresh-only blob", [](Vault& v) { t::write_file(v.slot / ".credentials.json", blob("", "rt", 1)); }, 4,
       "credential-rejected", std::nullopt},
      {"profile down",
       [&](Vault& v) {
         t::write_file(v.slot / ".credentials.json", live);
         v.ext.profiles["at-a"] = ProfileFailure::unavailable;
       },
       4, "profile-unavailable", std::nullopt},
      {"profile garbled",
       [&](Vault& v) {
         t::write_file(v.slot / ".credentials.json", live);
         v.ext.profiles["at-a"] = ProfileFailure::malformed;
       },
       4, "malformed-profile", std::nullopt},
      {"no record",
       [&](Vault& v) {
         t::write_file(v.slot / ".credentials.json", live);
         v.ext.profiles["at-a"] = kAlice;
       },
       4, "unproven", std::nullopt},
      {"two records",
       [&](Vault& v) {
         t::write_file(v.slot / ".credentials.json", live);
         v.ext.profiles["at-a"] = kAlice;
         v.record("a1", meta("a1", "acct-a", "org-1"), live);
         v.record("a2", meta("a2", "acct-a", "org-1"), live);
       },
       4, "ambiguous-record", std::nullopt},
      {"record without blob",
       [&](Vault& v) {
         t::write_file(v.slot / ".credentials.json", live);
         v.ext.profiles["at-a"] = kAlice;
         v.record("a1", meta("a1", "acct-a", "org-1"), std::nullopt);
       },
       4, "record-missing", "a1"},
      {"two accounts live",
       [&](Vault& v) {
         v.ext.items[v.scoped()] = blob("at-b", "rt-b", 1);
         t::write_file(v.slot / ".credentials.json", live);
         v.ext.profiles["at-a"] = kAlice;
         v.ext.profiles["at-b"] = kBob;
         v.record("a1", meta("a1", "acct-a", "org-1"), live);
       },
       4, "ambiguous-slot", std::nullopt},
      {"no refresh token live",
       [&](Vault& v) {
         t::write_file(v.slot / ".credentials.json", blob("at-a", "", 5));
         v.ext.profiles["at-a"] = kAlice;
         v.record("a1", meta("a1", "acct-a", "org-1"), live);
       },
       4, "empty-refresh-token", "a1"},
      {"vault copy newer",
       [&](Vault& v) {
         t::write_file(v.slot / ".credentials.json", live);
         v.ext.profiles["at-a"] = kAlice;
         v.record("a1", meta("a1", "acct-a", "org-1"), blob("at-old", "rt-old", 3000));
       },
       4, "stale-slot", "a1"},
      {"new login",
       [&](Vault& v) {
         t::write_file(v.slot / ".credentials.json", live);
         v.ext.profiles["at-a"] = kAlice;
         v.record("a1", meta("a1", "acct-a", "org-1"), blob("at-old", "rt-old", 1000));
       },
       0, "written", "a1"},
      {"same login in two places",
       [&](Vault& v) {
         v.ext.items[kUnscopedService] = live;
         t::write_file(v.slot / ".credentials.json", live);
         v.ext.profiles["at-a"] = kAlice;
         v.record("a1", meta("a1", "acct-a", "org-1"), blob("at-old", "rt-old", std::nullopt));
       },
       0, "written", "a1"},
      {"two blobs of one account",
       [&](Vault& v) {
         v.ext.items[v.scoped()] = blob("at-a2", "rt-a2", 2500);
         t::write_file(v.slot / ".credentials.json", live);
         v.ext.profiles["at-a"] = kAlice;
         v.ext.profiles["at-a2"] = Principal{"acct-a", "org-1", std::nullopt};
         v.record("a1", meta("a1", "acct-a", "org-1"), blob("at-old", "rt-old", 1000));
       },
       0, "written", "a1"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(t::tree() / "store", ec);
    fs::remove_all(t::tree() / "slot", ec);
    Vault v;
    c.setup(v);
    Outcome o = sync(v.ext, v.opts, v.err);
    EXPECT_EQ(o.exit_code, c.exit) << c.name;
    EXPECT_EQ(o.receipt, Receipt::make("sync", c.verdict, c.record)) << c.name;
    const std::string stored = t::read_file(v.store / "a1" / "blob");
    if (c.name == "new login") {
      EXPECT_EQ(stored, live);
    } else if (c.name == "two blobs of one account") {
      EXPECT_EQ(stored, blob("at-a2", "rt-a2", 2500));
    } else if (c.name == "vault copy newer") {
      EXPECT_EQ(stored, blob("at-old", "rt-old", 3000));
    }
  }
}

TEST(VaultSync, UnchangedLeavesTheBlobFileAlone) {
  Vault v;
  const std::string live = blob("at-a", "rt-a", 2000);
  t::write_file(v.slot / ".credentials.json", live);
  v.ext.profiles["at-a"] = kAlice;
  v.record("a1", meta("a1", "acct-a", "org-1"), live);
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat((v.store / "a1" / "blob").c_str(), &before), 0);
  Outcome o = sync(v.ext, v.opts, v.err);
  EXPECT_EQ(o.receipt.verdict, "unchanged");
  EXPECT_EQ(o.exit_code, 0);
  ASSERT_EQ(::stat((v.store / "a1" / "blob").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

struct RefreshCase {
  std::string name;
  std::optional<std::int64_t> expires_in_ms;  ///< from now; none: no expiresAt
  std::optional<RefreshResult> answer;        ///< none: the endpoint is never asked
  int exit;
  std::string verdict;
};

TEST(VaultRefresh, RenewsOnlyNearExpiryAndMapsEndpointAnswers) {
  const std::vector<RefreshCase> cases = {
      {"ten minutes left", 10 * 60 * 1000, std::nullopt, 0, "fresh"},
      {"four minutes left", 4 * 60 * 1000, RefreshResult(R"({"access_token":"at-new","expires_in":3600})"), 0,
       "refreshed"},
      {"no expiry", std::nullopt, RefreshResult(R"({"access_token":"at-new","expires_in":3600})"), 0, "refreshed"},
      {"dead token", std::nullopt, RefreshResult(RefreshFailure::dead), 3, "dead"},
      {"endpoint down", std::nullopt, RefreshResult(RefreshFailure::unavailable), 1, "unavailable"},
      {"garbled reply", std::nullopt, RefreshResult(RefreshFailure::malformed), 1, "unavailable"},
      {"no lifetime", std::nullopt, RefreshResult(R"({"access_token":"at-new","expires_in":0})"), 1, "unavailable"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(t::tree() / "store", ec);
    Vault v;
    const std::optional<std::int64_t> exp =
        c.expires_in_ms ? std::optional<std::int64_t>(now_ms() + *c.expires_in_ms) : std::nullopt;
    const std::string stored = blob("at-old", "rt-old", exp);
    v.record("a1", meta("a1", "acct-a", "org-1"), stored);
    if (c.answer) v.ext.refreshes["rt-old"] = *c.answer;
    Outcome o = refresh_stored(v.ext, v.store, "a1");
    EXPECT_EQ(o.exit_code, c.exit) << c.name;
    EXPECT_EQ(o.receipt, Receipt::make("refresh", c.verdict, "a1")) << c.name;
    EXPECT_EQ(v.ext.refresh_calls, c.answer ? 1 : 0) << c.name;
    const std::string now_stored = t::read_file(v.store / "a1" / "blob");
    if (c.verdict == "refreshed") {
      auto parsed = oauth(now_stored);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->access_token, "at-new");
      EXPECT_EQ(parsed->refresh_token, "rt-old");
      EXPECT_EQ(t::mode_of(v.store / "a1" / "blob"), 0600u);
      EXPECT_EQ(t::files_under(v.store / "a1").size(), 2u) << "a temporary file was left";
    } else {
      EXPECT_EQ(now_stored, stored) << c.name;
    }
  }
}

TEST(VaultRefresh, AWriteCutShortLeavesTheOldBlob) {
  Vault v;
  const std::string stored = blob("at-old", "rt-old", std::nullopt);
  v.record("a1", meta("a1", "acct-a", "org-1"), stored);
  v.ext.refreshes["rt-old"] = RefreshResult(R"({"access_token":"at-new-and-long","expires_in":3600})");
  // Every write past a few bytes fails part way, as when the disk fills or the process dies mid-write.
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = was;
  tight.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  Outcome o = refresh_stored(v.ext, v.store, "a1");
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.receipt, Receipt::make("refresh", "store-write-failed", "a1"));
  EXPECT_EQ(t::read_file(v.store / "a1" / "blob"), stored);
}

TEST(VaultRefresh, StopsOnMissingOrTokenlessRecords) {
  Vault v;
  EXPECT_EQ(refresh_stored(v.ext, v.store, "none").receipt.verdict, "record-missing");
  v.record("a1", meta("a1", "acct-a", "org-1"), blob("at", "", std::nullopt));
  Outcome o = refresh_stored(v.ext, v.store, "a1");
  EXPECT_EQ(o.receipt.verdict, "unproven");
  EXPECT_EQ(o.exit_code, 4);
}

TEST(VaultRefresh, ALiveClaudeThatMayOwnTheAccountBlocksIt) {
  Vault v;
  v.opts.id = "a1";
  v.record("a1", meta("a1", "acct-a", "org-1"), blob("at-old", "rt-old", std::nullopt));
  v.ext.refreshes["rt-old"] = RefreshResult(R"({"access_token":"at-new","expires_in":3600})");
  const fs::path link = t::tree() / "slot-link";
  fs::create_directory_symlink(v.slot, link);
  struct Case {
    std::string name;
    std::vector<LiveClaude> live;
    std::function<void(Vault&)> extra;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {"claude without CLAUDE_CONFIG_DIR", {LiveClaude{std::nullopt}}, {}, "live-owner"},
      {"claude in the directory through a link", {LiveClaude{link}}, {}, "live-owner"},
      {"slot logged in to the record's account",
       {},
       [](Vault& w) {
         t::write_file(w.slot / ".credentials.json", blob("at-live", "rt-live", 1));
         w.ext.profiles["at-live"] = Principal{"acct-a", "org-1", std::nullopt};
       },
       "live-owner"},
      {"claude elsewhere only", {LiveClaude{t::tree()}}, {}, "refreshed"},
  };
  for (const auto& c : cases) {
    v.ext.live = c.live;
    if (c.extra) c.extra(v);
    Outcome o = execute(v.ext, "refresh", v.opts, v.err);
    EXPECT_EQ(o.receipt, Receipt::make("refresh", c.verdict, "a1")) << c.name;
    EXPECT_EQ(o.exit_code, c.verdict == "live-owner" ? 4 : 0) << c.name;
    std::error_code ec;
    fs::remove(v.slot / ".credentials.json", ec);
  }
  v.opts.config_dir = t::tree() / "caf\xc3\xa9";
  EXPECT_EQ(execute(v.ext, "refresh", v.opts, v.err).receipt.verdict, "non-ascii-config-dir");
  v.opts.config_dir = v.slot;
  v.opts.id = "nometa";
  EXPECT_EQ(execute(v.ext, "refresh", v.opts, v.err).receipt.verdict, "unproven");
}

// ---- login ----

struct LoginVault : Vault {
  std::string step_blob = blob("at-new", "rt-new", 5000);
  explicit LoginVault(const Principal& who) {
    opts.id = "work";
    ext.profiles["at-new"] = who;
    ext.on_login = [this](const std::optional<fs::path>& dir, const std::optional<std::string>&) {
      ext.items[dir ? *scoped_service(*dir) : std::string(kUnscopedService)] = step_blob;
      return true;
    };
  }
};

TEST(VaultLogin, CapturesBothSignInsIntoANewRecord) {
  LoginVault v(kAlice);
  Outcome o = login(v.ext, v.opts, v.err);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.receipt, Receipt::make("login", "logged-in", "work"));
  ASSERT_EQ(v.ext.logins.size(), 2u);
  EXPECT_EQ(v.ext.logins[0], std::make_pair(std::optional<fs::path>(), std::optional<std::string>()));
  EXPECT_EQ(v.ext.logins[1], std::make_pair(std::optional<fs::path>(v.slot), std::optional<std::string>()));
  EXPECT_EQ(v.err.str(),
            "Sign in as the work account (step 1 of 2)\nSign in as the work account (step 2 of 2)\n"
            "Both keychain items hold work (alice@example.com). Check usage: jiv config accounts usage --refresh\n");
  EXPECT_EQ(t::read_file(v.store / "work" / "blob"), v.step_blob);
  EXPECT_EQ(t::read_file(v.store / ".active-claude"), "work");
  auto m = json_text::parse(t::read_file(v.store / "work" / "meta.json"));
  ASSERT_TRUE(m);
  std::vector<std::string> keys;
  for (auto it = m->begin(); it != m->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"harness", "account_id", "captured_at", "kind", "principal", "principal_at"}));
  EXPECT_EQ((*m)["captured_at"], (*m)["principal_at"]);
  EXPECT_EQ((*m)["principal"],
            Json::parse(R"({"account_uuid":"acct-a","organization_uuid":"org-1","email":"alice@example.com"})"));
  EXPECT_EQ(t::mode_of(v.store / "work"), 0700u);
  EXPECT_EQ(t::mode_of(v.store / "work" / "blob"), 0600u);
}

TEST(VaultLogin, AKnownRecordNamesItsEmailAndRefusesAnotherAccount) {
  LoginVault v(kBob);
  const std::string old_meta = meta("work", "acct-a", "org-1", "alice@example.com");
  v.record("work", old_meta, std::nullopt);
  Outcome o = login(v.ext, v.opts, v.err);
  EXPECT_EQ(o.exit_code, 4);
  EXPECT_EQ(o.receipt.verdict, "wrong-account (bob@example.com)");
  ASSERT_EQ(v.ext.logins.size(), 1u);
  EXPECT_EQ(v.ext.logins[0].second, "alice@example.com");
  EXPECT_EQ(v.err.str(), "Sign in as alice@example.com (step 1 of 2)\n");
  EXPECT_EQ(t::read_file(v.store / "work" / "meta.json"), old_meta);
  EXPECT_FALSE(fs::exists(v.store / "work" / "blob"));
  EXPECT_FALSE(fs::exists(v.store / ".active-claude"));
}

TEST(VaultLogin, StopsWithTheStepThatFailed) {
  struct Case {
    std::string name;
    std::function<void(LoginVault&)> setup;
    int exit;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {"operator aborts the second sign-in",
       [](LoginVault& v) {
         auto first = v.ext.on_login;
         v.ext.on_login = [first, &v](const auto& dir, const auto& email) { return !dir && first(dir, email); };
       },
       1, "login-aborted (finished: unscoped)"},
      {"first sign-in fails", [](LoginVault& v) { v.ext.on_login = [](const auto&, const auto&) { return false; }; }, 1,
       "login-aborted (finished: none)"},
      {"no keychain item afterwards",
       [](LoginVault& v) { v.ext.on_login = [](const auto&, const auto&) { return true; }; }, 1,
       "login-aborted (unscoped unread)"},
      {"profile refuses", [](LoginVault& v) { v.ext.profiles.clear(); }, 1, "login-aborted (unscoped unproven)"},
      {"account stored under another id",
       [](LoginVault& v) {
         v.record("zz", meta("zz", "acct-a", "org-1"), std::nullopt);
         v.record("mm", meta("mm", "acct-a", "org-1"), std::nullopt);
       },
       4, "claimed-by-mm"},
      {"slot holds a newer copy than the vault",
       [](LoginVault& v) {
         t::write_file(v.slot / ".credentials.json", blob("at-live", "rt-live", 10));
         v.ext.profiles["at-live"] = kAlice;
         v.record("work", meta("work", "acct-a", "org-1"), blob("x", "y", 99));
       },
       4, "stale-slot"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(t::tree() / "store", ec);
    fs::remove_all(t::tree() / "slot", ec);
    LoginVault v(kAlice);
    c.setup(v);
    Outcome o = login(v.ext, v.opts, v.err);
    EXPECT_EQ(o.exit_code, c.exit) << c.name;
    EXPECT_EQ(o.receipt, Receipt::make("login", c.verdict, "work")) << c.name;
    EXPECT_FALSE(fs::exists(v.store / ".active-claude")) << c.name;
    if (c.verdict == "stale-slot") {
      EXPECT_EQ(v.err.str(), "") << "no prompt after a refused sync";
    }
  }
}

// Without a keychain neither sign-in could be read back: the login says so in
// one line before any prompt, names the file-backed form, and touches nothing.
TEST(VaultLogin, AMachineWithoutAKeychainIsToldSoBeforeAnySignIn) {
  LoginVault v(kAlice);
  v.ext.keychain_present = false;
  t::write_file(v.slot / ".credentials.json", blob("at-live", "rt-live", 10));
  v.ext.profiles["at-live"] = kAlice;
  Outcome o = login(v.ext, v.opts, v.err);
  EXPECT_EQ(o.exit_code, 4);
  EXPECT_EQ(o.receipt, Receipt::make("login", "keychain-unavailable", "work"));
  EXPECT_TRUE(v.ext.logins.empty());
  const std::string line = v.err.str();
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_EQ(line, no_keychain_line(v.slot) + "\n");
  EXPECT_NE(line.find("no keychain"), std::string::npos) << line;
  EXPECT_NE(line.find("CLAUDE_CONFIG_DIR=" + v.slot.string() + " claude /login"), std::string::npos) << line;
  EXPECT_NE(line.find("vault sync --slot-dir " + v.slot.string()), std::string::npos) << line;
  EXPECT_FALSE(fs::exists(v.store / "work"));
  EXPECT_FALSE(fs::exists(v.store / ".active-claude"));
}

TEST(VaultLogin, AnUnprovenLiveAccountStillSignsIn) {
  LoginVault v(kAlice);
  t::write_file(v.slot / ".credentials.json", blob("at-other", "rt-other", 1));
  v.ext.profiles["at-other"] = kBob;
  Outcome o = login(v.ext, v.opts, v.err);
  EXPECT_EQ(o.receipt.verdict, "logged-in");
  EXPECT_EQ(v.ext.logins.size(), 2u);
}

// ---- the verb ----

struct Verb {
  FakeExternal ext;
  std::ostringstream out, err;
  int code = -1;
  explicit Verb(std::vector<std::string> words) { code = run_with(ext, words, out, err); }
};

TEST(VaultVerb, UsageErrorsPrintTheirLineAndCreateNothing) {
  t::EnvScope env({{"HOME", t::tree().string()}, {"CLAUDE_CONFIG_DIR", std::nullopt}});
  const std::string store = (t::tree() / "fresh-store").string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "usage: provider-cap vault sync|refresh|login --json [options]\n"},
      {{"status"}, "usage: provider-cap vault sync|refresh|login --json [options]\n"},
      {{"refresh", "--store", store}, "provider-cap vault refresh: --id is required for refresh\n"},
      {{"login", "--store", store}, "provider-cap vault login: --id is required for login\n"},
      {{"sync", "--store", store, "--id"}, "provider-cap vault sync: --id requires a value\n"},
      {{"sync", "--store", store, "--id", ""}, "provider-cap vault sync: --id requires a value\n"},
      {{"sync", "--store", store, "--verbose"}, "provider-cap vault sync: unknown option --verbose\n"},
      {{"refresh", "--store", store, "--id", "../x"},
       "provider-cap vault refresh: --id must be one plain name, not ../x\n"},
      {{"sync", "--store", store, "--id", ".."}, "provider-cap vault sync: --id must be one plain name, not ..\n"},
      {{"login", "--store", store, "--id", "-rf"}, "provider-cap vault login: --id must be one plain name, not -rf\n"},
      {{"login", "--store", store, "--id", "a/b"}, "provider-cap vault login: --id must be one plain name, not a/b\n"},
  };
  for (const auto& [words, want] : cases) {
    Verb v(words);
    EXPECT_EQ(v.code, 2) << want;
    EXPECT_EQ(v.err.str(), want);
    EXPECT_EQ(v.out.str(), "");
  }
  EXPECT_FALSE(fs::exists(store));
  EXPECT_FALSE(fs::exists(t::tree() / ".jiv" / "providers"));
  EXPECT_FALSE(fs::exists(t::tree() / "x"));
  t::EnvScope no_home("HOME", std::nullopt);
  Verb v({"sync"});
  EXPECT_EQ(v.code, 2);
  EXPECT_EQ(v.err.str(), "provider-cap vault sync: HOME is not set\n");
}

TEST(VaultVerb, CreatesAPrivateStoreAndPrintsTheReceipt) {
  t::UmaskScope umask(0);
  t::EnvScope env({{"HOME", t::tree().string()}, {"CLAUDE_CONFIG_DIR", (t::tree() / "slot").string()}});
  Verb text({"sync"});
  EXPECT_EQ(text.code, 4);
  EXPECT_EQ(text.out.str(), "provider-cap vault sync: empty-slot\n");
  const fs::path store = t::tree() / ".jiv" / "providers";
  EXPECT_EQ(t::mode_of(store), 0700u);
  EXPECT_EQ(t::mode_of(store / ".switch.lock"), 0600u);
  Verb json({"sync", "-J"});
  EXPECT_EQ(json.out.str(), R"({"action":"sync","verdict":"empty-slot","record":null})"
                            "\n");
  // A written sync names its record.
  t::write_file(t::tree() / "slot" / ".credentials.json", blob("at-a", "rt-a", 5));
  t::write_file(store / "a1" / "meta.json", meta("a1", "acct-a", "org-1"));
  t::write_file(store / "a1" / "blob", blob("at-0", "rt-0", 1));
  FakeExternal ext;
  ext.profiles["at-a"] = kAlice;
  std::ostringstream out, err;
  std::vector<std::string> words = {"sync", "--json", "--slot-dir", (t::tree() / "slot").string()};
  EXPECT_EQ(run_with(ext, words, out, err), 0);
  EXPECT_EQ(out.str(), R"({"action":"sync","verdict":"written","record":"a1"})"
                       "\n");
}

TEST(VaultVerb, RefusesAStoreOthersCouldReadOrALinkedOne) {
  t::EnvScope env({{"HOME", t::tree().string()}});
  const fs::path open_store = t::tree() / "open";
  fs::create_directories(open_store);
  fs::permissions(open_store, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const fs::path private_store = t::tree() / "private";
  fs::create_directories(private_store);
  fs::permissions(private_store, fs::perms::owner_all);
  const fs::path linked = t::tree() / "linked";
  fs::create_directory_symlink(private_store, linked);
  const fs::path blocked = t::tree() / "file";
  t::write_file(blocked, "x");
  struct Case {
    fs::path store;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {open_store, "store-unavailable: " + open_store.string() + " is readable by others"},
      {linked, "store-unavailable: " + linked.string() + " is a symbolic link"},
      {blocked / "store", "store-unavailable: Not a directory"},
  };
  for (const auto& c : cases) {
    Verb v({"sync", "--json", "--store", c.store.string()});
    EXPECT_EQ(v.code, 1) << c.verdict;
    Json want = {{"action", "sync"}, {"verdict", c.verdict}, {"record", nullptr}};
    EXPECT_EQ(v.out.str(), json_text::compact_dumps(want, false) + "\n");
    EXPECT_FALSE(fs::exists(c.store / ".switch.lock")) << c.verdict;
  }
  EXPECT_FALSE(fs::exists(private_store / ".switch.lock"));
}

TEST(VaultVerb, ASecondCallWaitsForTheStoreLock) {
  t::EnvScope env({{"HOME", t::tree().string()}});
  const fs::path store = t::tree() / "store";
  fs::create_directories(store);
  fs::permissions(store, fs::perms::owner_all);
  auto held = file_lock::lock_exclusive(store / ".switch.lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  std::atomic<bool> released{false}, finished_before_release{false};
  std::atomic<int> code{-1};
  std::thread second([&] {
    FakeExternal ext;
    std::ostringstream out, err;
    std::vector<std::string> words = {"sync", "--store", store.string(), "--slot-dir", (t::tree() / "slot").string()};
    code = run_with(ext, words, out, err);
    if (!released) finished_before_release = true;
  });
  // The second call must still be waiting after several of its lock polls.
  for (int i = 0; i < 20 && code == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(code, -1);
  released = true;
  held->release();
  second.join();
  EXPECT_FALSE(finished_before_release);
  EXPECT_EQ(code, 4);
  // With --lock-held the caller's own lock is not waited for.
  auto again = file_lock::lock_exclusive(store / ".switch.lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(again);
  Verb v({"sync", "--lock-held", "--store", store.string(), "--slot-dir", (t::tree() / "slot").string()});
  EXPECT_EQ(v.out.str(), "provider-cap vault sync: empty-slot\n");
}

}  // namespace
}  // namespace jiv::claude_vault
