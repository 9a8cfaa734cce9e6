/*
 * Finds written files in one pass over the lexed tokens, keeping a little state about the current
 * command. Redirection targets are recorded as soon as they are met, while a writing command's
 * arguments are gathered and judged when a separator or the end closes it. So `tee a > b` yields
 * `b` before `a`. Operator tests go by the token's mark, which keeps quoted operators ordinary
 * words.
 */
#include <string_view>

#include "base/shell_lex/lexer.h"
#include "hooks/lead_guard/write_targets.h"

namespace jiv::lead_guard {

namespace {

bool is_separator(const Token& t) {
  if (!t.op) return false;
  if (t == "\n" || t == "&" || t == "(" || t == ")" || t == ";" || t == "<" || t == "|") return true;
  if (t == ";;" || t == "||" || t == "&&") return true;
  // Input redirections also end a command: in `tee f < in` the word `in` starts a new one and is
  // not taken for a file of `tee`.
  return !t.empty() && t.front() == '<';
}

bool is_assignment(std::string_view w) {
  auto eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    char c = w[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    // A digit may not come first, so `A1=x` is an assignment and `1A=x` is not.
    if (!(letter || (i > 0 && digit))) return false;
  }
  return true;
}

bool is_prefix_word(std::string_view w) {
  return w == "env" || w == "sudo" || w == "time" || w == "nohup" || w == "command";
}

bool is_writer(std::string_view w) {
  for (std::string_view n : {"tee", "ed", "ex", "sponge", "truncate", "cp", "mv", "install", "dd", "sed", "perl"})
    if (w == n) return true;
  return false;
}

std::string_view after_digits(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  return t.substr(i);
}

bool is_redirection(const Token& t) {
  if (!t.op) return false;
  auto r = after_digits(t);
  // Wider than `writes_next_word`: `>>>` counts as a redirection here, but the word after it is
  // not recorded.
  return (!r.empty() && r.front() == '>') || r.substr(0, 2) == "&>";
}

bool writes_next_word(std::string_view t) {
  auto r = after_digits(t);
  for (std::string_view f : {">", ">>", ">|", ">!", ">&", "&>", "&>>", "&>|", "&>!", "&>&"})
    if (r == f) return true;
  return false;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_in_place(std::string_view a) {
  if (a.empty() || a.front() != '-') return false;
  if (a == "--in-place") return true;
  std::string_view rest = a.substr(1);
  auto i = rest.find('i');
  if (i == std::string_view::npos) return false;
  // Letters may stand before the `i`, as in `-pi`, and letters or dots after it, as in `-i.bak`.
  for (size_t k = 0; k < i; ++k)
    if (!is_ascii_letter(rest[k])) return false;
  for (size_t k = i + 1; k < rest.size(); ++k)
    if (!is_ascii_letter(rest[k]) && rest[k] != '.') return false;
  return true;
}

bool fd_only(std::string_view t) {
  for (char c : t)
    if (!((c >= '0' && c <= '9') || c == '&')) return false;
  return !t.empty();
}

}  // namespace

std::vector<std::string> write_targets(const Tokens& tokens) {
  std::vector<std::string> found;
  bool start = true, expect = false, skip = false;
  std::optional<std::string> writer;
  std::vector<std::string> args;
  auto close = [&] {
    if (!writer) return;
    std::vector<std::string> positional;
    for (const auto& a : args)
      if (!a.empty() && a.front() != '-') positional.push_back(a);
    const std::string& w = *writer;
    if (w == "tee" || w == "ed" || w == "ex" || w == "sponge" || w == "truncate") {
      found.insert(found.end(), positional.begin(), positional.end());
    } else if (w == "cp" || w == "mv" || w == "install") {
      if (!positional.empty()) found.push_back(positional.back());
    } else if (w == "dd") {
      // Reads the raw arguments; a bare `of=` gives an empty name, which the final filter drops.
      for (const auto& a : args)
        if (a.rfind("of=", 0) == 0) found.push_back(a.substr(3));
    } else {  // sed, perl
      bool in_place = false;
      for (const auto& a : args) in_place = in_place || is_in_place(a);
      if (in_place && !positional.empty()) found.push_back(positional.back());
    }
  };
  for (const auto& t : tokens) {
    if (is_separator(t)) {
      close();
      start = true;
      writer.reset();
      args.clear();
      // A pending target or option value never carries over into the next command.
      expect = skip = false;
      continue;
    }
    // Tested before anything else about a word, so a redirection's target is never taken for a
    // command name or an argument.
    if (expect) {
      expect = false;
      // `2>&1` names a descriptor, not a file.
      if (t.find('>') == std::string::npos && !fd_only(t)) found.push_back(t);
      continue;
    }
    if (is_redirection(t)) {
      expect = writes_next_word(t);
      continue;
    }
    // Comes after the redirection tests, so in `sed -e > log x f` the skipped word is `x`, not
    // `log`.
    if (skip) {
      skip = false;
      continue;
    }
    if (start) {
      // Leaves `start` set, so in `sudo env A=1 tee f` the command is still `tee`.
      if (is_assignment(t) || is_prefix_word(t)) continue;
      start = false;
      if (is_writer(t)) {
        writer = t;
        args.clear();
      }
      continue;
    }
    if (!writer) continue;
    // The option itself is kept, since `is_in_place` needs to see `-i`; its following word is
    // dropped.
    if (t == "-e" || t == "-f" || t == "-i") skip = true;
    args.push_back(t);
  }
  // The last command has no separator after it to close it.
  close();
  std::vector<std::string> out;
  for (auto& f : found) {
    if (f.empty() || f == "/dev" || f.rfind("/dev/", 0) == 0) continue;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace jiv::lead_guard
