#include "harness/provider/provider.h"

#include <algorithm>

namespace jiv::provider {

namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool alnum(char c) { return lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }
bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool is_known_provider(std::string_view name) {
  return std::find(KNOWN_PROVIDERS.begin(), KNOWN_PROVIDERS.end(), name) != KNOWN_PROVIDERS.end();
}

std::string known_providers_csv() {
  std::string out;
  for (auto name : KNOWN_PROVIDERS) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::optional<VerbToken> parse_verb_token(std::string_view token) {
  if (token.empty() || (token[0] != '/' && token[0] != '$')) return std::nullopt;
  std::string_view rest = token.substr(1);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  VerbToken out;
  if (rest.substr(0, 4) == "jiv:") {
    rest.remove_prefix(4);
    if (rest.empty()) return std::nullopt;
    out.namespaced = true;
  }
  if (!lower_or_digit(rest[0])) return std::nullopt;
  for (char c : rest)
    if (!lower_or_digit(c) && c != '_' && c != '-') return std::nullopt;
  out.verb = rest;
  return out;
}

std::vector<std::string> opencode_run_tail(std::string_view prompt) {
  if (!prompt.empty() && prompt[0] == '/') {
    std::string_view body = prompt.substr(1);
    // Only a plain space ends the command: a tab or newline belongs to it.
    auto space = body.find(' ');
    std::string_view command = body.substr(0, space);
    if (!command.empty()) {
      std::vector<std::string> out = {"--command", std::string(command)};
      if (space == std::string_view::npos) return out;
      std::string_view remainder = body.substr(space + 1);
      if (remainder.empty()) return out;
      if (remainder[0] == '-') {
        // A remainder that opens with a flag would be read by opencode itself.
        out.push_back("--");
        size_t i = 0;
        while (i < remainder.size()) {
          while (i < remainder.size() && white(remainder[i])) ++i;
          size_t start = i;
          while (i < remainder.size() && !white(remainder[i])) ++i;
          if (i > start) out.emplace_back(remainder.substr(start, i - start));
        }
        return out;
      }
      out.emplace_back(remainder);
      return out;
    }
  }
  return {"--", std::string(prompt)};
}

bool is_opencode_session_id(std::string_view id) {
  if (id.size() <= 4 || id.substr(0, 4) != "ses_") return false;
  return std::all_of(id.begin() + 4, id.end(), alnum);
}

}  // namespace jiv::provider
