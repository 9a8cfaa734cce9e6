/*
 * Table-driven tests for claim records, for finding the directory of a key, and for working out
 * the identity of a claim's holder. Record cases start from one valid record and break it,
 * comparing exact error texts, so both the wording and the order of the checks are pinned. The
 * directory and identity tests depend on process state: they set environment variables through
 * EnvScope, and one changes the working directory. Each of them fixes the variables it relies on
 * first, because the shell running the tests may itself belong to a harness session.
 */
#include "claims/store/claim_record.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/claims_root.h"
#include "claims/store/holder_identity.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace claims = jiv::claims;
using jiv::testing::EnvScope;
using jiv::testing::tree;

namespace {

// A valid version 1 record: positive pid, no expiry, and acquired_at left at 0. Cases rely on the
// missing expiry and on pid 42 being present, so changing either shifts which rule breaks first.
claims::ClaimRecord v1() {
  claims::ClaimRecord r;
  r.key = "node:1";
  r.holder = "w";
  r.pid = 42;
  r.host = "h";
  return r;
}

// Success becomes the empty string, which lets a table give "" as the expected error of a passing
// case.
std::string failure(const jiv::Result<void, std::string>& r) { return r ? std::string() : r.error(); }

}  // namespace

TEST(ClaimRecord, ValidationNamesTheFirstBrokenRule) {
  struct Case {
    const char* name;
    void (*edit)(claims::ClaimRecord&);
    const char* error;
  };
  const Case cases[] = {
      {"sound", [](claims::ClaimRecord&) {}, ""},
      {"version 3", [](claims::ClaimRecord& r) { r.schema_version = 3; }, "unsupported claim schema_version"},
      {"no holder", [](claims::ClaimRecord& r) { r.holder.clear(); }, "claim key/holder must be non-empty"},
      {"zero pid", [](claims::ClaimRecord& r) { r.pid = 0; }, "claim pid must be positive"},
      {"v1 without pid flag",
       [](claims::ClaimRecord& r) {
         // This record breaks more than one rule: the pid is 0 and the flag does not fit version
         // 1. The version message is expected, which pins that check ahead of the pid checks.
         r.pid = 0;
         r.pid_unavailable = true;
       },
       "pid_unavailable claims require schema_version=2"},
      {"v2 flag missing", [](claims::ClaimRecord& r) { r.schema_version = 2; },
       "schema_version=2 requires pid_unavailable: true"},
      {"v2 with pid",
       [](claims::ClaimRecord& r) {
         // Pid 42 is still set and there is no expiry either, so the expected text shows that the
         // pid conflict is reported before the missing TTL.
         r.schema_version = 2;
         r.pid_unavailable = true;
       },
       "pid and pid_unavailable are mutually exclusive"},
      {"v2 without ttl",
       [](claims::ClaimRecord& r) {
         // Clearing the pid is what lets validation get as far as the TTL rule.
         r.schema_version = 2;
         r.pid_unavailable = true;
         r.pid.reset();
       },
       "pid_unavailable requires a TTL claim"},
      {"v1 without pid", [](claims::ClaimRecord& r) { r.pid.reset(); },
       "claim requires a positive pid or pid_unavailable: true"},
  };
  for (const auto& c : cases) {
    // Every case edits its own fresh copy, so no change carries over to the next one.
    auto r = v1();
    c.edit(r);
    EXPECT_EQ(failure(claims::validate_record(r)), c.error) << c.name;
  }
}

