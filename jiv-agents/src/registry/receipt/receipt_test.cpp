/*
 * Checks receipts from both ends: text read by `parse_receipt` and written back through `to_json`
 * or a file, and receipts built from registry rows by `build_reap_receipt`. The reader tests start
 * from one minimal JSON text and extend it, while the builder tests start from a small codex row
 * and change single members. Store locations depend on the environment, so those tests set the
 * variables per case with `EnvScope`. The staging path with its remover and event is not exercised
 * here.
 */
#include "registry/receipt/receipt.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "harness/capabilities/harness_capabilities.h"
#include "registry/row/registry_entry.h"

namespace jiv::receipt {
namespace {

namespace fs = std::filesystem;

// Carries no optional key. It ends in the closing brace, so tests drop the last character, append
// `,"key":value}` and get a receipt with one more member.
const char* kMinimal = R"({"row_name":"a","short_id":"s","harness":"codex","harness_session_id":"x1","cwd":"/w",)"
                       R"("created_at":"c","reaped_at":"r","resume":"codex resume x1"})";

// Sets every member of `ReapReceipt`, so a key the reader forgets shows up in the round trip. A
// new member should be given a value here too.
ReapReceipt full() {
  ReapReceipt r;
  r.row_name = "a";
  r.short_id = "s";
  r.harness = "codex";
  r.harness_session_id = "x1";
  r.cwd = "/w";
  r.log_path = "/l";
  r.created_at = "c";
  r.reaped_at = "2024-01-01T00:00:00Z";
  r.resume = "codex resume x1";
  r.ledger = Json{{"k", 1}};
  r.removed_by = "jiv-agents rm a";
  r.removal_trigger = "session";
  r.schema_version = 2;
  r.identity = Json{{"harness", "codex"}};
  r.native_locator = Json{{"transcripts", Json::array()}};
  r.model_provenance = Json{{"model", "m"}};
  r.resume_argv = {"codex", "resume", "x1"};
  // One record has a detail and one has none, so both forms of an effect go through the file.
  r.effects = {{"active-surface", "kept", "busy", "2024-01-01T00:00:00Z"}, {"mux-member", "not-applicable", {}, "t"}};
  // A plain JSON string, not an object: `assignment` holds any JSON value.
  r.assignment = Json("n1");
  r.details_expired_at = "e";
  r.writer_build = "jiv-agents 1 rev x";
  r.retirement_contract = kRetirementContract;
  return r;
}

TEST(Receipt, FullReceiptRoundTripsThroughTheFile) {
  auto r = full();
  fs::path home = testing::tree() / "agents";
  ASSERT_TRUE(write_reap_receipt(home, r));
  fs::path p = reap_receipt_path_for(home, "codex", "x1");
  EXPECT_EQ(p, home / "reap-receipts/codex-x1.json");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The mask keeps only the permission bits, since `st_mode` also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = testing::read_file(p);
  // Fixes the layout: two-space indentation, `row_name` as the first key and, by the next check,
  // no newline at the end.
  EXPECT_EQ(text.rfind("{\n  \"row_name\": \"a\",\n", 0), 0u);
  EXPECT_NE(text.back(), '\n');
  auto back = read_reap_receipt(p);
  ASSERT_OK(back);
  // Compared as JSON because `ReapReceipt` declares no equality operator.
  EXPECT_EQ(to_json(*back), to_json(r));
}

TEST(Receipt, MinimalReceiptDefaults) {
  auto r = parse_receipt(kMinimal);
  ASSERT_OK(r);
  EXPECT_FALSE(r->log_path);
  EXPECT_FALSE(r->ledger);
  EXPECT_FALSE(r->schema_version);
  EXPECT_EQ(r->removed_by, "");
  EXPECT_EQ(r->removal_trigger, "");
  EXPECT_TRUE(r->resume_argv.empty());
  EXPECT_TRUE(r->effects.empty());
  // Written back, log_path is always there (as null) and empty lists are left out.
  Json j = to_json(*r);
  EXPECT_TRUE(j["log_path"].is_null());
  EXPECT_FALSE(j.contains("resume_argv"));
  EXPECT_FALSE(j.contains("effects"));
}

// Each text breaks one rule of the reader, and the error must contain the given part. The first
// lacks both `row_name` and `cwd` and must name `row_name`. For `schema_version`, -1, 2.0 and "2"
// are refused as well as 4294967296, which is 2^32 and one past the largest `uint32_t`. Text after
// the closing brace is a syntax error, even when the receipt before it is complete.
TEST(Receipt, ReaderRefusals) {
  struct Case {
    std::string text;
    std::string want;  // substring of the error
  } cases[] = {
      {R"({"short_id":"s","harness":"h","harness_session_id":"x","created_at":"c","reaped_at":"r","resume":"z"})",
       "missing field `row_name` at line 1 column"},
      {R"({"row_name":"a","short_id":"s","harness":"h","harness_session_id":"x","created_at":"c","reaped_at":"r","resume":"z"})",
       "missing field `cwd`"},
      {std::string(kMinimal).substr(0, std::string(kMinimal).size() - 1) + R"(,"harness":"again"})",
       "duplicate field `harness`"},
      {std::string(kMinimal).substr(0, std::string(kMinimal).size() - 1) + R"(,"removal_trigger":null})",
       "invalid type: null"},
      {std::string(kMinimal).substr(0, std::string(kMinimal).size() - 1) + R"(,"schema_version":-1})", "expected u32"},
      {std::string(kMinimal).substr(0, std::string(kMinimal).size() - 1) + R"(,"schema_version":2.0})", "expected u32"},
      {std::string(kMinimal).substr(0, std::string(kMinimal).size() - 1) + R"(,"schema_version":"2"})", "expected u32"},
      {std::string(kMinimal).substr(0, std::string(kMinimal).size() - 1) + R"(,"schema_version":4294967296})",
       "expected u32"},
      {std::string(kMinimal).substr(0, std::string(kMinimal).size() - 1) +
           R"(,"effects":[{"op":"o","outcome":"kept"}]})",
       "missing field `at`"},
      {std::string(kMinimal).substr(0, std::string(kMinimal).size() - 1) + R"(,"x":{"bad":})", "syntax error"},
      {std::string(kMinimal) + " x", "syntax error"},
      {"\"text\"", "expected struct ReapReceipt"},
  };
  for (const auto& c : cases) {
    auto r = parse_receipt(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message() << " / " << c.text;
  }
}

TEST(Receipt, NestingPastTheLimitIsRefusedWhereItStarts) {
  // Ends right after an unknown key's colon, so the nested value sits under a key the reader has
  // no member for. The depth limit holds there too.
  std::string base = std::string(kMinimal).substr(0, std::string(kMinimal).size() - 1) + R"(,"x":)";
  // `nested(2)` gives `[[]]`: n levels, balanced, so only the depth can be at fault.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // The receipt object is the first level.
  ASSERT_OK(parse_receipt(base + nested(json_text::kMaxDepth - 1) + "}"));
  // The object takes one level, so `kMaxDepth - 1` arrays still fit and the next bracket is one
  // too many. That bracket is array number `kMaxDepth`, at column `base.size() + kMaxDepth`
  // counted from 1. With a limit of 3, arrays 1 and 2 would pass and the third would be refused at
  // `base.size() + 3`. Depth 50000 must report the same column, which shows that reading stops
  // there and does not descend further.
  for (size_t depth : {json_text::kMaxDepth, size_t{50000}}) {
    auto r = parse_receipt(base + nested(depth) + "}");
    ASSERT_FALSE(r) << depth;
    EXPECT_EQ(r.error().message(),
              "recursion limit exceeded at line 1 column " + std::to_string(base.size() + json_text::kMaxDepth));
  }
}

// The counterpart of the refusals: a null `log_path` reads as absent, unknown keys are skipped in
// the receipt and inside an effect, and trailing spaces are allowed. The unknown key `x` even
// appears twice, although a repeated known key is an error.
TEST(Receipt, ReaderTolerances) {
  std::string base = std::string(kMinimal).substr(0, std::string(kMinimal).size() - 1);
  auto r = parse_receipt(base + R"(,"log_path":null,"x":{"n":[1,{"y":2}]},"x":3,"schema_version":2,)"
                                R"("effects":[{"op":"o","outcome":"kept","at":"t","extra":1}]}  )");
  ASSERT_OK(r);
  EXPECT_FALSE(r->log_path);
  EXPECT_EQ(r->schema_version, 2u);
  ASSERT_EQ(r->effects.size(), 1u);
  EXPECT_FALSE(r->effects[0].detail);
}

TEST(Receipt, FileNameParts) {
  EXPECT_EQ(receipt_filename_part("Ab-9._x"), "Ab-9._x");
  EXPECT_EQ(receipt_filename_part("a b/c"), "a_b_c");
  // One character gives one underscore, however many bytes it has: the two bytes of é become "_",
  // and é followed by the three-byte € becomes "__".
  EXPECT_EQ(receipt_filename_part("\xC3\xA9"), "_");
  EXPECT_EQ(receipt_filename_part("\xC3\xA9\xE2\x82\xAC"), "__");
  EXPECT_EQ(receipt_filename_part(""), "");
  // Dots pass unchanged, even when they are the whole part.
  EXPECT_EQ(receipt_filename_part(".."), "..");
  EXPECT_EQ(receipt_file_name("claude", "a b/c"), "claude-a_b_c.json");
}

TEST(Receipt, ExpiryKeepsTheIdentityCore) {
  auto r = *parse_receipt(kMinimal);
  // A minimal receipt has nothing to drop, so the call returns false and must not leave a stamp.
  EXPECT_FALSE(expire_receipt_details(r));
  EXPECT_FALSE(r.details_expired_at);
  r.log_path = "/l";
  EXPECT_TRUE(expire_receipt_details(r));
  EXPECT_FALSE(r.log_path);
  ASSERT_TRUE(r.details_expired_at);
  std::string first = *r.details_expired_at;
  // The details went in the call before, so a repeated run reports no change.
  EXPECT_FALSE(expire_receipt_details(r));
  // A receipt that already has a stamp can gain details again. They are dropped and the call
  // returns true, but the older stamp is kept.
  r.details_expired_at = "earlier";
  r.effects.push_back({"o", "kept", {}, "t"});
  EXPECT_TRUE(expire_receipt_details(r));
  EXPECT_EQ(r.details_expired_at, "earlier");
  EXPECT_TRUE(r.effects.empty());
  EXPECT_FALSE(first.empty());
}

TEST(Receipt, NarrowingOutcomesAndSummary) {
  ReapReceipt a = *parse_receipt(kMinimal), b = a, c = a, d = a;
  a.harness_session_id = "AbC";
  // The leading space is part of the id: nothing is trimmed, so this one does not match "abc".
  b.harness_session_id = " abc";
  c.harness_session_id = "\xC3\xA9";  // é
  d.harness_session_id = "\xC3\x89";  // É
  auto got = narrow_exact_session({&a, &b, &c, &d}, "abc");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], &a);
  // Only ASCII letters are lowercased. É keeps its bytes C3 89 and does not match é, which is C3
  // A9, so only `c` is found.
  got = narrow_exact_session({&a, &b, &c, &d}, "\xC3\xA9");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], &c);
  std::vector<EffectRecord> effects = {{"a", "confirmed-removed", {}, "t"},
                                       {"b", "kept", {}, "t"},
                                       {"c", "failed", {}, "t"},
                                       {"d", "Confirmed-Removed", {}, "t"},
                                       {"e", "not-applicable", {}, "t"}};
  // Outcomes are compared with case, so "Confirmed-Removed" counts as unconfirmed although the
  // lowercase word is settled. The result holds the outcome words in record order, not the ops.
  EXPECT_EQ(unconfirmed_outcomes(effects), (std::vector<std::string>{"kept", "failed", "Confirmed-Removed"}));
  EXPECT_EQ(effect_summary({{"native-stop", "confirmed-removed", {}, "t"}, {"mux-member", "kept", {}, "t"}}),
            (std::vector<std::string>{"native-stop=confirmed-removed", "mux-member=kept"}));
}

