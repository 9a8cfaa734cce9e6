/*
 * Finds the command that a shell segment really runs. `stages` cuts the token list at pipe
 * operators, and `head_of` then walks one stage from the left, passing over operators, wrapper
 * words, their options and variable assignments until a word is left that must be the command.
 * `bash_command` is the separate entry that takes the command text out of a hook payload.
 */
#include "hooks/guards/stages.h"

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "hooks/core/payload.h"

namespace jiv::test_run_guard {

namespace {

// Holds shell keywords and grouping signs as well as programs. A word not listed becomes the head
// itself: "if pytest" gives "if", but "then pytest" gives "pytest".
bool is_wrapper(std::string_view b) {
  for (std::string_view w : {"{",      "(",       "!",          "do",         "then",    "else",    "elif",  "env",
                             "exec",   "command", "builtin",    "time",       "nice",    "sudo",    "nohup", "setsid",
                             "ionice", "stdbuf",  "taskpolicy", "caffeinate", "timeout", "gtimeout"})
    if (b == w) return true;
  return false;
}

bool operator_only(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (c != '\n' && c != '&' && c != '(' && c != ')' && c != ';' && c != '<' && c != '>' && c != '|') return false;
  return true;
}

// Only the part before the first "=" is tested, so "_x1=a=b" is an assignment, while "=x" and
// "1a=x" are not.
bool is_var_assignment(std::string_view t) {
  auto eq = t.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    char c = t[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!(letter || (i > 0 && c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Options that take the next token, by the most recent wrapper.
bool takes_argument(std::string_view wrapper, std::string_view opt) {
  struct Row {
    std::string_view wrapper;
    std::initializer_list<std::string_view> opts;
  };
  // Options match whole tokens, so "-n" takes the next token but a joined "-n5" does not.
  static const Row rows[] = {
      {"env", {"-u", "-S"}},
      {"sudo", {"-u", "-g", "-C", "-U", "-p", "-D", "-R", "-T", "-h"}},
      {"nice", {"-n"}},
      {"exec", {"-a"}},
      {"ionice", {"-c", "-n", "-p"}},
      {"stdbuf", {"-i", "-o", "-e"}},
      {"taskpolicy", {"-c"}},
  };
  for (const auto& r : rows)
    if (r.wrapper == wrapper)
      for (auto o : r.opts)
        if (o == opt) return true;
  return false;
}

}  // namespace

// The result is a view into the argument, which must outlive it. A trailing slash gives an empty
// name: "bin/" becomes "".
std::string_view base_name(std::string_view t) {
  auto slash = t.rfind('/');
  return slash == std::string_view::npos ? t : t.substr(slash + 1);
}

std::vector<Tokens> stages(const Tokens& segment) {
  std::vector<Tokens> out;
  Tokens cur;
  for (const auto& t : segment) {
    if (lead_guard::is_op(t, "|")) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from vector has unspecified content, so it is cleared before the next stage is
      // collected.
      cur.clear();
      continue;
    }
    cur.push_back(t);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::optional<StageHead> head_of(const Tokens& stage, bool lenient) {
  std::vector<std::string> wrappers;
  std::string recent;
  for (size_t i = 0; i < stage.size(); ++i) {
    const auto& t = stage[i];
    // Skipping empty tokens here is what makes `t.front()` below valid. The `op` test keeps a
    // quoted ">" as a word.
    if (t.empty() || (t.op && operator_only(t))) continue;
    std::string_view b = base_name(t);
    if (is_wrapper(b)) {
      wrappers.emplace_back(b);
      recent = std::string(b);
      if ((b == "timeout" || b == "gtimeout") && i + 1 < stage.size()) {
        const std::string& next = stage[i + 1];
        // A duration directly after the wrapper is skipped; if an option follows instead, the
        // option branch handles it.
        if (next.empty() || next.front() != '-') ++i;  // the duration, or an empty token
      }
      continue;
    }
    if (is_var_assignment(t)) continue;
    if (!wrappers.empty() && t.front() == '-') {
      // These forms only look a command up, so the stage runs nothing and has no head.
      if (recent == "command" && (t == "-v" || t == "-V")) return std::nullopt;
      // In "sudo -u root nice -n 5 cargo test", "-u" takes "root" and "-n" takes "5", leaving
      // "cargo". If the skip passes the end, as in "env -u PATH", the loop ends without a head.
      if (lenient || takes_argument(recent, t)) ++i;
      continue;
    }
    StageHead h;
    h.name = std::string(b);
    h.args.assign(stage.begin() + static_cast<std::ptrdiff_t>(i) + 1, stage.end());
    h.wrappers = std::move(wrappers);
    return h;
  }
  return std::nullopt;
}

std::optional<std::string> bash_command(const nlohmann::ordered_json& payload) {
  if (payload.is_null() || hook::str_field(payload, "tool_name") != "Bash") return std::nullopt;
  std::string cmd = hook::nested_str(payload, "tool_input", "command");
  if (text::trim(cmd).empty()) return std::nullopt;
  // Returned untrimmed; trimming serves only the blank check.
  return cmd;
}


}  // namespace jiv::test_run_guard