TEST(ClaimRecord, InputLimits) {
  struct Case {
    std::string key, holder;
    std::optional<std::int64_t> ttl;
    std::optional<std::int32_t> pid;
    bool unavailable;
    std::string error;
  };
  // Values sit on both sides of each limit. A 240-byte key of plain letters passes, 256 bytes pass
  // the raw limit but not the encoded one, and 257 fail the raw limit first. The TTL bounds are
  // inclusive: 60000 and 86400000 pass, 59999 and 86400001 do not. The case with pid 7 carries a
  // TTL so that it gets past the TTL requirement to the pid conflict.
  const Case cases[] = {
      {"", "h", {}, {}, false, "key must be non-empty"},
      {std::string(240, 'k'), "h", {}, {}, false, ""},
      {std::string(256, 'k'), "h", {}, {}, false, "URL-encoded key length 256 exceeds MAX_ENCODED_FILENAME_BYTES=240"},
      {std::string(257, 'k'), "h", {}, {}, false, "key length 257 exceeds MAX_KEY_LENGTH=256"},
      {std::string(100, ':'), "h", {}, {}, false, "URL-encoded key length 300 exceeds MAX_ENCODED_FILENAME_BYTES=240"},
      {"k", "", {}, {}, false, "holder must be non-empty"},
      {"k", "h", {}, {}, true, "pid_unavailable requires a TTL claim"},
      {"k", "h", 60000, 7, true, "pid and pid_unavailable are mutually exclusive"},
      {"k", "h", 59999, {}, false, "ttl_ms=59999 out of range [60000, 86400000]"},
      {"k", "h", 86400001, {}, false, "ttl_ms=86400001 out of range [60000, 86400000]"},
      {"k", "h", 60000, {}, false, ""},
      {"k", "h", 86400000, {}, true, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure(claims::validate_inputs(c.key, c.holder, c.ttl, c.pid, c.unavailable)), c.error) << c.key;
}

// Slashes and colons must be escaped because the encoded key serves as a lock file's name. The
// last key is one accented letter stored as two UTF-8 bytes, and each byte gets its own escape.
TEST(ClaimRecord, KeysEncodeByteByByte) {
  EXPECT_EQ(claims::encode_key("name:a b"), "name%3Aa%20b");
  EXPECT_EQ(claims::encode_key("a/b-c._~"), "a%2Fb-c._~");
  EXPECT_EQ(claims::encode_key("\xc3\xa9"), "%C3%A9");
}

TEST(ClaimRecord, TtlTexts) {
  // "m" leaves no digits once its unit is stripped, and "-5" reads as -5000, which is not
  // positive. The last text overflows when multiplied by 3600000 and is expected to clamp to
  // INT64_MAX instead of failing.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"90", 90000},        {"5m", 300000},
      {"2h", 7200000},      {" 10m ", 600000},
      {"0s", std::nullopt}, {"-5", std::nullopt},
      {"1d", std::nullopt}, {"m", std::nullopt},
      {"", std::nullopt},   {"99999999999999999h", INT64_MAX},
  };
  for (auto [text, want] : cases) EXPECT_EQ(claims::parse_ttl_ms(text), want) << text;
}

