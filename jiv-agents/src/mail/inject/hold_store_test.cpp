/*
 * Pins down three things about the hold store: how tokens become keys, which keys may become file
 * names, and which directory wins as the root. The first two are plain tables; the last writes a
 * config file in a test tree and sets the environment around each check.
 */
#include "mail/inject/hold_store.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace t = jiv::testing;
using namespace jiv::mail_hold;

TEST(IdentityKey, KeepsSesIdsAndLowerCasesTheRest) {
  // "ses_" at four bytes is the shortest token kept by the prefix rule; "SES_AbC" does not begin
  // with it in that case and is lower-cased whole.
  struct Case {
    std::string token, key;
  } cases[] = {
      {"ses_AbC", "ses_AbC"},
      {"SES_AbC", "ses_abc"},
      {"ses", "ses"},
      {"ses_", "ses_"},
      {"ABC-Def", "abc-def"},
      {"ÉLAN", "élan"},
      {"3F2A0000-aaaa", "3f2a0000-aaaa"},
  };
  for (const auto& c : cases) EXPECT_EQ(identity_key(c.token), c.key) << c.token;
}

TEST(IdentityKey, OnlySessionIdAndNameCharactersNameAFile) {
  struct Case {
    std::string key;
    bool storable;
  } cases[] = {
      {"3f2a9c1e-0b4d-4c6f-8e2a-1234567890ab", true},
      {"ses_01HzQ", true},
      {"élan", true},
      {"worker.two_x", true},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"../../etc/passwd", false},
      {"a/b", false},
      {"a b", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"\xff", false},
  };
  // Both path functions must refuse exactly the keys that key_is_storable refuses, so each case
  // checks all three.
  for (const auto& c : cases) {
    EXPECT_EQ(key_is_storable(c.key), c.storable) << c.key;
    EXPECT_EQ(hold_sidecar_path(c.key).has_value(), c.storable) << c.key;
    EXPECT_EQ(parked_dir(c.key).has_value(), c.storable) << c.key;
  }
}

TEST(HoldStore, PlacesFollowJivHomeThenConfiguredStateDir) {
  const auto home = t::tree() / "home";
  t::write_file(home / ".jiv/config.toml", "[paths]\nstate_dir = \"~/elsewhere\"\n");
  {
    // JIV_HOME wins although the config file written above names another directory.
    t::EnvScope env({{"JIV_HOME", (t::tree() / "jh").string()}, {"HOME", home.string()}});
    EXPECT_EQ(hold_dir(), t::tree() / "jh/mail-hold");
    EXPECT_EQ(*hold_sidecar_path("abc"), t::tree() / "jh/mail-hold/abc.json");
    EXPECT_EQ(*parked_dir("abc"), t::tree() / "jh/mail-hold/abc.parked");
  }
  struct Case {
    std::string config;
    std::filesystem::path root;
  } cases[] = {
      {"[paths]\nstate_dir = \"~/elsewhere\"\n", home / "elsewhere"},
      {"[paths]\nstate_dir = \"/abs/dir\"\n", "/abs/dir"},
      {"[paths]\nstate_dir = \"relative/dir\"\n", home / ".jiv"},
      {"[paths]\nstate_dir = 7\n", home / ".jiv"},
      {"not toml [[[", home / ".jiv"},
  };
  // A relative path, a number and text that does not parse are each ignored, leaving the default
  // .jiv under HOME.
  for (const auto& c : cases) {
    t::write_file(home / ".jiv/config.toml", c.config);
    t::EnvScope env({{"JIV_HOME", std::nullopt}, {"HOME", home.string()}});
    EXPECT_EQ(state_root(), c.root) << c.config;
  }
}
