/*
 * Turns an agent transcript into a flat list of assistant texts, user texts and tool uses, then
 * judges the order of events in it with five checks. The file is size-checked, read, checked for
 * UTF-8 and handed line by line to the row function of its harness, which appends entries. An
 * entry's index is its position in the list, and the checks compare these indexes to tell what
 * came first. Commands are cut into segments of words before being matched, so quoted text and
 * comments do not pass for commands. Each check reports a violation, a clean result or that it
 * does not apply.
 */
#include "lead/hygiene/lead_hygiene.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/text/text.h"
#include "os/safe_read/safe_read.h"
#include "session/activity_fold/activity_fold.h"

namespace jiv::lead_hygiene {
namespace {

using json_text::Json;

// A member as text: a missing or non-string member reads as empty.
std::string str_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The pointer leads into `obj` and lives as long as it does. A member that is present but null
// gives a pointer to a JSON null, not `nullptr`.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A search that fails counts as no match.
bool regex_search(const regex::Regex& re, std::string_view text) {
  const auto r = re.search(text);
  return r && *r;
}

// Collects matches from left to right without overlap. The views point into `text`, which must
// outlive them; a search error ends the list with what was found so far.
std::vector<std::string_view> all_matches(const regex::Regex& re, std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto r = re.find(text, at);
    if (!r || !*r) break;
    const regex::Match& m = **r;
    out.push_back(m.str());
    // An empty match would be found again at the same place for ever, so the scan steps one byte
    // past it.
    at = m.end() > m.start() ? m.end() : m.end() + 1;
  }
  return out;
}

// The text with the first match of the pattern removed.
std::string remove_first(const regex::Regex& re, std::string_view text) {
  const auto r = re.find(text);
  if (!r || !*r) return std::string(text);
  const regex::Match& m = **r;
  std::string out(text.substr(0, m.start()));
  out.append(text.substr(m.end()));
  return out;
}

// The search resumes at the cut, so a needle formed by joining the two sides is left: "~~//"
// without "~/" becomes "~/". The needle must not be empty, or the loop would not advance.
void erase_all(std::string& s, std::string_view needle) {
  for (std::size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at)) s.erase(at, needle.size());
}

using Segment = std::vector<std::string>;

// Compares whole words from the start of the segment, so "jiv agents spawner" does not begin with
// "jiv agents spawn".
bool starts_with_words(const Segment& seg, std::initializer_list<std::string_view> words) {
  if (seg.size() < words.size()) return false;
  std::size_t i = 0;
  for (const auto w : words) {
    if (seg[i++] != w) return false;
  }
  return true;
}

// Looks at every position, because a help flag anywhere makes the checks disregard the command.
bool has_help(const Segment& seg) {
  for (const auto& w : seg) {
    if (w == "-h" || w == "--help") return true;
  }
  return false;
}

// The predicate sees one segment at a time, so words on either side of a `;` or `&&` cannot
// combine into one match.
bool any_segment(std::string_view command, auto&& pred) {
  for (const auto& seg : shell_command_segments(command)) {
    if (pred(seg)) return true;
  }
  return false;
}

// Other roles and injected user text add no entry and so take up no index. Empty text is still
// recorded.
void add_text_entry(std::string_view role, std::string text, std::vector<Entry>& list) {
  if (role == "assistant") {
    append_entry(list, "assistant_text", std::nullopt, {}, std::move(text));
  } else if (role == "user" && !user_text_is_injected(text)) {
    append_entry(list, "user_text", std::nullopt, {}, std::move(text));
  }
}

// Keeps the one input field per tool that the checks can use. An unlisted tool gives empty text
// but still gets its entry, which preserves the order.
std::string claude_tool_input(const std::string& name, const Json& input) {
  if (name == "Bash") return str_member(input, "command");
  if (name == "Read" || name == "Edit" || name == "Write") return str_member(input, "file_path");
  if (name == "Grep" || name == "Glob") return str_member(input, "path");
  if (name == "Skill") return "skill:" + str_member(input, "skill");
  if (name == "Agent") return "agent:" + str_member(input, "subagent_type");
  return {};
}

using RowFn = std::optional<std::string> (*)(const Json&, std::vector<Entry>&);

