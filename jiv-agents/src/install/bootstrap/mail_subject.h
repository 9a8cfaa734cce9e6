#pragma once
// A `mail send` subject is taken out of the forwarded words and checked before
// anything is searched for, so that a subject the mail store would refuse never
// costs a front-end start, and the front end reads it from JIV_MAIL_SUBJECT.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::bootstrap {

/// The forwarded words with every subject option taken out, and the last subject.
struct PeeledSubject {
  std::vector<std::string> kept;
  std::optional<std::string> subject;
};

/// Only where `mail` and `send` stand side by side: `--subject=TEXT` and
/// `--subject TEXT` (TEXT empty or not an option) leave the words, anywhere.
PeeledSubject peel_mail_subject(std::span<const std::string> args);

/// One line, at most 80 characters, without a backtick or " · ".
bool subject_allowed(std::string_view subject);

/// The refusal of a subject that is not allowed.
inline constexpr const char* kSubjectRefusal =
    "jiv mail send: --subject must be one line, at most 80 characters, without a backtick or ' \u00b7 '";

}  // namespace jiv::bootstrap
