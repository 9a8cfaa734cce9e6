#include "mail/header/system_sender.h"

#include <gtest/gtest.h>

using namespace jiv::system_sender;

TEST(SystemSender, Canonical) {
  const std::pair<const char*, const char*> cases[] = {
      {"pr-nudge", "jiv/pr-nudge"},     {"jiv/pr-nudge", "jiv/pr-nudge"},
      {"PR-NUDGE", "PR-NUDGE"},         {"jiv-mail-hold", "jiv/mail-hold"},
      {"fleet-incident", "jiv/fleet-incident"}, {"ada", "ada"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonical(in), want) << in;
}

TEST(SystemSender, Recognised) {
  const std::pair<const char*, bool> cases[] = {
      {"jiv", true},  {"jiv/", true},   {"jiv/burn-watch", true}, {"lead-settle", true}, {"burn-watch", true},
      {"jivx", false}, {"ji", false},   {"ada", false},           {"Jiv", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_system_sender(name), want) << name;
}

TEST(SystemSender, GuardRefusesTheBareName) {
  EXPECT_EQ(guard_sender("jiv"),
            "mail sender 'jiv' is not a name: pass --from-name jiv/<arm> (the daemon arm or verb that sends), or "
            "send from a session");
  for (const char* ok : {"jiv/", "jiv/mail-hold", "Jiv", ""}) EXPECT_EQ(guard_sender(ok), std::nullopt) << ok;
}