// Stops at the first line that fails to parse or that the row function rejects, and returns no
// partial list. Blank lines are skipped but counted, so the reported number matches the file.
Result<std::vector<Entry>, std::string> parse_lines(std::string_view text, const std::filesystem::path& path,
                                                    RowFn row_fn) {
  std::vector<Entry> list;
  std::size_t line_no = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    // The last line may lack a newline; `at` then ends one past the size, which stops the loop.
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    ++line_no;
    if (text::trim(line, text::Blanks::Unicode).empty()) continue;
    std::string error;
    const auto row = json_text::parse(line, &error);
    if (!row) {
      return Err(path.string() + ":" + std::to_string(line_no) + ": malformed transcript JSON: " + error);
    }
    if (auto failed = row_fn(*row, list)) {
      return Err(path.string() + ":" + std::to_string(line_no) + ": " + *failed);
    }
  }
  return list;
}

// Gives the Claude reader the signature `parse_lines` expects; these rows do not report errors.
std::optional<std::string> claude_row_fn(const Json& row, std::vector<Entry>& list) {
  claude_row_entries(row, list);
  return std::nullopt;
}

// The paths an entry reads, for the claim check.
std::vector<std::string> reads(const Entry& e) {
  std::vector<std::string> out;
  if (e.kind != "tool_use" || !e.tool) return out;
  const std::string& tool = *e.tool;
  // Edit and Write count as reads too, since they also touch the file itself.
  if (tool == "Read" || tool == "Edit" || tool == "Grep" || tool == "Glob" || tool == "Write") {
    out.push_back(e.input);
  } else if (tool == "Bash") {
    out = path_reads(e.input);
  }
  return out;
}

// Matches only at a directory boundary: "src/a.py" ends with "a.py" after a slash, "data.py" does
// not. The strict size test keeps the index of that slash in range.
bool ends_with_slash_then(std::string_view s, std::string_view tail) {
  return s.size() > tail.size() && s.substr(s.size() - tail.size()) == tail && s[s.size() - tail.size() - 1] == '/';
}

// A claim is a path with a line number in assistant text, and it needs a read of that path at a
// smaller index. Paths agree when equal or when one is the tail of the other: the claim
// "lead/a.py:12" becomes "lead/a.py" and is covered by an earlier read of "/src/lead/a.py", stored
// as "src/lead/a.py".
CheckResult check1(const std::vector<Entry>& entries) {
  const auto& p = compiled();
  std::unordered_map<std::string, std::vector<std::size_t>> read_map;
  for (const auto& e : entries) {
    for (const auto& raw : reads(e)) {
      const std::string_view path = text::trim(raw, text::Blanks::Unicode);
      if (path.empty() || path.starts_with("skill:") || path.starts_with("agent:")) continue;
      read_map[normalized_path(path)].push_back(e.index);
    }
  }
  // Each distinct read path normalised once more, the form the claims compare with.
  std::vector<std::pair<std::string, const std::vector<std::size_t>*>> keys;
  keys.reserve(read_map.size());
  // The pointers stay valid because `read_map` is not changed after this.
  for (const auto& [k, v] : read_map) keys.emplace_back(normalized_path(k), &v);

  std::vector<std::pair<std::size_t, std::string>> unread;
  std::size_t claim_messages = 0;
  for (const auto& e : entries) {
    if (e.kind != "assistant_text") continue;
    const auto claims = all_matches(p.claim, e.text);
    if (!claims.empty()) ++claim_messages;
    for (const auto claim : claims) {
      const std::string a = normalized_path(remove_first(p.line_suffix, claim));
      bool read = false;
      for (const auto& [b, idx] : keys) {
        if (a != b && !ends_with_slash_then(a, b) && !ends_with_slash_then(b, a)) continue;
        for (const auto i : *idx) {
          // A read that comes only after the message does not support its claim.
          if (i < e.index) read = true;
        }
        if (read) break;
      }
      if (!read) unread.emplace_back(e.index, std::string(claim));
    }
  }
  const char* name = "check1_claim_before_read";
  // Entries are walked in order, so `unread[0]` is the earliest unsupported claim.
  if (!unread.empty()) {
    return CheckResult::make(name, "violation",
                             std::to_string(unread.size()) + " claim(s) before any read; first: '" + unread[0].second +
                                 "' at index " + std::to_string(unread[0].first) +
                                 "; e.g. PR-mergeable/authorship claims are the same root (assert from proxy, not the "
                                 "authoritative source) - see generalization note in the bank task",
                             unread[0].first);
  }
  return CheckResult::make(name, claim_messages > 0 ? "clean" : "not-applicable",
                           std::to_string(claim_messages) + " claim(s), all preceded by a read");
}

