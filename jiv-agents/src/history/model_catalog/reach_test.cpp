/*
 * Pins down how reach_rows sorts providers into ready and held rows, along with the table parser
 * and the vendor address lookup. Stub key checks take the place of a real one, and rows are
 * compared as short strings made by show. The expectations on zai, deepseek and the harnesses rest
 * on the content of the embedded table and must change with it.
 */
#include "history/model_catalog/reach.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::model_catalog {
namespace {

using Strings = std::vector<std::string>;
using Json = nlohmann::ordered_json;

const ModelReach& table() {
  static const ModelReach r = parse_reach(default_reach_text());
  return r;
}

// Dereferences the parse result unchecked, so the fixture text must be a valid catalog.
Catalog catalog_of(const char* text) { return *parse(text); }

// deepseek has neither api nor npm, so an own-list harness skips it while its vendor row still
// finds its model. zai and oai carry an address and an OpenAI package, which decide the protocol
// when a record is matched by host.
constexpr const char* kReachCatalog =
    R"({"zai":{"env":["ZAI_CAT"],"api":"https://api.z.ai/v1","npm":"@ai-sdk/openai-compatible","models":{"glm":{}}},)"
    R"("deepseek":{"env":["DS"],"models":{"ds-chat":{}}},)"
    R"("oai":{"env":["OAI_KEY"],"api":"https://oai.example/v1/v1","npm":"@ai-sdk/openai","models":{"o1":{},"o2":{}}},)"
    R"("anthropic":{"env":["ANTHROPIC_API_KEY"],"api":"https://api.anthropic.com","npm":"@ai-sdk/anthropic","models":{"claude-x":{}}}})";

// Rows as "provider/model state[: detail]".
Strings show(const std::vector<ModelChoice>& rows) {
  Strings out;
  for (const auto& r : rows) {
    // For own-list rows the id already holds the provider, so it appears twice, as in oai/oai/o2.
    std::string s = r.provider.value_or("-") + "/" + r.id;
    switch (r.state.kind) {
      case ModelState::Kind::Ready: s += " ready"; break;
      case ModelState::Kind::NeedsKey: s += " key[" + r.state.env + "]"; break;
      case ModelState::Kind::Unroutable: s += " no: " + r.state.reason; break;
    }
    out.push_back(s);
  }
  return out;
}

// Succeeds only if variable and file both arrive as the vendor's endpoint gives them, so it also
// shows that the catalog's ZAI_CAT did not win.
bool zai_key_only(const std::string& env, const std::optional<std::string>& file) {
  return env == "ZAI_API_KEY" && file == "~/.jiv/.env";
}
bool no_key(const std::string&, const std::optional<std::string>&) { return false; }

TEST(ModelReachTable, TheEmbeddedTableAndTheVendorEndpoints) {
  const auto& r = table();
  EXPECT_EQ(r.harness.at("claude").routes, Strings{"anthropic"});
  EXPECT_EQ(r.harness.at("codex").native_catalog, "openai");
  EXPECT_TRUE(r.harness.at("codex").routes.empty());
  EXPECT_TRUE(r.harness.at("opencode").own_list);
  EXPECT_TRUE(r.vendor.at("zai").builtin);
  EXPECT_EQ(r.vendor.at("deepseek").anthropic->key_env, "DEEPSEEK_API_KEY");
  EXPECT_FALSE(r.vendor.at("deepseek").anthropic->key_file);
  EXPECT_TRUE(vendor_base_url("zai", "anthropic")->ends_with("/api/anthropic"));
  EXPECT_TRUE(vendor_base_url("deepseek", "anthropic")->ends_with("/anthropic"));
  EXPECT_FALSE(vendor_base_url("zai", "openai"));
  EXPECT_FALSE(vendor_base_url("nobody", "anthropic"));
  // The number in routes and native_catalog = 3 vanish without an error. An empty anthropic table
  // still makes an endpoint, while vendor w, without the table, has none.
  const auto parsed = parse_reach("[harness.x]\nroutes = [1, \"a\"]\nnative_catalog = 3\n[vendor.v]\nanthropic = {}\n[vendor.w]\n");
  EXPECT_EQ(parsed.harness.at("x").routes, Strings{"a"});
  EXPECT_FALSE(parsed.harness.at("x").native_catalog);
  ASSERT_TRUE(parsed.vendor.at("v").anthropic);
  EXPECT_EQ(parsed.vendor.at("v").anthropic->base_url, "");
  EXPECT_FALSE(parsed.vendor.at("w").anthropic);
}

// With its key found the builtin zai is ready, while deepseek has no record and must first have
// its settings written. zai is routable because the vendor's anthropic endpoint outranks the
// catalog's npm.
TEST(ModelReachRows, ClaudeGetsTheBuiltinVendorAndAskedSettingsForTheOthers) {
  const auto cat = catalog_of(kReachCatalog);
  auto [ready, held] = reach_rows("claude", table(), nullptr, nullptr, &cat, zai_key_only);
  EXPECT_EQ(show(ready), Strings{"zai/glm ready"});
  ASSERT_EQ(show(held), Strings{"deepseek/ds-chat key[DEEPSEEK_API_KEY]"});
  EXPECT_EQ(held[0].state.hints.at(0),
            "jiv config set model_routing.providers.deepseek.protocol=anthropic model_routing.providers.deepseek.base_url=" +
                *vendor_base_url("deepseek", "anthropic") + " model_routing.providers.deepseek.api_key_env=DEEPSEEK_API_KEY");
  EXPECT_EQ(held[0].state.hints.at(1), "export DEEPSEEK_API_KEY=<your key>");
  EXPECT_EQ(held[0].api_key_env, "DEEPSEEK_API_KEY");

  auto [r2, h2] = reach_rows("claude", table(), nullptr, nullptr, &cat, no_key);
  EXPECT_TRUE(r2.empty());
  ASSERT_EQ(show(h2).at(1), "zai/glm key[ZAI_API_KEY]");
  EXPECT_EQ(h2[1].state.hints, (Strings{"export ZAI_API_KEY=<your key>", "or put the key in the file ~/.jiv/.env"}));
  EXPECT_EQ(h2[1].api_key_file, "~/.jiv/.env");
}

// The codex entry has no routes, so even zai with its key found is unroutable, and the reason
// takes the form meant for an empty route list.
TEST(ModelReachRows, CodexIsNeverRoutedAndOtherHarnessesGetNothing) {
  const auto cat = catalog_of(kReachCatalog);
  auto [ready, held] = reach_rows("codex", table(), nullptr, nullptr, &cat, zai_key_only);
  EXPECT_TRUE(ready.empty());
  EXPECT_EQ(show(held), (Strings{"deepseek/ds-chat no: jiv cannot launch a routed codex model yet (deepseek serves anthropic)",
                                 "zai/glm no: jiv cannot launch a routed codex model yet (zai serves anthropic)"}));
  for (const char* h : {"gemini", "unknown"}) {
    auto [a, b] = reach_rows(h, table(), nullptr, nullptr, &cat, zai_key_only);
    EXPECT_TRUE(a.empty() && b.empty()) << h;
  }
}

TEST(ModelReachRows, ConfiguredRecordsWinAndNameTheirModels) {
  const auto cat = catalog_of(kReachCatalog);
  // oai and viaurl give no protocol, so theirs comes from the catalog entry with the same host,
  // whatever the letter case. mine sets empty strings, which count as values; its tier other/x
  // belongs to other, which has no record and so no rows.
  const Json routing = Json::parse(R"({"value":{"providers":{
      "oai":{"base_url":"https://OAI.example/x","tier_models":{"big":"oai/o3","small":"o1"},"haiku_model":"o4"},
      "mine":{"protocol":"anthropic","base_url":"","api_key_env":"","tier_models":{"a":"other/x","b":"m1"}},
      "viaurl":{"base_url":"https://API.Z.AI/v1/x"},
      "bad":7}}})");
  AccountModels accounts;
  ModelChoice acct = plain_choice("m2");
  acct.provider = "mine";
  accounts["claude"] = {acct};
  // Finds a key only for an empty variable name, so mine turns ready while zai, with ZAI_API_KEY,
  // stays held.
  const auto has_key = [](const std::string& env, const std::optional<std::string>&) { return env.empty(); };
  auto [ready, held] = reach_rows("claude", table(), &routing, &accounts, &cat, has_key);
  const auto rows = show(held);
  EXPECT_EQ(show(ready), (Strings{"mine/m1 ready", "mine/m2 ready"}))
      << "configured and routable with its key found: the empty variable and base url it sets win";
  EXPECT_NE(std::find(rows.begin(), rows.end(), "oai/o1 no: claude speaks anthropic; oai serves openai"), rows.end());
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const std::string& s) { return s.starts_with("oai/"); }), 4)
      << "the catalog's o1 and o2, found by the record's host, then o3 and o4 the record names";
  EXPECT_NE(std::find(rows.begin(), rows.end(), "viaurl/glm no: claude speaks anthropic; viaurl serves openai"), rows.end());
  for (const auto& r : rows) EXPECT_FALSE(r.starts_with("other/") || r.starts_with("bad/")) << r;

  auto [r2, h2] = reach_rows("claude", table(), &routing, &accounts, &cat, no_key);
  EXPECT_TRUE(r2.empty());
  const auto mine = std::find_if(h2.begin(), h2.end(), [](const ModelChoice& c) { return c.provider == "mine"; });
  ASSERT_NE(mine, h2.end());
  // mine is configured but has no variable name, so the hint asks for one in place of an export
  // line.
  EXPECT_EQ(mine->state.hints, Strings{"jiv config set model_routing.providers.mine.api_key_env=<ENV VAR>"});
}

