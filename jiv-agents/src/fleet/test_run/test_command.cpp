/*
 * Recognises test commands from their words alone, without looking at the file system. Cargo
 * programs and Python modules are compared by the part after the last slash, so "/usr/bin/cargo"
 * counts as "cargo".
 */
#include "fleet/test_run/test_command.h"

namespace jiv::test_run {

namespace {

std::string_view file_name(std::string_view word) {
  const auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

}  // namespace

// For "cargo +nightly nextest run -E x" the result is 4, the index of "-E". It equals the word
// count when nothing follows the subcommand, so check it before using it as an index.
std::optional<std::size_t> cargo_test_args_start(const std::vector<std::string>& a) {
  if (a.empty() || file_name(a[0]) != "cargo") return std::nullopt;
  std::size_t i = 1;
  while (i < a.size() && !a[i].empty() && a[i][0] == '+') ++i;
  if (i >= a.size()) return std::nullopt;
  if (a[i] == "test" || a[i] == "t") return i + 1;
  if (a[i] == "nextest" && i + 1 < a.size() && (a[i + 1] == "run" || a[i + 1] == "r")) return i + 2;
  return std::nullopt;
}

bool is_python_interpreter(std::string_view n) {
  if (n == "python" || n == "python3") return true;
  // At least one digit must follow the dot, so "python3." fails, and "python3.12.1" fails on its
  // second dot.
  if (n.size() > 8 && n.substr(0, 8) == "python3.") {
    for (char c : n.substr(8))
      if (c < '0' || c > '9') return false;
    return true;
  }
  return false;
}

bool has_dash_m_module(const std::vector<std::string>& args, std::string_view module) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    std::optional<std::string_view> named;
    if (a == "-m") {
      if (i + 1 < args.size()) named = args[i + 1];
    } else if (a.size() > 2 && a.substr(0, 2) == "-m") {
      named = a.substr(2);
    }
    // A mismatch does not end the search, so a later "-m" can still match.
    if (named && file_name(*named) == module) return true;
  }
  return false;
}

}  // namespace jiv::test_run