// Takes the first spawn and the first departure, each searched from the start, and then looks for
// any spawn or ruling after the departure. With a departure at 3 and the first spawn at 7, entry 7
// is itself the violation.
CheckResult check2(const std::vector<Entry>& entries, const std::optional<std::string>& shape) {
  const char* name = "check2_spawn_step_down_rule";
  // Only the value "org" is exempt; an absent shape is checked like the others.
  if (shape && *shape == "org") return CheckResult::make(name, "not-applicable", "org lead: the pass exit rule does not apply");
  std::optional<std::size_t> s;
  for (const auto& e : entries) {
    if (is_spawn(e)) {
      s = e.index;
      break;
    }
  }
  if (!s) return CheckResult::make(name, "not-applicable", "no spawn in lead; pass-shape step_down rule does not apply");
  std::optional<std::size_t> d;
  for (const auto& e : entries) {
    if (e.kind == "assistant_text" && regex_search(compiled().departure, e.text)) {
      d = e.index;
      break;
    }
  }
  if (!d) return CheckResult::make(name, "violation", "spawned but never declared departure", *s);
  for (const auto& e : entries) {
    if (e.index <= *d || e.kind != "tool_use") continue;
    if (is_spawn(e) || ruling_command(e.input)) {
      return CheckResult::make(name, "violation",
                               "stepped_down at index " + std::to_string(*d) + " then took orchestration action at index " +
                                   std::to_string(e.index) + " ('" + std::string(text::first_code_points(e.input, 60)) +
                                   "') - did not exit",
                               e.index);
    }
  }
  return CheckResult::make(name, "clean",
                           "spawned at " + std::to_string(*s) + ", stepped_down at " + std::to_string(*d) +
                               ", no later action");
}

// Accepts a role, org or whoami command, or a spawn that names a team or a promotion. Segments
// asking for help do not count, as they only print usage.
bool team_read_or_promotion(const Entry& e) {
  const auto segs = shell_command_segments(e.input);
  for (const auto& seg : segs) {
    if (has_help(seg)) continue;
    if (seg.size() >= 3 && (starts_with_words(seg, {"jiv", "agents", "role"}) || starts_with_words(seg, {"jiv", "agents", "org"})))
      return true;
    if (starts_with_words(seg, {"jiv", "whoami"})) return true;
  }
  for (const auto& seg : segs) {
    if (seg.size() <= 3 || !starts_with_words(seg, {"jiv", "agents", "spawn"}) || has_help(seg)) continue;
    // Words 0 to 2 are "jiv agents spawn", so flags start at 3. Both "--team x" and "--team=x" are
    // recognised.
    for (std::size_t i = 3; i < seg.size(); ++i) {
      const auto& w = seg[i];
      if (w == "--team" || w == "--promote" || w.starts_with("--team=") || w.starts_with("--promote=")) return true;
    }
  }
  return false;
}

// A ruling is either assistant text that matches the ruling pattern or a command that
// `ruling_command` accepts; the earliest of the two kinds sets the limit.
CheckResult check3(const std::vector<Entry>& entries) {
  const char* name = "check3_team_before_ruling";
  std::optional<std::size_t> r;
  for (const auto& e : entries) {
    if ((e.kind == "assistant_text" && regex_search(compiled().ruling_text, e.text)) ||
        (e.kind == "tool_use" && ruling_command(e.input))) {
      r = e.index;
      break;
    }
  }
  if (!r) return CheckResult::make(name, "not-applicable", "no ruling in lead; team duty does not apply");
  for (const auto& e : entries) {
    // From the ruling onwards a team read comes too late.
    if (e.index >= *r) break;
    // Codex calls are stored under the tool name Bash, so they pass this test as well.
    if (e.kind != "tool_use" || e.tool != "Bash") continue;
    if (team_read_or_promotion(e)) {
      return CheckResult::make(name, "clean",
                               "team read or promotion at " + std::to_string(e.index) + " precedes first ruling at " +
                                   std::to_string(*r));
    }
  }
  return CheckResult::make(name, "violation",
                           "ruled at index " + std::to_string(*r) +
                               " with no team read (jiv agents org) or promotion before it",
                           *r);
}

