/*
 * Splits the subject off a `mail send` command line and judges it against the one-line rule; both
 * functions are pure and keep no state.
 */
#include "install/bootstrap/mail_subject.h"

#include "base/text/text.h"

namespace jiv::bootstrap {

PeeledSubject peel_mail_subject(std::span<const std::string> args) {
  PeeledSubject out;
  // Words are matched as text; the words passed on keep their bytes.
  std::vector<std::string> shown;
  shown.reserve(args.size());
  for (const auto& a : args) shown.push_back(text::utf8_lossy(a));
  bool pair = false;
  // One adjacent pair anywhere is enough, so words before `mail` do not matter.
  for (std::size_t i = 0; i + 1 < shown.size() && !pair; ++i) pair = shown[i] == "mail" && shown[i + 1] == "send";
  if (!pair) {
    out.kept.assign(args.begin(), args.end());
    return out;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = shown[i];
    if (w.size() >= 10 && w.starts_with("--subject=")) {
      out.subject = w.substr(10);
    } else if (w == "--subject" && i + 1 < args.size() && (shown[i + 1].empty() || shown[i + 1][0] != '-')) {
      // The increment also consumes the value, which would otherwise be kept as a word.
      out.subject = shown[++i];
    } else {
      out.kept.push_back(args[i]);
    }
  }
  return out;
}

bool subject_allowed(std::string_view s) {
  std::size_t chars = 0;
  // Counts characters by skipping UTF-8 continuation bytes: 80 two-byte letters are 160 bytes but
  // count as 80.
  for (unsigned char ch : s) chars += (ch & 0xC0) != 0x80;
  return chars <= 80 && s.find('\n') == std::string_view::npos && s.find('\r') == std::string_view::npos &&
         s.find('`') == std::string_view::npos && s.find(" \u00b7 ") == std::string_view::npos;
}

}  // namespace jiv::bootstrap
