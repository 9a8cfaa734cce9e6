/*
 * Finds, in a pull request body, the node ids it closes and the node it was moved away from, and
 * turns a list of ids back into a closure line. The readers share one line scanner that hands out
 * views into the body, and ids are copied into strings only after they pass the id check. A
 * malformed line is skipped without an error, so the last well-formed one of its kind decides. The
 * command side checks its JSON request before it looks at the verb.
 */
#include "board/pr_closure/pr_closure.h"

#include <algorithm>
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::org_board::pr_closure {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ^(msg-[0-9a-f]{6,}|d-[0-9a-f]{8})$
bool is_approval(std::string_view t) {
  const auto hex_run = [](std::string_view s) { return std::all_of(s.begin(), s.end(), is_hex); };
  if (t.starts_with("msg-")) return t.size() >= 4 + 6 && hex_run(t.substr(4));
  if (t.starts_with("d-")) return t.size() == 2 + 8 && hex_run(t.substr(2));
  return false;
}

// The rest after `word` at the start of `line` (letter case ignored): empty at
// the line's end, after a colon, or from a white-space character on.
std::optional<std::string_view> rest_after(std::string_view line, std::string_view word) {
  if (line.size() < word.size()) return std::nullopt;
  // Only the line's letters are lowered, so `word` must be given in lower case; a capital in it
  // could not match.
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(line[i]) != word[i]) return std::nullopt;
  std::string_view tail = line.substr(word.size());
  // White space stays in the rest and a colon is dropped. Any other character, as in
  // Fixes-ab12-c3d4, means the word did not end there, so the line is no match.
  if (tail.empty() || is_space(tail.front())) return tail;
  if (tail.front() == ':') return tail.substr(1);
  return std::nullopt;
}

// Calls `fn` with each line of `body`: split at line feeds, a carriage return
// just before one dropped, a last line without a line feed kept, nothing trimmed.
template <class Fn>
void each_line(std::string_view body, Fn&& fn) {
  std::size_t start = 0;
  // The bound is inclusive so that an empty body, or the empty piece after a final line feed,
  // still yields one empty line. With no line feed left, `end` becomes the body's size and `start`
  // moves one past it, which ends the loop.
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    const bool fed = end != std::string_view::npos;
    if (!fed) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (fed && line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
    start = end + 1;
  }
}

std::vector<std::string_view> words(std::string_view rest) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_space(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !is_space(rest[j])) ++j;
    if (j > i) out.push_back(rest.substr(i, j - i));
    i = j;
  }
  return out;
}

constexpr std::string_view kUsage =
    "usage: jiv-agents pr-closure-parse   (JSON {body} in; {ids, retargeted_from} out)\n"
    "       jiv-agents pr-closure-render  (JSON {ids} in; {line} out)\n";

json_text::Json string_array(const std::vector<std::string>& items) {
  json_text::Json a = json_text::Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

}  // namespace

// The prefix and the hex run can share characters, so every split is tried.
bool is_node_id(std::string_view t) {
  // For ab-12345678 the four-digit split leaves ab-1234 as the head, whose dash is refused; only
  // at eight digits does the head become ab-, then ab. Keeping `hex` below the token's size leaves
  // at least one character for the head.
  for (std::size_t hex = 4; hex <= 8 && hex < t.size(); ++hex) {
    std::string_view tail = t.substr(t.size() - hex);
    if (!std::all_of(tail.begin(), tail.end(), is_hex)) continue;
    std::string_view head = t.substr(0, t.size() - hex);
    // Just one dash is dropped. The head can be empty after that, as with -1234, so the next line
    // tests for it before front().
    if (!head.empty() && head.back() == '-') head.remove_suffix(1);
    if (head.empty() || head.size() > 8 || !is_lower(head.front())) continue;
    if (std::all_of(head.begin() + 1, head.end(), [](char c) { return is_lower(c) || is_digit(c); })) return true;
  }
  return false;
}

std::optional<std::string_view> closure_line_rest(std::string_view line) {
  if (auto rest = rest_after(line, "fixes")) return rest;
  return rest_after(line, "backlog-closure");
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
      // One bad token refuses the whole line instead of being dropped alone, so "Fixes:
      // ab-00000002 #12" names nothing and parse keeps what it had.
      if (!is_node_id(token)) return std::nullopt;
      if (std::find(ids.begin(), ids.end(), token) == ids.end()) ids.emplace_back(token);
    }
    i = j;
  }
  return ids;
}