// The record's empty api_key_env overrides the vendor's ZAI_API_KEY, which leaves the state with
// no variable to name.
TEST(ModelReachRows, KeySettingHintWithoutAVariable) {
  const Json routing = Json::parse(R"({"value":{"providers":{"zai":{"api_key_env":""}}}})");
  auto [ready, held] = reach_rows("claude", table(), &routing, nullptr, nullptr, no_key);
  ASSERT_EQ(held.size(), 0u) << "without a catalog zai's only models come from the records, and it names none";
  const Json named = Json::parse(R"({"value":{"providers":{"zai":{"api_key_env":"","haiku_model":"glm-air"}}}})");
  auto [r2, h2] = reach_rows("claude", table(), &named, nullptr, nullptr, no_key);
  ASSERT_EQ(show(h2), Strings{"zai/glm-air key[]"});
  EXPECT_EQ(h2[0].state.hints.at(0), "jiv config set model_routing.providers.zai.api_key_env=<ENV VAR>");
  EXPECT_FALSE(h2[0].api_key_env) << "an empty variable is not set on the row";
}

// Covers both ways an account hides a catalog model: o1 by bare id, anthropic/claude-x with its
// provider. The rest is held whatever the key check would say, as this path does not call it.
TEST(ModelReachRows, OpencodeOffersTheCatalogLessWhatItsAccountsName) {
  const auto cat = catalog_of(kReachCatalog);
  AccountModels accounts;
  accounts["opencode"] = {plain_choice("o1"), plain_choice("anthropic/claude-x")};
  auto [ready, held] = reach_rows("opencode", table(), nullptr, &accounts, &cat, zai_key_only);
  EXPECT_TRUE(ready.empty());
  EXPECT_EQ(show(held), (Strings{"oai/oai/o2 key[OAI_KEY]", "zai/zai/glm key[ZAI_CAT]"}))
      << "deepseek has no api or npm and is skipped";
  EXPECT_EQ(held[0].model, "o2");
  EXPECT_EQ(held[0].api_key_env, "OAI_KEY");
  auto [a, b] = reach_rows("opencode", table(), nullptr, &accounts, nullptr, zai_key_only);
  EXPECT_TRUE(a.empty() && b.empty());
}

// The vendor vv has no endpoint of its own, so protocol, address and variable all come from the
// catalog entry cat.
TEST(ModelReachRows, ACatalogApiLosesOneTrailingVersion) {
  const auto reach = parse_reach("[harness.claude]\nroutes = [\"anthropic\"]\n[vendor.vv]\ncatalog = \"cat\"\n");
  const auto cat = catalog_of(R"({"cat":{"env":["CK"],"api":"https://x.example/v1/v1","npm":"@ai-sdk/anthropic","models":{"m":{}}}})");
  auto [ready, held] = reach_rows("claude", reach, nullptr, nullptr, &cat, no_key);
  ASSERT_EQ(show(held), Strings{"vv/m key[CK]"});
  // The space that ends the search text proves the address stops after one /v1.
  EXPECT_NE(held[0].state.hints.at(0).find(".base_url=https://x.example/v1 "), std::string::npos) << held[0].state.hints[0];
  EXPECT_EQ(held[0].state.hints.at(1), "export CK=<your key>");
}

}  // namespace
}  // namespace jiv::model_catalog