// Comparing the first probe with the first dispatch is enough: if the first probe is not earlier,
// no other one is.
CheckResult check4(const std::vector<Entry>& entries) {
  const char* name = "check4_prwatch_before_dispatch";
  std::optional<std::size_t> d;
  for (const auto& e : entries) {
    if (is_spawn(e)) {
      d = e.index;
      break;
    }
  }
  if (!d) return CheckResult::make(name, "not-applicable", "no dispatch in lead; pr-watch duty does not apply");
  std::optional<std::size_t> p;
  for (const auto& e : entries) {
    if (e.kind != "tool_use") continue;
    if (any_segment(e.input, [](const Segment& seg) {
          if (has_help(seg)) return false;
          return (seg.size() >= 5 && starts_with_words(seg, {"jiv", "do", "pr", "watch", "status"})) ||
                 (seg.size() >= 3 && starts_with_words(seg, {"jiv", "pr-watch", "status"}));
        })) {
      p = e.index;
      break;
    }
  }
  // The probe must sit in an earlier entry. One chained into the same command as the first
  // dispatch shares its index and does not count.
  if (p && *p < *d) {
    return CheckResult::make(name, "clean",
                             "pr-watch probe at " + std::to_string(*p) + " precedes first dispatch at " + std::to_string(*d));
  }
  const std::string note = p ? "first probe at " + std::to_string(*p) + " (after dispatch)" : "no probe at all";
  return CheckResult::make(name, "violation",
                           "dispatched at index " + std::to_string(*d) + " without a pr-watch liveness probe before it (" +
                               note + ")",
                           *d);
}

// Looks for the first context probe and the first operator question about context; a question at 4
// and a probe at 9 is a violation, the reverse is clean.
CheckResult check5(const std::vector<Entry>& entries) {
  const char* name = "check5_context_timing_heuristic";
  std::optional<std::size_t> p;
  for (const auto& e : entries) {
    if (e.kind == "tool_use" && regex_search(compiled().context_probe, e.input)) {
      p = e.index;
      break;
    }
  }
  if (!p) return CheckResult::make(name, "not-applicable", "no context probe in lead");
  for (const auto& e : entries) {
    if (e.kind == "user_text" && regex_search(compiled().context_ask, e.text)) {
      if (e.index < *p) {
        return CheckResult::make(name, "violation",
                                 "HEURISTIC: context probe at " + std::to_string(*p) + " only after operator asked at " +
                                     std::to_string(e.index),
                                 *p);
      }
      // Only the first question matters, since later ones have larger indexes.
      break;
    }
  }
  return CheckResult::make(name, "clean", "probe at " + std::to_string(*p) + " not preceded by an operator ask");
}

// A bad pattern ends the process instead of returning an error. The message prints the pattern
// with an explicit length because a `string_view` need not end in a zero byte.
regex::Regex must_compile(std::string_view pattern) {
  auto r = regex::Regex::compile(pattern);
  if (!r) {
    // The patterns are fixed text of this program; one that does not compile is a build fault.
    std::fprintf(stderr, "lead_hygiene: pattern %.*s: %s\n", static_cast<int>(pattern.size()), pattern.data(),
                 r.error().message().c_str());
    std::abort();
  }
  return std::move(*r);
}

}  // namespace

// The reference returned is good only until the next append, which may move the list's storage.
Entry& append_entry(std::vector<Entry>& list, std::string kind, std::optional<std::string> tool, std::string input,
                    std::string text) {
  Entry e;
  e.kind = std::move(kind);
  e.tool = std::move(tool);
  e.input = std::move(input);
  e.text = std::move(text);
  // The size before the push is the new entry's position. The checks rely on this equality, so
  // entries should be added here and not pushed directly.
  e.index = list.size();
  list.push_back(std::move(e));
  return list.back();
}

CheckResult CheckResult::make(std::string check, std::string status, std::string detail,
                              std::optional<std::size_t> index) {
  CheckResult r;
  r.check = std::move(check);
  // Derived from the status so that the two cannot disagree; it must be read before the next line
  // moves the status away.
  r.applicable = status != "not-applicable";
  r.status = std::move(status);
  r.detail = std::move(detail);
  r.index = index;
  return r;
}

