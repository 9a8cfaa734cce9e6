/*
 * Sorts a text into one class by ordered tests on what is left after trimming it and cutting at
 * most one reminder block. The cut has to come first, because a reminder ahead of a mail header or
 * a command tag would keep the later tests from seeing it. The first test that matches decides,
 * and a text that passes them all is Operator, the one result that carries words.
 */
#include "evidence/provenance/provenance.h"

#include "base/text/text.h"
#include "mail/header/mail_header.h"

namespace jiv::provenance {

namespace {

constexpr std::string_view kReminderOpen = "<system-reminder>";
constexpr std::string_view kReminderClose = "</system-reminder>";
constexpr std::string_view kContinuation = "This session is being continued from a previous conversation";

// The text with its first complete reminder block cut out.
std::string without_first_reminder(std::string_view text) {
  const auto open = text.find(kReminderOpen);
  if (open == std::string_view::npos) return std::string(text);
  // The search starts past the open tag, so a close tag standing earlier is never paired with it.
  // With no close the text stays whole.
  const auto close = text.find(kReminderClose, open + kReminderOpen.size());
  if (close == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, open));
  out += text.substr(close + kReminderClose.size());
  return out;
}

bool is_bare_command(std::string_view text) {
  return text.starts_with("<command-name>") || text.starts_with("<command-message>") ||
         text.starts_with("<local-command-stdout>") || text.starts_with("<local-command-stderr>") ||
         text.starts_with("<local-command-caveat>");
}

}  // namespace

Classified classify_text(std::string_view text) {
  const std::string cut = without_first_reminder(text::trim(text));
  // `t` points into `cut`, which must outlive it; this second trim drops the white space the
  // removed block leaves at either end.
  const std::string_view t = text::trim(cut);
  if (t.empty()) return {TextClass::NoUserText, std::nullopt};
  switch (mail_header::classify(t)) {
    case mail_header::MailFraming::Header:
    case mail_header::MailFraming::LegacyTag:
      return {TextClass::Mail, std::nullopt};
    case mail_header::MailFraming::CrossSession:
      return {TextClass::CrossSession, std::nullopt};
    case mail_header::MailFraming::Bare:
      break;
  }
  if (t.starts_with(kContinuation)) return {TextClass::ContinuationSummary, std::nullopt};
  if (is_bare_command(t)) return {TextClass::BareCommand, std::nullopt};
  return {TextClass::Operator, std::string(t)};
}

}  // namespace jiv::provenance