TEST(ClaimRecord, JsonFormKeepsOrderLeavesOutAbsentFieldsAndReadsBack) {
  auto r = v1();
  r.acquired_at = 5;
  EXPECT_EQ(claims::to_json(r).dump(),
            R"({"schema_version":1,"key":"node:1","holder":"w","acquired_at":5,"pid":42,"host":"h"})");
  claims::ClaimRecord v2 = r;
  v2.schema_version = 2;
  v2.pid.reset();
  v2.pid_unavailable = true;
  v2.expires_at = 9;
  v2.session_id = "s";
  // "z" goes in before "a" so that the expected text shows insertion order being kept; a sorting
  // JSON type would swap them.
  v2.metadata["z"] = 1;
  v2.metadata["a"] = 2;
  auto j = claims::to_json(v2);
  EXPECT_EQ(j.dump(), R"({"schema_version":2,"key":"node:1","holder":"w","acquired_at":5,"pid":null,"host":"h",)"
                      R"("pid_unavailable":true,"expires_at":9,"session_id":"s","metadata":{"z":1,"a":2}})");
  auto back = claims::from_json_text(j.dump());
  ASSERT_TRUE(back) << back.error();
  // The comparison covers every field, including the null pid and the nested metadata, so a field
  // that is written but not read back fails here.
  EXPECT_EQ(*back, v2);

  // Two tolerances at once: the missing version becomes 1, and the unknown field "odd" is ignored.
  auto no_version = claims::from_json_text(R"({"key":"k","holder":"h","acquired_at":1,"host":"x","odd":1})");
  ASSERT_TRUE(no_version);
  EXPECT_EQ(no_version->schema_version, 1u);
  auto no_host = claims::from_json_text(R"({"key":"k","holder":"h","acquired_at":1})");
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error(), "missing field `host`");
  auto twice = claims::from_json_text(R"({"key":"k","key":"j","holder":"h","acquired_at":1,"host":"x"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "duplicate field `key`");
  auto wrong = claims::from_json_text(R"({"key":1,"holder":"h","acquired_at":1,"host":"x"})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("struct ClaimRecord"), std::string::npos);
}

TEST(ClaimRecord, MakeClaimChoosesPidProvenanceAndDropsBlankSessions) {
  struct Case {
    std::optional<std::int32_t> pid;
    std::optional<std::string> harness;
    std::string provenance;
  };
  // A given pid makes the claim "ambient" even under claude. Without one, codex is recognised
  // despite blanks and capitals, while claude and an absent harness both give "session-prover".
  const Case cases[] = {
      {7, "claude", "ambient"},
      {{}, "codex", "ambient"},
      {{}, " Codex ", "ambient"},
      {{}, "claude", "session-prover"},
      {{}, std::nullopt, "session-prover"},
  };
  for (const auto& c : cases) {
    claims::AcquireOpts o;
    o.pid = c.pid;
    // Passing an identity keeps the harness and session id independent of the environment the test
    // runs in. The blank session id must not reach the record.
    o.identity = claims::Identity{"   ", c.harness};
    auto r = claims::make_claim("node:1", "w", o);
    EXPECT_EQ(r.pid_provenance, c.provenance) << c.harness.value_or("-");
    EXPECT_EQ(r.pid, c.pid ? *c.pid : static_cast<std::int32_t>(getpid()));
    EXPECT_FALSE(r.session_id);
    // The harness is stored exactly as given, so " Codex " keeps its blanks and capital although
    // provenance matched it loosely.
    EXPECT_EQ(r.harness, c.harness);
    EXPECT_EQ(r.schema_version, 1u);
  }
  // No identity is given here, so harness and session id come from the environment; the checks
  // below avoid both.
  claims::AcquireOpts ttl;
  ttl.pid_unavailable = true;
  ttl.ttl_ms = 60000;
  auto r = claims::make_claim("k", "w", ttl);
  EXPECT_EQ(r.schema_version, 2u);
  EXPECT_FALSE(r.pid);
  ASSERT_TRUE(r.expires_at);
  EXPECT_EQ(*r.expires_at - r.acquired_at, 60000);
}

TEST(ClaimsRoot, KeysFindTheirDirectory) {
  EnvScope env({{"JIV_CLAIMS_ROOT", "/tmp/r"}, {"HOME", "/Users/a"}});
  struct Case {
    const char* key;
    std::optional<std::string> root;
    std::string dir;
  };
  // The first two keys fall back to JIV_CLAIMS_ROOT, which takes precedence over HOME; an explicit
  // root overrides both, even for a node key.
  const Case cases[] = {
      {"node:42", {}, "/tmp/r/.jiv/claims"},
      {"lane-slot:x", {}, "/tmp/r/.jiv/claims"},
      {"node:1", "/w/repo", "/w/repo/.jiv/claims"},
  };
  for (const auto& c : cases) {
    auto d = jiv::claims_root::claims_dir(c.key, c.root ? std::optional<std::filesystem::path>(*c.root) : std::nullopt);
    ASSERT_TRUE(d) << c.key;
    EXPECT_EQ(d->string(), c.dir) << c.key;
  }
  // A global family is matched with its exact case and its colon, so "Node:42", "node" and
  // "nodes:1" do not count. An empty remainder does, as "node:" below shows.
  for (const char* k : {"Node:42", "node", "nodes:1", "config:x"})
    EXPECT_FALSE(jiv::claims_root::is_global_key(k)) << k;
  for (const char* k : {"node:", "config-optout:merge", "gate:spawn"})
    EXPECT_TRUE(jiv::claims_root::is_global_key(k)) << k;
  // With the variable unset, HOME supplies the machine-wide directory.
  EnvScope unset({{"JIV_CLAIMS_ROOT", std::nullopt}});
  EXPECT_EQ(jiv::claims_root::claims_dir("node:42", std::nullopt)->string(), "/Users/a/.jiv/claims");
  EXPECT_EQ(jiv::claims::claim_dirs(std::nullopt).size(), 1u);
  // Two directories are expected even though the given root is HOME itself.
  EXPECT_EQ(jiv::claims::claim_dirs(std::filesystem::path("/Users/a")).size(), 2u);
  EXPECT_EQ(jiv::claims::claim_path("name:a b", std::filesystem::path("/w"))->filename().string(), "name%3Aa%20b.lock");
  // Variables that are set but empty must act as missing ones. A root built from an empty string
  // would otherwise be a relative path under the working directory.
  EnvScope empty({{"HOME", ""}, {"JIV_CLAIMS_ROOT", ""}});
  EXPECT_FALSE(jiv::claims_root::global_claims_dir());
  EXPECT_FALSE(jiv::claims::build_waiters_dir());
  EXPECT_FALSE(jiv::claims::claims_dir_for(std::nullopt));
}

TEST(ClaimsRoot, RemovedWorkingDirectoryFailsARepositoryKey) {
  // With JIV_CLAIMS_ROOT set, a lane-slot key would resolve without the working directory, and the
  // failure tested here would not occur.
  EnvScope env({{"JIV_CLAIMS_ROOT", std::nullopt}});
  auto gone = tree() / "gone";
  std::filesystem::create_directories(gone);
  auto back = std::filesystem::current_path();
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  auto d = jiv::claims_root::claims_dir("lane-slot:x", std::nullopt);
  // Moving back comes before the assertion, because a failing ASSERT leaves the test at once and
  // would strand later tests in a directory that no longer exists.
  std::filesystem::current_path(back);
  ASSERT_FALSE(d);
  // Only the beginning is compared, since the rest is the reason the working directory could not
  // be read and may differ between systems.
  EXPECT_EQ(d.error().rfind("no claims root for key \"lane-slot:x\": cwd unreadable: ", 0), 0u) << d.error();
}

TEST(HolderIdentity, EnvironmentGivesOneIdentityOrNone) {
  struct Case {
    std::map<std::string, std::optional<std::string>> vars;
    std::optional<std::string> session, harness;
  };
  // These variables are cleared for each case before its own are applied, so that a session id
  // inherited from the shell cannot add a second, conflicting identity.
  const std::vector<std::string> all = {"JIV_HARNESS_NAME",       "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID",
                                        "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID",       "GEMINI_SESSION_ID",
                                        "OPENCODE_SESSION_ID",    "CLAUDE_SESSION_ID"};
  // Conflicting evidence gives no identity rather than a guess. Two Claude ids that differ only in
  // case agree, but different ids, or markers of two harnesses, cancel out. An explicit name and
  // id must match any vendor marker present: "t1" against "t2" fails, and so does a Claude marker
  // under the name codex even with an equal id. The name is trimmed but its case counts, and a
  // blank name or an id without a name is not rescued by a usable CODEX_THREAD_ID.
  const Case cases[] = {
      {{}, {}, {}},
      {{{"CLAUDE_CODE_SESSION_ID", "abc"}}, "abc", "claude"},
      {{{"CLAUDE_CODE_SESSION_ID", "abc"}, {"CLAUDE_SESSION_ID", "ABC"}}, "abc", "claude"},
      {{{"CLAUDE_CODE_SESSION_ID", "abc"}, {"CLAUDE_SESSION_ID", "xyz"}}, {}, {}},
      {{{"CODEX_THREAD_ID", "t"}, {"GEMINI_SESSION_ID", "g"}}, {}, {}},
      {{{"JIV_HARNESS_NAME", "codex"}, {"JIV_HARNESS_SESSION_ID", "t1"}}, "t1", "codex"},
      {{{"JIV_HARNESS_NAME", "codex"}, {"JIV_HARNESS_SESSION_ID", "t1"}, {"CODEX_THREAD_ID", "t1"}}, "t1", "codex"},
      {{{"JIV_HARNESS_NAME", "codex"}, {"JIV_HARNESS_SESSION_ID", "t1"}, {"CODEX_THREAD_ID", "t2"}}, {}, {}},
      {{{"JIV_HARNESS_NAME", "codex"}, {"JIV_HARNESS_SESSION_ID", "t1"}, {"CLAUDE_CODE_SESSION_ID", "t1"}}, {}, {}},
      {{{"JIV_HARNESS_NAME", " codex "}}, {}, "codex"},
      {{{"JIV_HARNESS_NAME", " codex "}, {"CODEX_THREAD_ID", "t9"}}, "t9", "codex"},
      {{{"JIV_HARNESS_NAME", "  "}, {"CODEX_THREAD_ID", "t9"}}, {}, {}},
      {{{"JIV_HARNESS_SESSION_ID", "s"}, {"CODEX_THREAD_ID", "t9"}}, {}, {}},
      {{{"JIV_HARNESS_NAME", "Codex"}, {"CODEX_THREAD_ID", "t9"}}, {}, {}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::optional<std::string>> vars;
    for (const auto& v : all) vars[v] = std::nullopt;
    for (const auto& [k, v] : c.vars) vars[k] = v;
    EnvScope env(vars);
    auto id = claims::resolve_identity();
    // The failure message gives the number of variables and the first name in sorted order, since
    // the cases have no labels.
    EXPECT_EQ(id.session_id, c.session) << c.vars.size() << " " << (c.vars.empty() ? "" : c.vars.begin()->first);
    EXPECT_EQ(id.harness, c.harness) << c.vars.size() << " " << (c.vars.empty() ? "" : c.vars.begin()->first);
  }
}

TEST(HolderIdentity, SessionIdsMatchByOneRule) {
  struct Case {
    const char *a, *b;
    bool same;
  };
  // Ids beginning with "ses_" compare with case, while "ABC" and "abc" are equal. The last pair is
  // a lower and upper case accented letter, which must stay different because case is ignored for
  // ASCII letters only.
  const Case cases[] = {{"ses_AB", "ses_ab", false}, {"ABC", "abc", true},     {"", "", true},
                        {"abc", "abcd", false},      {"ses_x", "ses_x", true}, {"\xc3\xa9", "\xc3\x89", false}};
  for (const auto& c : cases) EXPECT_EQ(claims::same_session_id(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(HolderIdentity, ParentEdgeOperatorAndChildStamp) {
  EnvScope env({{"PWD", "  /w/repo  "},
                {"CLAUDE_CODE_SESSION_ID", "abc"},
                {"JIV_HARNESS_NAME", std::nullopt},
                {"JIV_HARNESS_SESSION_ID", std::nullopt},
                {"CODEX_THREAD_ID", std::nullopt}});
  // The blanks around PWD are expected to be trimmed, and the identity comes from the one Claude
  // marker left in place; the other variables are unset so that they cannot contradict it.
  auto edge = claims::ambient_parent_edge();
  EXPECT_EQ(edge.cwd, std::optional<std::string>("/w/repo"));
  EXPECT_EQ(edge.session_id, std::optional<std::string>("abc"));
  EXPECT_EQ(edge.harness, std::optional<std::string>("claude"));
  {
    EnvScope blank("PWD", "");
    EXPECT_FALSE(claims::ambient_parent_edge().cwd);
  }
  // On a terminal the answer is not checked, so running the test by hand does not fail it.
  if (!isatty(STDIN_FILENO)) {
    EXPECT_FALSE(claims::adopter_is_operator());
  }

  jiv::bounded_cmd::Command cmd;
  claims::stamp_command_env(cmd, std::string("kid"), "codex", std::string("   "));
  EXPECT_EQ(cmd.env.size(), 22u);  // every inherited marker removed, the own ones set
  EXPECT_EQ(cmd.env.at("JIV_AGENT_SELF"), std::optional<std::string>("kid"));
  EXPECT_EQ(cmd.env.at("JIV_HARNESS_NAME"), std::optional<std::string>("codex"));
  EXPECT_EQ(cmd.env.at("JIV_AGENT_HARNESS"), std::optional<std::string>("codex"));
  // Looking up a name that is not in the map throws, so matching nullopt proves there is an
  // explicit removal entry rather than a variable nobody mentioned.
  EXPECT_EQ(cmd.env.at("JIV_HARNESS_SESSION_ID"), std::nullopt);  // a blank session id is not passed on
  EXPECT_EQ(cmd.env.at("CODEX_THREAD_ID"), std::nullopt);
  EXPECT_EQ(cmd.env.at("CLAUDECODE"), std::nullopt);
  // Stamping the same command again must replace the earlier removal of the session id with a
  // value, trimmed from " s1 " to "s1".
  claims::stamp_command_env(cmd, std::nullopt, "claude", std::string(" s1 "));
  EXPECT_EQ(cmd.env.at("JIV_HARNESS_SESSION_ID"), std::optional<std::string>("s1"));
}