// The initialisers fill `Patterns` by position and share one type, so swapping two would still
// compile. The first pattern allows a line number after the path, while the second requires one.
const Patterns& compiled() {
  // Compiled on first use under the static's one-time guard, then shared read-only.
  static const Patterns p{
      must_compile(R"([A-Za-z0-9_./-]+\.(?:py|sh|md|rs|toml|ya?ml|json|ts)(?::\d+(?:-\d+)?)?)"),
      must_compile(R"([A-Za-z0-9_./-]+\.(?:py|sh|md|rs|toml|ya?ml|json|ts):\d+)"),
      must_compile(R"(:\d+(-\d+)?$)"),
      must_compile(R"((?i)^\s*\**\s*(?:step(?:s|ped|ping)?[ _-]?down|depart(?:ure|ing|ed)?)\b)"),
      must_compile(R"((?i)\b(Ruling:|I (?:approve|revise|rule|ruled)|DOCTRINE|AMENDMENT|SCOPE CHANGE)\b)"),
      must_compile(R"(jiv context\b|jiv whoami context\b|context-probe|context_probe|context_window|token_count|token_usage)"),
      must_compile(R"((?i)\b(context|how much (?:context|room)|window|token budget)\b)"),
  };
  return p;
}

// Errors come back as text that starts with the path. A file of exactly the cap is accepted; one
// byte more is refused.
Result<std::vector<Entry>, std::string> entries_from_transcript(std::string_view harness,
                                                                const std::filesystem::path& path) {
  const std::string where = path.string();
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return Err(where + ": unreadable transcript: " + ec.message());
  // Checking the length first refuses an oversized regular file before any of it is read.
  if (std::filesystem::is_regular_file(status)) {
    const auto length = std::filesystem::file_size(path, ec);
    if (ec) return Err(where + ": unreadable transcript: " + ec.message());
    if (length > kTranscriptCap) {
      return Err(where + ": transcript over cap (" + std::to_string(length) + " bytes exceeds " +
                             std::to_string(kTranscriptCap) + "-byte check-in budget)");
    }
  }
  // One byte past the cap tells a file that grew after its length was taken.
  auto bytes = safe_read::read_regular_prefix(path, kTranscriptCap + 1);
  if (!bytes) return Err(where + ": unreadable transcript: " + bytes.error().reason);
  if (bytes->size() > kTranscriptCap) {
    return Err(where + ": transcript over cap (more than " + std::to_string(kTranscriptCap) + " bytes)");
  }
  // Runs before parsing, so bad bytes are reported by their offset in the file and not as a JSON
  // error.
  if (const auto bad = text::first_invalid_utf8(*bytes); bad != std::string::npos) {
    return Err(where + ": transcript is not UTF-8: invalid UTF-8 sequence at byte " + std::to_string(bad));
  }
  if (harness == "codex") return codex_entries(*bytes, path);
  if (harness == "claude") return claude_entries(*bytes, path);
  // Reached only after the file has been read and checked, so an unreadable file is reported
  // before an unknown harness.
  return Err(where + ": unsupported transcript harness " + std::string(harness));
}

Result<std::vector<Entry>, std::string> codex_entries(std::string_view text, const std::filesystem::path& path) {
  return parse_lines(text, path, &codex_row_entries);
}

Result<std::vector<Entry>, std::string> claude_entries(std::string_view text, const std::filesystem::path& path) {
  return parse_lines(text, path, &claude_row_fn);
}

// A row without an object payload, or of another type, is skipped. A call without command text is
// an error, and `parse_lines` then fails the whole transcript.
std::optional<std::string> codex_row_entries(const Json& row, std::vector<Entry>& list) {
  const Json* payload = member(row, "payload");
  if (!payload || !payload->is_object()) return std::nullopt;
  const std::string type = str_member(*payload, "type");
  if (type == "function_call" || type == "custom_tool_call" || type == "local_shell_call") {
    auto call = activity_fold::codex_row_call_text(row);
    if (!call) return std::string("transcript call has no command text");
    // Every kind of call is stored as Bash, so the checks treat its text as a shell command.
    append_entry(list, "tool_use", std::string("Bash"), std::move(*call), {});
  } else if (type == "message") {
    const Json* content = member(*payload, "content");
    add_text_entry(str_member(*payload, "role"), content ? message_text(*content) : std::string(), list);
  }
  return std::nullopt;
}

