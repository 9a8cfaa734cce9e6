/*
 * Runs classify_text over a table of texts and compares both the class and the optional words, so
 * a text handed out with any class but Operator fails as well. The rows also fix the edge cases of
 * the reminder cut: only the first block goes, an unclosed one stays, and mail behind a reminder
 * is still mail.
 */
#include "evidence/provenance/provenance.h"

#include <gtest/gtest.h>

#include "mail/header/mail_header.h"

using namespace jiv::provenance;

TEST(Provenance, OnlyTheOperatorsOwnWordsCarryText) {
  // The header comes from the mail code's own renderer, so these rows follow its format instead of
  // a copy of it.
  const std::string header = jiv::mail_header::render_header(false, "peer", "jvmail-0123456789ab", std::nullopt);
  struct Case {
    std::string text;
    TextClass kind;
    std::optional<std::string> words;
  } cases[] = {
      {"  fix the build please \n", TextClass::Operator, "fix the build please"},
      {"<system-reminder>be brief</system-reminder>\n  run it", TextClass::Operator, "run it"},
      {"a <system-reminder>x</system-reminder> b <system-reminder>y</system-reminder>", TextClass::Operator,
       "a  b <system-reminder>y</system-reminder>"},
      {"<system-reminder>unclosed", TextClass::Operator, "<system-reminder>unclosed"},
      {"<system-reminder>only this</system-reminder>  ", TextClass::NoUserText, std::nullopt},
      {"   ", TextClass::NoUserText, std::nullopt},
      {header + "\nhello", TextClass::Mail, std::nullopt},
      {"<system-reminder>r</system-reminder>\n" + header + "\nhello", TextClass::Mail, std::nullopt},
      {"<jiv_mail from=\"a\" id=\"jvmail-0123456789ab\">hi</jiv_mail>", TextClass::Mail, std::nullopt},
      {"<cross-session-message from=\"x\">hi</cross-session-message>", TextClass::CrossSession, std::nullopt},
      {"This session is being continued from a previous conversation that ran out of context.",
       TextClass::ContinuationSummary, std::nullopt},
      {"<command-name>/compact</command-name>", TextClass::BareCommand, std::nullopt},
      {"<local-command-stdout>done</local-command-stdout>", TextClass::BareCommand, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = classify_text(c.text);
    // EXPECT lets the loop go on after a mismatch, and the streamed text tells which row failed.
    EXPECT_EQ(got.kind, c.kind) << c.text;
    EXPECT_EQ(got.text, c.words) << c.text;
  }
}
