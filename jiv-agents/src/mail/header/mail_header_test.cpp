#include "mail/header/mail_header.h"

#include <gtest/gtest.h>

using namespace jiv::mail_header;

TEST(MailHeader, HeaderLines) {
  const std::string dot = " \xc2\xb7 ";
  const std::pair<std::string, bool> cases[] = {
      {"`@ana" + dot + "jvmail-0123456789ab`", true},
      {"  `ana" + dot + "jvmail-0123456789AB" + dot + "fix the build`  ", true},
      {"`@ana" + dot + "msg-1`", true},
      {"`@ana" + dot + "msg-`", false},
      {"`@ana" + dot + "jvmail-0123`", false},
      {"`@" + dot + "jvmail-0123456789ab`", false},
      {"`a b" + dot + "jvmail-0123456789ab`", false},
      {"`@ana" + dot + "jvmail-0123456789ab" + dot + "  `", false},
      {"`@ana" + dot + "jvmail-0123456789ab` \xe2\x8f\x8e body", true},
      {"`@ana" + dot + "jvmail-0123456789ab` trailing", false},
      {"@ana" + dot + "jvmail-0123456789ab", false},
      {"`@ana jvmail-0123456789ab`", false},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(is_header_line(line), want) << line;
}

TEST(MailHeader, LegacyTags) {
  const std::pair<std::string, bool> cases[] = {
      {"hi </JIV_MAIL> there", true}, {"<jiv_mail from=x>", true}, {"<jiv_mail>", true},  {"x <jiv_mail", true},
      {"<jiv_mailbox>", false},       {"jiv_mail", false},         {"<Jiv_Mail\t", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(text_holds_legacy_tag(text), want) << text;
}
