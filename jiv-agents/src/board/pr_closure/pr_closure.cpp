#include "board/pr_closure/pr_closure.h"

#include <algorithm>

namespace jiv::org_board::pr_closure {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// [a-z][a-z0-9]{0,7}-?[0-9a-f]{4,8}, whole. The prefix and the hex run can
// share characters, so every split of the token is tried.
bool is_node_id(std::string_view t) {
  for (std::size_t hex = 4; hex <= 8 && hex < t.size(); ++hex) {
    std::string_view tail = t.substr(t.size() - hex);
    if (!std::all_of(tail.begin(), tail.end(), is_hex)) continue;
    std::string_view head = t.substr(0, t.size() - hex);
    if (!head.empty() && head.back() == '-') head.remove_suffix(1);
    if (head.empty() || head.size() > 8 || !is_lower(head.front())) continue;
    if (std::all_of(head.begin() + 1, head.end(), [](char c) { return is_lower(c) || is_digit(c); })) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> closure_line_rest(std::string_view line) {
  for (std::string_view word : {std::string_view("backlog-closure"), std::string_view("fixes")}) {
    if (line.size() < word.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < word.size() && same; ++i) same = lower(line[i]) == word[i];
    if (!same) continue;
    std::string_view tail = line.substr(word.size());
    if (!tail.empty() && tail.front() != ':' && !is_space(tail.front())) continue;
    if (!tail.empty() && tail.front() == ':') tail.remove_prefix(1);
    return tail;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> parse_line_tokens(std::string_view rest) {
  std::vector<std::string> ids;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (is_space(rest[i]) || rest[i] == ',')) ++i;
    std::size_t j = i;
    while (j < rest.size() && !is_space(rest[j]) && rest[j] != ',') ++j;
    if (j > i) {
      const std::string_view token = rest.substr(i, j - i);
      if (!is_node_id(token)) return std::nullopt;
      if (std::find(ids.begin(), ids.end(), token) == ids.end()) ids.emplace_back(token);
    }
    i = j;
  }
  return ids;
}

std::vector<std::string> parse(std::string_view body) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(start, end - start);
    start = end + 1;
    const auto rest = closure_line_rest(line);
    if (!rest) continue;
    // A closure line naming nothing, or anything but node ids, does not replace an earlier one.
    auto tokens = parse_line_tokens(*rest);
    if (tokens && !tokens->empty()) ids = std::move(*tokens);
  }
  return ids;
}

std::vector<std::string> retargeted_from(std::string_view) { return {}; }

}  // namespace jiv::org_board::pr_closure