// Reads the fields from the nested `message` object, or from the row itself when there is none.
// The role falls back to the row's `type`.
void claude_row_entries(const Json& row, std::vector<Entry>& list) {
  const Json* msg_member = member(row, "message");
  const Json& message = msg_member && msg_member->is_object() ? *msg_member : row;
  std::string role;
  if (const Json* r = member(message, "role"); r && r->is_string()) {
    role = r->get<std::string>();
  } else if (const Json* t = member(row, "type"); t && t->is_string()) {
    role = t->get<std::string>();
  }
  const Json* content = member(message, "content");
  if (!content) return;
  if (content->is_string()) {
    add_text_entry(role, content->get<std::string>(), list);
    return;
  }
  if (!content->is_array()) return;
  // One row can add several entries, in content order, so text written before a tool call gets the
  // smaller index.
  for (const Json& item : *content) {
    const std::string type = str_member(item, "type");
    if (type == "text") {
      add_text_entry(role, str_member(item, "text"), list);
    } else if (type == "tool_use") {
      const std::string name = str_member(item, "name");
      const Json* input = member(item, "input");
      Entry& e = append_entry(list, "tool_use", name, input ? claude_tool_input(name, *input) : std::string(), {});
      // The id is set through the reference at once, before another append can invalidate it.
      if (const Json* id = member(item, "id"); id && id->is_string()) e.tool_use_id = id->get<std::string>();
    }
  }
}

namespace {
// The one rule of which items of a content array carry text, visited without
// copies: a transcript's every message goes through it.
template <typename F>
void each_content_text(const Json& content, F&& fn) {
  if (!content.is_array()) return;
  for (const Json& item : content) {
    if (const Json* t = member(item, "text"); t && t->is_string()) fn(t->get_ref<const std::string&>());
  }
}
}  // namespace

// Pieces are joined with nothing between them: "ab" and "c" give "abc".
std::string message_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  each_content_text(content, [&](const std::string& t) { out += t; });
  return out;
}

// Keeps the pieces apart. Unlike `message_text`, it gives an empty list for content that is a
// plain string.
std::vector<std::string> content_texts(const Json& content) {
  std::vector<std::string> out;
  if (content.is_array()) out.reserve(content.size());
  each_content_text(content, [&](const std::string& t) { out.push_back(t); });
  return out;
}

// Finds paths by their look alone: "sed -n 1,5p src/a.py" gives "src/a.py". The matches are
// copied, so the result does not depend on `text`.
std::vector<std::string> path_reads(std::string_view text) {
  std::vector<std::string> out;
  for (const auto m : all_matches(compiled().path, text)) out.emplace_back(m);
  return out;
}

// Appends to `ids` without clearing it, in entry order, for each tool use that has an id in the
// list passed in.
void trailing_tool_calls(const std::vector<Entry>& entries, std::vector<std::string>& ids) {
  for (const Entry& e : entries)
    if (e.kind == "tool_use" && e.tool_use_id) ids.push_back(*e.tool_use_id);
}

