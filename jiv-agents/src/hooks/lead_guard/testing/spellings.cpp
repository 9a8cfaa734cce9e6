/*
 * Starts from the plain command, adds rewritten forms one by one, and ends with the caller's
 * extras. A form is left out when its rewriting would change what the command means.
 */
#include "hooks/lead_guard/testing/spellings.h"

#include <cstdio>

namespace jiv::testing {

namespace {

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool word_char(char c) { return letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '/'; }

// Quoting takes a reserved word's meaning away and an assignment's, so neither
// may be quoted to stay the same command.
bool may_quote(std::string_view first_word) {
  if (first_word.find('=') != std::string_view::npos) return false;
  for (std::string_view w : {"if", "then", "else", "elif", "fi", "do", "done", "case", "esac", "while", "until", "for",
                             "in", "select", "function", "time", "coproc"})
    if (first_word == w) return false;
  return true;
}

}  // namespace

std::vector<std::string> shell_spellings(std::string_view plain, const std::vector<std::string>& more) {
  std::string p(plain);
  std::vector<std::string> out = {p};
  // After `<<` the comment could become body text, and a final backslash would escape the space
  // before it.
  if (p.find("<<") == std::string::npos && (p.empty() || p.back() != '\\')) out.push_back(p + "  # don't");
  size_t end = 0;
  while (end < p.size() && word_char(p[end])) ++end;
  std::string_view first = std::string_view(p).substr(0, end);
  if (end >= 2 && letter(p[0]) && letter(p[1])) out.push_back(p.substr(0, 1) + "\\\n" + p.substr(1));
  if (end >= 2 && letter(p[0]) && may_quote(first)) {
    // Exactly large enough: `$'\x6d'` is seven characters plus the terminating null, and turns
    // `make` into `$'\x6d'ake`.
    char hex[8];
    std::snprintf(hex, sizeof hex, "$'\\x%02x'", static_cast<unsigned char>(p[0]));
    out.push_back(hex + p.substr(1));
  }
  std::string escaped;
  for (char c : p) {
    if (c == '\\' || c == '\'')
      escaped += std::string("\\") + c;
    else if (c == '\n')
      escaped += "\\n";
    else
      escaped += c;
  }
  out.push_back("bash <<< $'" + escaped + "'");
  // A line reading `EOF` would end the here-document early; the added newlines let the first and
  // last lines match too.
  if (("\n" + p + "\n").find("\nEOF\n") == std::string::npos) out.push_back("bash <<'EOF'\n" + p);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

}  // namespace jiv::testing