// A live Codex row of session `sid`.
state::RegistryEntry row(const std::string& name, std::optional<std::string> sid) {
  // `legacy_provider` is left unset, so clearing `harness` on such a row leaves it without any
  // harness word.
  state::RegistryEntry e;
  e.name = name;
  e.cwd = "/w";
  e.harness = "codex";
  e.harness_session_id = std::move(sid);
  e.status = state::AgentStatus::Live;
  return e;
}

// A bare `;` would end the command when the resume line is pasted into a shell, so the id must
// appear in single quotes. `resume_argv` keeps the raw id, as the comparison with the contract's
// own argv shows.
TEST(Receipt, ResumeLineIsQuotedForEveryHarness) {
  state::RegistryEntry r = row("a", "sess;x");
  auto built = build_reap_receipt(r, std::nullopt, Writer::GcSweep);
  ASSERT_OK(built);
  EXPECT_EQ(built->removed_by, "gc-sweep");
  EXPECT_EQ(built->removal_trigger, "unattended");
  EXPECT_EQ(built->schema_version, 2u);
  EXPECT_EQ(built->retirement_contract, kRetirementContract);
  ASSERT_FALSE(built->resume_argv.empty());
  EXPECT_NE(built->resume.find("'sess;x'"), std::string::npos) << built->resume;
  // The resume form is the packaged contract's, read from the one copy the process
  // unpacked, however many receipts it builds.
  auto fresh = harness_capabilities::HarnessContract::packaged();
  ASSERT_OK(fresh);
  auto want = fresh->render_session_argv_composed("codex", "interactive_resume", "sess;x", std::nullopt, true);
  ASSERT_OK(want);
  EXPECT_EQ(built->resume_argv, *want);
  ASSERT_OK(build_reap_receipt(row("d", "s2"), std::nullopt, Writer::GcSweep));
  // At least two receipts have been built by now, yet the cached contract was parsed once. The
  // `packaged()` copy read above for comparison does not count towards it.
  EXPECT_EQ(harness_capabilities::packaged_cache().parses(), 1);
  // An empty session id is refused with the same text as an absent one.
  state::RegistryEntry none = row("b", "");
  EXPECT_EQ(build_reap_receipt(none, std::nullopt, Writer::GcSweep).error().text, "missing harness session identity");
  state::RegistryEntry noh = row("c", "x");
  noh.harness.reset();
  EXPECT_EQ(build_reap_receipt(noh, std::nullopt, Writer::GcSweep).error().text, "missing harness identity");
  // An empty `removed_by` must not cause a refusal. The file name maps `;` to "_", so "sess;x"
  // ends up in codex-sess_x.json.
  Json door = decide_reap_receipt(Json{{"row", state::encode_entry(r)}, {"removed_by", ""}});
  ASSERT_TRUE(door.contains("receipt")) << door.dump();
  EXPECT_EQ(door["file"], "codex-sess_x.json");
  EXPECT_EQ(decide_reap_receipt(Json::object())["refused"], "no row in the ask");
}