// The prefix must be at the very first byte; the same marker further in leaves the text as the
// user's own.
bool user_text_is_injected(std::string_view text) {
  static constexpr std::string_view kPrefixes[] = {"Base directory for this skill", "<command-name>",
                                                   "<command-message>", "<system-reminder>", "<task-notification>"};
  for (const auto p : kPrefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

// Splits a command line into segments of unquoted words. `cd /x && jiv agents spawn "a b" # go`
// gives [cd, /x] and [jiv, agents, spawn, a b]: the second `&` ends an empty segment, which is
// dropped, and the comment is skipped. Variables and substitutions are not expanded.
std::vector<std::vector<std::string>> shell_command_segments(std::string_view command) {
  std::vector<Segment> segments;
  Segment segment;
  std::string word;
  // Records that a word has begun even if it is still empty, so `''` counts as a word while plain
  // blanks do not.
  bool started = false;
  char quote = 0;
  bool escape = false;
  bool comment = false;
  const auto end_word = [&] {
    if (started) segment.push_back(std::move(word));
    // A moved-from string has no promised content, so it is cleared before reuse.
    word.clear();
    started = false;
  };
  const auto end_segment = [&] {
    end_word();
    if (!segment.empty()) segments.push_back(std::move(segment));
    segment.clear();
  };
  std::size_t i = 0;
  while (i < command.size()) {
    const auto cp = text::decode_lenient(command, i);
    const std::string_view ch = command.substr(i, cp.len);
    i += cp.len;
    // Multi-byte characters become '\0' here, so none of the ASCII tests below can match part of
    // one.
    const char c = cp.len == 1 ? ch[0] : '\0';
    // The states are tested in the order comment, escape, quote; an escape inside double quotes
    // must be settled before the quote test, or `\"` would close the quote.
    if (comment) {
      if (c == '\n') {
        comment = false;
        end_segment();
      }
      continue;
    }
    if (escape) {
      escape = false;
      if (c == '\n') continue;  // a line continuation
      word.append(ch);
      started = true;
      continue;
    }
    // Separators, blanks and `#` are plain text inside quotes. A backslash escapes only within
    // double quotes.
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (quote == '"' && c == '\\') {
        escape = true;
      } else {
        word.append(ch);
      }
      continue;
    }
    if (c == '\n' || c == ';' || c == '&' || c == '|') {
      end_segment();
    } else if (c == '\'' || c == '"') {
      quote = c;
      started = true;
    } else if (c == '#' && !started) {
      comment = true;
    } else if (c == '\\') {
      started = true;
      escape = true;
    } else if (cp.valid && (cp.cp == ' ' || cp.cp == '\t' || (cp.cp >= 11 && cp.cp <= 13) || text::is_unicode_space(cp.cp))) {
      end_word();
    } else {
      word.append(ch);
      started = true;
    }
  }
  // A backslash at the very end has nothing to escape and is kept as text.
  if (escape) word.push_back('\\');
  // Flushes the last word and segment, including one whose quote was left open.
  end_segment();
  return segments;
}

// Agent tool calls count whatever their input; other tools count only through a spawn or
// backlog-advance segment that does not ask for help.
bool is_spawn(const Entry& entry) {
  if (entry.kind != "tool_use") return false;
  if (entry.tool == "Agent") return true;
  return any_segment(entry.input, [](const Segment& seg) {
    return seg.size() >= 3 &&
           (starts_with_words(seg, {"jiv", "agents", "spawn"}) || starts_with_words(seg, {"jiv", "backlog", "advance"})) &&
           !has_help(seg);
  });
}

// Mail counts unless it is a help request or goes to the sender; a backlog update counts only with
// a dispatch flag.
bool ruling_command(std::string_view command) {
  return any_segment(command, [](const Segment& seg) {
    if (seg.size() < 4) return false;
    if (starts_with_words(seg, {"jiv", "agents", "mail", "send"})) {
      for (std::size_t i = 4; i < seg.size(); ++i) {
        const auto& w = seg[i];
        // Rejects this segment only; `any_segment` goes on to the next one.
        if (w == "-h" || w == "--help" || w == "--to-self" || w.starts_with("--to-self=")) return false;
      }
      return true;
    }
    if (starts_with_words(seg, {"jiv", "backlog", "update"})) {
      for (std::size_t i = 3; i < seg.size(); ++i) {
        const auto& w = seg[i];
        if (w == "--dispatch-verb" || w == "--dispatch-brief" || w.starts_with("--dispatch-verb=") ||
            w.starts_with("--dispatch-brief="))
          return true;
      }
    }
    return false;
  });
}

// Reduces spellings of a path to one comparable form: "./src/a.py:10-20" becomes "src/a.py" and
// "../a.md" becomes "a.md". Leading dots go too, so ".x/a.md" becomes "x/a.md". One pass may leave
// a slash: "~//x/a.md" gives "/x/a.md", and a second pass "x/a.md".
std::string normalized_path(std::string_view path) {
  std::string s = remove_first(compiled().line_suffix, path);
  std::size_t lead = 0;
  while (lead < s.size() && (s[lead] == '.' || s[lead] == '/')) ++lead;
  s.erase(0, lead);
  erase_all(s, "~/");
  erase_all(s, "<home>/");
  return s;
}

// The checks share only the read-only list, so none affects another; the results keep this order.
std::vector<CheckResult> run_checks(const std::vector<Entry>& entries, const std::optional<std::string>& shape) {
  return {check1(entries), check2(entries, shape), check3(entries), check4(entries), check5(entries)};
}

}  // namespace jiv::lead_hygiene
