/*
 * Tests the price book from the comparison key up to the cached file. The lookup cases share one
 * catalog text, parsed directly, while the cache test writes real files and moves their
 * modification times by hand to control when a new parse is due.
 */
#include "session/model_price/model_price.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::model_price {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// "claude-opus-4-6", "shared-model" and "free-thing" appear under two providers each with
// different prices, so the price returned shows which provider answered. "sonnet-alias" differs
// from its id, and "noprices" has no models at all.
constexpr const char* kCatalog = R"({
  "openrouter": {"models": {"claude-opus-4-6": {"cost": {"input": 99, "output": 99}}}},
  "anthropic": {"models": {
    "claude-opus-4-6": {"id": "claude-opus-4-6", "cost": {"input": 15, "output": 75, "cache_read": 1.5, "cache_write": 18.75}},
    "sonnet-alias": {"id": "Claude-Sonnet-9", "cost": {"input": 3, "output": null}},
    "free-thing": {"id": "free-thing"}
  }},
  "google": {"models": {"shared-model": {"cost": {"input": 2}}, "free-thing": {"cost": {"input": 1}},
                         "google-only": {"cost": {"input": 4}}}},
  "openai": {"models": {"shared-model": {"cost": {"input": 1}}}},
  "noprices": {}
})";

TEST(ModelPrice, Normalize) {
  EXPECT_EQ(normalize("openrouter/Anthropic/Claude-Opus-4-6[1m]"), "claude-opus-4-6");
  EXPECT_EQ(normalize("  GPT-5 "), "gpt-5");
  EXPECT_EQ(normalize("vendor/"), "");
  EXPECT_EQ(normalize("a/b [x]/c"), "b");
}

// For "free-thing" the unpriced anthropic entry is met before google's price of 1, and it ends the
// search with nothing.
TEST(ModelPrice, RatesSearchOrder) {
  auto book = parse_catalog(kCatalog);
  ASSERT_TRUE(book);
  struct Case {
    const char* model;
    std::optional<std::string> hint;
    std::optional<double> input;  // none: no rates at all
  } cases[] = {
      {"claude-opus-4-6[1m]", std::nullopt, 15},
      {"claude-opus-4-6", std::string("openrouter"), 99},  // a listed hint goes first
      {"claude-opus-4-6", std::string("nowhere"), 15},     // an unlisted one changes nothing
      {"shared-model", std::nullopt, 1},                   // openai before google
      {"shared-model", std::string("google"), 2},
      {"google-only", std::string("google"), 4},  // searched first and again in its place
      {"google-only", std::nullopt, 4},
      {"claude-sonnet-9", std::nullopt, 3},  // matched by its id, not its key
      {"free-thing", std::nullopt, std::nullopt},  // the first match has no cost: nothing
      {"unknown", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = book->rates(c.model, c.hint);
    ASSERT_EQ(r.has_value(), c.input.has_value()) << c.model;
    if (r) {
      EXPECT_EQ(r->input, c.input) << c.model;
    }
  }
  // The null output price and the cache read price that is not there both come out as absent.
  auto sonnet = book->rates("claude-sonnet-9", std::nullopt);
  EXPECT_FALSE(sonnet->output);
  EXPECT_FALSE(sonnet->cache_read);
}

// The texts fail one type check each: a string as price, a list as models, a number as provider, a
// number as model entry, an array at the top, and text that is no JSON.
TEST(ModelPrice, MalformedCatalogs) {
  for (const char* text : {R"({"a": {"models": {"m": {"cost": {"input": "3"}}}}})", R"({"a": {"models": []}})",
                           R"({"a": 1})", R"({"a": {"models": {"m": 2}}})", R"([1])", "not json"})
    EXPECT_FALSE(parse_catalog(text)) << text;
  // Members the parser does not look up, such as "other" and "x", may hold a value of any type.
  EXPECT_TRUE(parse_catalog(R"({"a": {"other": 1}, "b": {"models": {"m": {"cost": {"input": 3, "x": "y"}}}}})"));
}

TEST(ModelPrice, StateDir) {
  {
    t::EnvScope env({{"JIV_STATE_DIR", std::string()}, {"HOME", std::string("/h")}});
    EXPECT_EQ(state_dir(), fs::path("/h/.jiv"));
  }
  {
    t::EnvScope env({{"JIV_STATE_DIR", std::string("/s")}});
    EXPECT_EQ(state_dir(), fs::path("/s"));
  }
}

TEST(ModelPrice, BookFollowsTheFile) {
  const fs::path state = t::tree() / "state";
  const fs::path file = state / "cache" / "models-dev.json";
  // There is no file yet, so reading its modification time fails and no book is given.
  EXPECT_EQ(price_book(state), nullptr);
  t::write_file(file, R"({"anthropic": {"models": {"m": {"cost": {"input": 1}}}}})");
  auto first = price_book(state);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(price_book(state), first) << "the same file is not parsed again";

  // A new modification time is parsed again.
  t::write_file(file, R"({"anthropic": {"models": {"m": {"cost": {"input": 2}}}}})");
  // The time is pushed forward explicitly because two writes close together may get the same time,
  // and the cached book would then be returned.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  auto second = price_book(state);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->rates("m", std::nullopt)->input, 2);
  EXPECT_EQ(first->rates("m", std::nullopt)->input, 1) << "an earlier holder keeps its book";

  // Invalid JSON gives nothing, and the old book in the slot is not used again.
  t::write_file(file, "{broken");
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(10));
  EXPECT_EQ(price_book(state), nullptr);
  EXPECT_EQ(price_book(state), nullptr);
}

}  // namespace
}  // namespace jiv::model_price
