/*
 * Turns arguments into shell words by two quoting styles. `shlex_quote` leaves plain words bare
 * and serves `join_quoted`, while `posix_quote` quotes unconditionally.
 */
#include "base/shell_quote/shell_quote.h"

namespace jiv::shell_quote {

std::string shlex_quote(std::string_view arg) {
  if (arg.empty()) return "''";
  bool safe = true;
  for (char c : arg) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '%' ||
              c == '+' || c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '_';
    // Bytes outside ASCII fail these ranges too, so such words get quoted.
    if (!ok) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(arg);
  std::string out = "'";
  for (char c : arg) {
    // Nothing can be escaped inside single quotes, so the string is closed, a double-quoted quote
    // added and the string reopened.
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::string posix_quote(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::string join_quoted(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    out += shlex_quote(argv[i]);
  }
  return out;
}

}  // namespace jiv::shell_quote
