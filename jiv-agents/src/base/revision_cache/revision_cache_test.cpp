/*
 * Checks a cache that holds one entry of key, revision and value. The table test starts each row
 * with a fresh cache, fills it when the row names a held key, and compares one lookup with the
 * wanted result. The second test walks one cache through store, replace and clear, so its steps
 * depend on their order.
 */
#include "base/revision_cache/revision_cache.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

using jiv::revision_cache::RevisionCache;
using jiv::revision_cache::WhenUnknown;

TEST(RevisionCache, LookupTable) {
  struct Case {
    const char* what;
    std::optional<std::string> held_key;  // nothing: the cache holds nothing
    std::string key;
    // Nothing here means the current revision is unknown, the one case in which `when` decides the
    // result.
    std::optional<int64_t> current;
    WhenUnknown when;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"empty cache", std::nullopt, "a", 7, WhenUnknown::KeepHeld, std::nullopt},
      {"empty cache, unknown revision", std::nullopt, "a", std::nullopt, WhenUnknown::KeepHeld, std::nullopt},
      {"same key and revision", "a", "a", 7, WhenUnknown::Reload, 1},
      {"same key and revision, keeping", "a", "a", 7, WhenUnknown::KeepHeld, 1},
      {"newer revision", "a", "a", 8, WhenUnknown::KeepHeld, std::nullopt},
      {"older revision", "a", "a", 6, WhenUnknown::Reload, std::nullopt},
      {"unknown revision, reload", "a", "a", std::nullopt, WhenUnknown::Reload, std::nullopt},
      {"unknown revision, keep", "a", "a", std::nullopt, WhenUnknown::KeepHeld, 1},
      {"other key", "a", "b", 7, WhenUnknown::Reload, std::nullopt},
      {"other key, unknown revision, keep", "a", "b", std::nullopt, WhenUnknown::KeepHeld, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RevisionCache<std::string, int> cache;
    // A filled cache is at revision 7 with value 1, so a `current` of 6 or 8 misses and a wanted 1
    // is a hit.
    if (c.held_key) cache.store(*c.held_key, 7, 1);
    EXPECT_EQ(cache.lookup(c.key, c.current, c.when), c.want);
  }
}

TEST(RevisionCache, StoreReplacesAndClearForgets) {
  RevisionCache<std::string, int> cache;
  EXPECT_FALSE(cache.held());
  cache.store("a", 1, 10);
  cache.store("b", 2, 20);
  EXPECT_EQ(cache.lookup("a", 1, WhenUnknown::KeepHeld), std::nullopt);
  EXPECT_EQ(cache.lookup("b", 2, WhenUnknown::Reload), 20);
  auto held = cache.held();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->key, "b");
  EXPECT_EQ(held->revision, 2);
  EXPECT_EQ(held->value, 20);
  cache.clear();
  EXPECT_FALSE(cache.held());
  // KeepHeld with an unknown revision would still return 20 if the entry were held, so a miss
  // proves it gone.
  EXPECT_EQ(cache.lookup("b", std::nullopt, WhenUnknown::KeepHeld), std::nullopt);
}
