/*
 * Feeds the parsers and list helpers short literal inputs and compares the results as flat
 * strings. `models_of` renders model, provider and route together, so one expected list checks
 * order, dropped repeats and field values at once, while ids are checked on their own. Only the
 * cache path test depends on the environment, which it sets through scope objects.
 */
#include "history/model_catalog/choices.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::model_catalog {
namespace {

using Strings = std::vector<std::string>;

// A missing provider is written as `-`, which keeps it apart from an empty one: `a|-|` against
// `a||`.
Strings models_of(const std::vector<ModelChoice>& list) {
  Strings out;
  for (const auto& c : list) out.push_back(c.model + "|" + c.provider.value_or("-") + "|" + c.route);
  return out;
}

TEST(ModelChoices, CodexCacheVisibleAndHidden) {
  auto [shown, hidden] = parse_codex_models(R"({"models":[
      {"slug":"a"},{"slug":"h","visibility":"hide"},{"slug":"h","visibility":"hide"},
      {"slug":" s "},{"slug":""},{"slug":"a","visibility":"list"},{"slug":7},{"visibility":"hide"},
      {"slug":"h"}]})");
  // Slugs are kept untrimmed and even empty, while a number or a missing slug is skipped. `h` is
  // in both lists because its last entry carries no visibility.
  EXPECT_EQ(models_of(shown), (Strings{"a|-|", " s |-|", "|-|", "h|-|"}));
  EXPECT_EQ(hidden, Strings{"h"});
  for (const char* bad : {R"({"models":{"slug":"a"}})", "not json", "[]"}) {
    auto [s2, h2] = parse_codex_models(bad);
    EXPECT_TRUE(s2.empty() && h2.empty()) << bad;
  }
}

TEST(ModelChoices, OpencodeLinesNeedAProvider) {
  // Only a line's outer blanks go, so `zai / glm` keeps its inner ones in the model although its
  // provider is trimmed to `zai`. The second `anthropic/claude-x` equals the first only after
  // trimming.
  const auto got = parse_opencode_models("   anthropic/claude-x   \r\nnoslash\n/lead\n\n anthropic/claude-x\nzai / glm\n");
  EXPECT_EQ(models_of(got), (Strings{"anthropic/claude-x|anthropic|", "zai / glm|zai|"}));
  EXPECT_EQ(got[0].id, "anthropic/claude-x");
}

TEST(ModelChoices, AccountRecordsResolveProviderModelAndRoute) {
  auto got = parse_configured_account_models(R"({"value":[
      {"harness":"claude","route":"openrouter/anthropic/claude-x"},
      {"harness":"claude","model":"anthropic/claude-x"},
      {"harness":"codex","provider":"zai","model":"zai/glm"},
      {"harness":"codex","model_name":"","model":"m","route":"nosl"},
      {"harness":"codex","model_name":"","model":"m","route":"p/q"},
      {"harness":"codex","provider":"zai","model":"zai/"},
      {"harness":"codex","route_provider_id":null,"provider":"x","model":"plain"},
      {"harness":"codex","provider":"zai","model":"zai/glm","route":"other"},
      {"model":"orphan"}]})");
  ASSERT_TRUE(got) << got.error();
  // These stay two choices: the first is served by `openrouter` and keeps `anthropic/` in its
  // model, the second takes `anthropic` from the model and loses the prefix.
  EXPECT_EQ(models_of(got->at("claude")), (Strings{"anthropic/claude-x|openrouter|openrouter/anthropic/claude-x",
                                                     "claude-x|anthropic|anthropic/claude-x"}));
  // The empty `model_name` sends both `m` records to their routes: `nosl` yields nothing and `p/q`
  // yields `q`. In the same way the null `route_provider_id` hides provider `x`, so `plain` has
  // none.
  EXPECT_EQ(models_of(got->at("codex")), (Strings{"glm|zai|zai/glm", "q|p|p/q", "plain|-|"}))
      << "a present model_name blocks the fall-back; a repeat of the same model and provider is dropped";
  // An unset `error` marks text that must parse; `harnesses` is compared only then.
  struct Case {
    const char* text;
    std::optional<std::string> error;
    size_t harnesses;
  } cases[] = {
      {R"({"value":null})", std::nullopt, 0},
      {R"({"value":{}})", "account records response had no value list", 0},
      {R"({"other":1})", "account records response had no value list", 0},
      {"not json", "account records response was unreadable", 0},
  };
  for (const auto& c : cases) {
    auto r = parse_configured_account_models(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->size(), c.harnesses);
    }
  }
}

TEST(ModelChoices, MergeComparesModelAndProviderOnly) {
  std::vector<ModelChoice> list{plain_choice("m")};
  ModelChoice other = plain_choice("m");
  other.provider = "p";
  ModelChoice same = plain_choice("m");
  same.id = "different id";
  same.route = "r";
  // `other` differs by provider and is added once although passed twice. `same` differs only in id
  // and route, so it counts as held.
  merge_model_choices(list, {other, same, other});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "m");
  EXPECT_EQ(list[1].provider, "p");
}

TEST(ModelChoices, FiltersSplitAndGroupOrder) {
  auto mk = [](const char* model, std::optional<std::string> provider) {
    ModelChoice c = plain_choice(model);
    c.provider = std::move(provider);
    return c;
  };
  const std::vector<ModelChoice> list{mk("a", "zai"), mk("b", std::nullopt), mk("c", "anthropic"), mk("d", "zai"),
                                      mk("e", "claude")};
  EXPECT_EQ(models_of(without_models(list, {"b", "d"})), (Strings{"a|zai|", "c|anthropic|", "e|claude|"}));
  auto [native, rest] = split_native(list, "zai");
  EXPECT_EQ(models_of(native), (Strings{"a|zai|", "d|zai|"}));
  EXPECT_EQ(rest.size(), 3u);
  Strings order;
  // `b` has no provider and `e` names `claude`, so both fall into the harness's group, which comes
  // last although `claude` sorts before `zai`.
  for (const auto& [key, group] : picker_groups(list, "claude")) order.push_back(key + ":" + std::to_string(group.size()));
  EXPECT_EQ(order, (Strings{"anthropic:1", "zai:2", "claude:2"}));
}

TEST(ModelChoices, ProviderOfARouteAndTheCodexCachePath) {
  EXPECT_EQ(provider_from_route(" a /b/c"), "a");
  EXPECT_FALSE(provider_from_route("abc"));
  EXPECT_FALSE(provider_from_route(" /x"));
  {
    // An empty CODEX_HOME still counts as set, so the path is relative and HOME is not consulted.
    // The inner block ends this scope before the next one is built.
    jiv::testing::EnvScope env({{"CODEX_HOME", ""}, {"HOME", "/h"}});
    EXPECT_EQ(codex_models_cache_path(), std::filesystem::path("models_cache.json"));
  }
  jiv::testing::EnvScope env({{"CODEX_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_FALSE(codex_models_cache_path());
}

}  // namespace
}  // namespace jiv::model_catalog