// The cases remove one setting after another to show the order: `JIV_CLAUDE_PROJECTS_DIR` is taken
// as it is, `CLAUDE_CONFIG_DIR` gets "/projects" appended, and `HOME` gives "/.claude/projects".
// With none of them set the store is null, and the receipt must still build.
TEST(Receipt, ClaudeReceiptNamesTheTranscriptStoreTheDriverReads) {
  state::RegistryEntry r = row("a", "0123abcd-0000-4000-8000-000000000001");
  r.harness = "claude";
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    Json want;
  };
  const Case cases[] = {
      {{{"JIV_CLAUDE_PROJECTS_DIR", "/p"}, {"CLAUDE_CONFIG_DIR", "/c"}, {"HOME", "/h"}}, "/p"},
      {{{"JIV_CLAUDE_PROJECTS_DIR", std::nullopt}, {"CLAUDE_CONFIG_DIR", "/c"}, {"HOME", "/h"}}, "/c/projects"},
      {{{"JIV_CLAUDE_PROJECTS_DIR", std::nullopt}, {"CLAUDE_CONFIG_DIR", std::nullopt}, {"HOME", "/h"}},
       "/h/.claude/projects"},
      {{{"JIV_CLAUDE_PROJECTS_DIR", std::nullopt}, {"CLAUDE_CONFIG_DIR", std::nullopt}, {"HOME", std::nullopt}},
       nullptr},
  };
  for (const auto& c : cases) {
    testing::EnvScope e(c.env);
    auto built = build_reap_receipt(r, std::nullopt, Writer::GcSweep);
    ASSERT_TRUE(built) << built.error().text;
    ASSERT_TRUE(built->identity);
    EXPECT_EQ((*built->identity)["store_root"], c.want);
  }
}

}  // namespace
}  // namespace jiv::receipt

namespace jiv::state {
namespace {

// The receipt names the session store the Codex driver reads: an empty or
// undecodable CODEX_HOME is no home, as it is for the driver.
TEST(ReapReceiptCodex, TheStoreRootFollowsTheOneCodexHomeRule) {
  // Filled by hand because the `row` helper lives in another namespace.
  RegistryEntry row;
  row.name = "cx";
  row.cwd = "/w";
  row.harness = "codex";
  row.harness_session_id = "thr-1";
  struct Case {
    std::optional<std::string> codex_home;
    // "/c" is used directly. The empty value and the one ending in byte FF, which is never valid
    // in UTF-8, both fall back to `HOME` and give /h/.codex/sessions.
    std::string want;
  } cases[] = {{"/c", "/c/sessions"}, {"", "/h/.codex/sessions"}, {"/c\xff", "/h/.codex/sessions"}};
  for (const auto& c : cases) {
    testing::EnvScope env({{"CODEX_HOME", c.codex_home}, {"HOME", "/h"}});
    auto r = receipt::build_reap_receipt(row, std::nullopt, receipt::Writer::GcSweep);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->identity);
    EXPECT_EQ((*r->identity)["store_root"], c.want);
  }
}

}  // namespace
}  // namespace jiv::state