std::vector<std::string> parse(std::string_view body) {
  std::vector<std::string> ids;
  each_line(body, [&](std::string_view line) {
    const auto rest = closure_line_rest(line);
    if (!rest) return;
    // An empty list is still a value here, so a bare "Fixes:" clears the ids of an earlier line,
    // while a refused line leaves them.
    if (auto tokens = parse_line_tokens(*rest)) ids = std::move(*tokens);
  });
  return ids;
}

std::optional<Retarget> retarget(std::string_view body) {
  std::optional<Retarget> last;
  each_line(body, [&](std::string_view line) {
    const auto rest = rest_after(line, "retarget");
    if (!rest) return;
    const auto w = words(*rest);
    // The count is tested first because the indexing after it needs three words. Words are split
    // at white space alone, so a comma stays attached to its id and makes is_node_id refuse the
    // line.
    if (w.size() != 3 || !is_node_id(w[0]) || !is_node_id(w[1]) || w[0] == w[1] || !is_approval(w[2])) return;
    last = Retarget{std::string(w[0]), std::string(w[1]), std::string(w[2])};
  });
  return last;
}

std::vector<std::string> retargeted_from(std::string_view body) {
  const auto r = retarget(body);
  if (!r) return {};
  const auto ids = parse(body);
  const auto named = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  // The two lines are looked up independently, so their order in the body does not matter.
  if (named(r->to) && !named(r->from)) return {r->from};
  return {};
}

int run_on(std::span<const std::string> args, const std::optional<std::string>& input, std::ostream& out,
           std::ostream& err) {
  if (!input || !text::valid_utf8(*input)) {
    err << "pr-closure: cannot read stdin\n";
    return 2;
  }
  std::string why;
  const auto payload = json_text::parse(*input, &why);
  if (!payload) {
    err << "pr-closure: bad payload: " << why << "\n";
    return 2;
  }
  const std::string_view verb = args.empty() ? std::string_view() : std::string_view(args.front());
  // Every text the answers carry is a validated node id, so the dump never meets
  // bytes it cannot write; the fallbacks are the answers' empty forms.
  if (verb == "pr-closure-parse") {
    // A payload that is not an object, or has no string under "body", is handled as an empty body:
    // both lists come out empty and the code is still 0.
    std::string body;
    if (payload->is_object())
      if (auto b = json_text::str_member(*payload, "body")) body = std::move(*b);
    json_text::Json answer = json_text::Json::object();
    answer["ids"] = string_array(parse(body));
    answer["retargeted_from"] = string_array(retargeted_from(body));
    std::string text;
    try {
      text = json_text::compact_dumps(answer);
    } catch (const std::exception&) {
      text = R"({"ids":[]})";
    }
    out << text << "\n";
    return 0;
  }
  if (verb == "pr-closure-render") {
    std::vector<std::string> ids;
    if (payload->is_object())
      if (auto it = payload->find("ids"); it != payload->end() && it->is_array())
        for (const auto& v : *it)
          if (v.is_string()) {
            const auto& id = v.get_ref<const std::string&>();
            if (is_node_id(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
          }
    std::string line;
    // With no usable id the line stays empty instead of becoming a bare "Fixes", which parse would
    // accept as a closure line naming nothing. The ids ab12-c3d4 and ef5678 give "Fixes ab12-c3d4
    // ef5678".
    for (const auto& id : ids) line += (line.empty() ? "Fixes " : " ") + id;
    json_text::Json answer = json_text::Json::object();
    answer["line"] = line;
    std::string text;
    try {
      text = json_text::compact_dumps(answer);
    } catch (const std::exception&) {
      text = R"({"line":""})";
    }
    out << text << "\n";
    return 0;
  }
  err << kUsage;
  return 2;
}

int run(std::span<const std::string> args) {
  auto read = safe_read::read_request("cannot read");
  std::optional<std::string> input;
  if (read) input = std::move(*read);
  return run_on(args, input, std_streams::out(), std_streams::err());
}

}  // namespace jiv::org_board::pr_closure
