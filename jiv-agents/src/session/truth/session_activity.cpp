/*
 * Folds parsed transcript lines into turn times, token counts, changed lines, file kinds and
 * failures. `codex_activity` splits a text and passes each line that parses to
 * `ActivityFold::row`, which reads it as Codex or Claude Code depending on whether it has an
 * object `payload`. Edits go through `changed_lines` or `patch_activity`, and their paths through
 * `note_extension`, into one shared `Activity`; `finish` moves that out and therefore comes last.
 * Lookups that miss give null or empty values, so odd lines count for nothing. The stored-token
 * readers are strict instead and return a fault.
 */
#include "session/truth/session_activity.h"

#include <algorithm>

#include "base/json_text/strict.h"
#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "evidence/provenance/turns.h"

namespace jiv::session_activity {

namespace {

using json_text::Json;

// The member `key` of `obj` when `obj` is an object and has it.
const Json* member(const Json& obj, const char* key) {
  // Non-objects give null, so callers can pass list items and scalars unchecked. The pointer
  // refers into `obj` and lasts no longer than it does.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The view borrows the JSON string. Missing, non-string and empty values all come back empty, so a
// caller that must tell them apart tests the type first.
std::string_view string_of(const Json* v) {
  return v != nullptr && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

// The type test keeps a missing value from equalling an empty `want`.
bool string_is(const Json* v, std::string_view want) { return v != nullptr && v->is_string() && string_of(v) == want; }

// A JSON integer that is not negative; floats, strings and negative numbers are not counts.
std::optional<std::uint64_t> count_of(const Json* v) {
  if (v == nullptr) return std::nullopt;
  // Unsigned is tested first, so a count above INT64_MAX is taken here and does not reach the
  // signed conversion below.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Lines end at each newline, less one carriage return before it; a final
// newline starts no empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views borrow `text`, which must outlive them. "a\n\nb\r\n" gives "a", "" and "b"; empty
  // text gives no lines.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      // A last line without a newline is kept whole, including a carriage return at its end.
      out.push_back(text.substr(at));
      break;
    }
    std::string_view line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    at = nl + 1;
  }
  return out;
}

std::string_view trim_start(std::string_view s) {
  // Trims both ends, then uses where the trimmed view begins as an offset into `s`, which keeps
  // trailing blanks: "  ab " gives "ab ". This needs `trim` to return a view into `s`.
  const std::string_view t = text::trim(s, text::Blanks::Unicode);
  return t.empty() ? std::string_view() : s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

const regex::Regex& exit_code_re() {
  // Compiled once, on first use. The optional backslashes match both `"exit_code":2` and
  // `\"exit_code\":2`, the form it has inside an escaped JSON string. Group 1 is the number with
  // any minus sign.
  static const regex::Regex re = *regex::Regex::compile(R"(\\?"exit_code\\?":\s*(-?\d+))");
  return re;
}

// The first match wins, so order decides mixed texts: "Exit code 1: hook error" is command_failed,
// not hook_blocked. The two `find` tests look anywhere in the text, the others at its start.
std::string tool_error_class(std::string_view text) {
  const std::string_view t = trim_start(text);
  if (t.starts_with("Exit code")) return "command_failed";
  if (t.find("doesn't want to proceed") != std::string_view::npos) return "user_rejected";
  if (t.find("hook error") != std::string_view::npos) return "hook_blocked";
  // The shortest prefix tested below, "[jiv ", is five bytes long, so shorter text can match none
  // of them.
  if (t.size() < 5) return "other";
  if (t.starts_with("[jiv ")) return "hook_blocked";
  if (t.starts_with("lead-delegation-guard:")) return "hook_blocked";
  if (t.starts_with("<tool_use_error>")) return "tool_use_error";
  return "other";
}

// A tool result's text: its content as a string, or the text parts of a list joined by one space.
std::string result_text(const Json& block) {
  const Json* content = member(block, "content");
  if (content == nullptr) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string out;
  if (!content->is_array()) return out;
  // A flag rather than a test for empty `out`, because an empty first part still earns its
  // separator: "" and "x" give " x".
  bool first = true;
  for (const auto& part : *content) {
    const Json* t = member(part, "text");
    if (t == nullptr || !t->is_string()) continue;
    if (!first) out += ' ';
    out += t->get_ref<const std::string&>();
    first = false;
  }
  return out;
}

void add_lines(Activity& a, std::pair<std::uint64_t, std::uint64_t> changed) {
  a.lines_added += changed.first;
  a.lines_removed += changed.second;
}

// Tool names match exactly, case included, and other tools change nothing. Missing or non-string
// fields read as empty text, so an Edit without "old_string" counts its whole new text as added.
void tool_use(const Json& block, Activity& a) {
  const Json* name = member(block, "name");
  if (name == nullptr || !name->is_string()) return;
  const Json* input = member(block, "input");
  auto field = [&](const Json* obj, const char* key) { return obj != nullptr ? string_of(member(*obj, key)) : std::string_view(); };
  const std::string_view n = string_of(name);
  if (n == "Edit") {
    add_lines(a, changed_lines(field(input, "old_string"), field(input, "new_string")));
    note_extension(a.languages, field(input, "file_path"));
  } else if (n == "Write") {
    // The call does not carry the file's former content, so an overwrite counts its lines as added
    // and none as removed.
    a.lines_added += lines_of(field(input, "content")).size();
    note_extension(a.languages, field(input, "file_path"));
  } else if (n == "MultiEdit") {
    // Each edit is compared on its own, so a line changed by two edits counts twice, while the
    // extension is counted once for the call.
    if (const Json* edits = input != nullptr ? member(*input, "edits") : nullptr; edits && edits->is_array())
      for (const auto& e : *edits) add_lines(a, changed_lines(field(&e, "old_string"), field(&e, "new_string")));
    note_extension(a.languages, field(input, "file_path"));
  } else if (n == "NotebookEdit") {
    const std::string_view file = field(input, "file_path");
    note_extension(a.languages, file.empty() ? field(input, "notebook_path") : file);
  }
}

void append_time(Activity& a, const Json& line) {
  if (auto t = provenance::turn_ts_epoch(line)) a.turn_times.push_back(*t);
}

}  // namespace

namespace {

// A name's position is the field index that `token_field`, the array form and the `read_struct`
// callback use. Reordering the names means changing the switch as well.
constexpr std::string_view kTokenFields[] = {"input", "output", "cache_read", "cache_write"};

std::uint64_t& token_field(Tokens& t, std::size_t field) {
  switch (field) {
    case 0: return t.input;
    case 1: return t.output;
    case 2: return t.cache_read;
    default: return t.cache_write;
  }
}

// One stored count into its field; the typed readers' words for anything else.
Result<void, std::string> take_token(Tokens& t, std::size_t field, const Json& value) {
  // Where `count_of` lets a bad count pass as nothing, this returns the fault and leaves `t`
  // unchanged.
  auto n = json_text::unsigned_field(value, UINT64_MAX, "u64");
  if (!n) return Err(n.error());
  token_field(t, field) = *n;
  return {};
}

}  // namespace

Json tokens_json(const Tokens& tokens) {
  Json out = Json::object();
  // Appending fixes the key order of the written text. `tokens_from_json` finds keys by name and
  // does not depend on it.
  auto& m = json_text::members(out);
  m.emplace_back("input", tokens.input);
  m.emplace_back("output", tokens.output);
  m.emplace_back("cache_read", tokens.cache_read);
  m.emplace_back("cache_write", tokens.cache_write);
  return out;
}

Result<Tokens, std::string> tokens_from_json(const Json& value) {
  Tokens t;
  constexpr std::size_t n = std::size(kTokenFields);
  if (value.is_array()) {
    // Array items have no names to check, so the length must be exact.
    if (value.size() != n)
      return Err("invalid length " + std::to_string(value.size()) +
                 (value.size() < n ? ", expected struct Tokens with 4 elements" : ", expected fewer elements in array"));
    for (std::size_t i = 0; i < n; ++i)
      if (auto took = take_token(t, i, value[i]); !took) return Err(took.error());
    return t;
  }
  if (!value.is_object()) return Err(json_text::invalid_type(value, "struct Tokens"));
  // Fields are checked in `kTokenFields` order and the first fault is returned, so an empty object
  // reports `input` as missing.
  for (std::size_t i = 0; i < n; ++i) {
    auto it = value.find(kTokenFields[i]);
    if (it == value.end()) return Err("missing field `" + std::string(kTokenFields[i]) + "`");
    if (auto took = take_token(t, i, *it); !took) return Err(took.error());
  }
  return t;
}

Result<Tokens, std::string> read_tokens(std::string_view text) {
  Tokens t;
  auto read = json_text::read_struct(text, kTokenFields, std::size(kTokenFields), "Tokens",
                                     [&](std::size_t field, const Json& value) { return take_token(t, field, value); });
  if (!read) return Err(read.error().message());
  return t;
}

void ActivityFold::row(const Json& line) {
  if (!line.is_object()) return;
  const Json* payload = member(line, "payload");
  // An object payload is enough to make the line a Codex one, whatever else it holds, and the
  // branch returns so that nothing is counted a second time below. A payload of another kind, such
  // as a string, leaves the line to the Claude Code part.
  if (payload != nullptr && payload->is_object()) {
    const Json* type = member(line, "type");
    const Json* ptype = member(*payload, "type");
    if (type == nullptr || !type->is_string() || ptype == nullptr || !ptype->is_string()) return;
    const std::string_view t = string_of(type), p = string_of(ptype);
    if (t == "response_item") {
      if (p == "message") {
        if (string_is(member(*payload, "role"), "assistant")) append_time(activity, line);
      } else if (p == "function_call" || p == "custom_tool_call") {
        const std::string call = codex_call_input(*payload);
        if (call.find("*** Begin Patch") != std::string::npos) patch_activity(call, *this);
      } else if (p == "function_call_output" || p == "custom_tool_call_output") {
        if (codex_output_is_error(codex_output_text(*payload))) ++activity.tool_errors["command_failed"];
      }
    } else if (t == "event_msg") {
      if (p == "token_count") {
        if (auto total = codex_token_total(line)) {
          // Assigned, not added, because each event carries the total so far: 5 and then 50 leave
          // 50, not 55.
          activity.tokens = *total;
          codex_totals = true;
        }
      } else if (p == "turn_aborted") {
        ++activity.aborted_turns;
      }
    }
    return;
  }
  const Json* message = member(line, "message");
  const bool assistant =
      string_is(member(line, "type"), "assistant") || (message != nullptr && string_is(member(*message, "role"), "assistant"));
  if (assistant) {
    append_time(activity, line);
    // Inserting an id seen before fails, so later lines of that message skip the usage although
    // their time was taken above. A line without an id cannot be matched to another and counts on
    // its own.
    const auto id = assistant_message_id(line);
    // A message written over several lines counts its usage once.
    if (!id || seen_message_ids.insert(*id).second) {
      if (const Json* usage = message != nullptr ? member(*message, "usage") : nullptr; usage && usage->is_object()) {
        // Each count stands alone: a negative "output_tokens" is passed over while a good
        // "input_tokens" is still added.
        auto add = [&](const char* key, std::uint64_t& to) {
          if (auto n = count_of(member(*usage, key))) to += *n;
        };
        add("input_tokens", activity.tokens.input);
        add("output_tokens", activity.tokens.output);
        add("cache_read_input_tokens", activity.tokens.cache_read);
        add("cache_creation_input_tokens", activity.tokens.cache_write);
      }
    }
  }
  // This scan is outside the assistant branch because tool results can come on user lines.
  const Json* content = message != nullptr ? member(*message, "content") : nullptr;
  if (content == nullptr || !content->is_array()) return;
  for (const auto& block : *content) {
    const Json* type = member(block, "type");
    if (string_is(type, "tool_result")) {
      const Json* err = member(block, "is_error");
      // The flag must be the boolean true; the string "true" does not mark a failure.
      if (err != nullptr && err->is_boolean() && err->get<bool>()) ++activity.tool_errors[tool_error_class(result_text(block))];
    } else if (string_is(type, "tool_use")) {
      tool_use(block, activity);
    }
  }
}

Activity ActivityFold::finish() && {
  // The fold's summary is moved from, so the fold is spent afterwards. The `&&` on the method
  // makes callers give it up with `std::move`.
  Activity out = std::move(activity);
  std::stable_sort(out.turn_times.begin(), out.turn_times.end());
  return out;
}

Activity codex_activity(std::string_view text) {
  ActivityFold fold;
  for (const auto line : lines_of(text))
    if (auto row = json_text::parse(line)) fold.row(*row);
  return std::move(fold).finish();
}

std::optional<std::string> assistant_message_id(const Json& line) {
  // Repeats the assistant test in `row`, and the two must agree. If `row` accepted a line that
  // this refused, its id would be missing and repeated lines of one message would each add their
  // usage.
  const Json* message = member(line, "message");
  const bool assistant =
      string_is(member(line, "type"), "assistant") || (message != nullptr && string_is(member(*message, "role"), "assistant"));
  if (!assistant || message == nullptr) return std::nullopt;
  const Json* id = member(*message, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::optional<Tokens> codex_token_total(const Json& line) {
  if (!string_is(member(line, "type"), "event_msg")) return std::nullopt;
  const Json* payload = member(line, "payload");
  if (payload == nullptr || !string_is(member(*payload, "type"), "token_count")) return std::nullopt;
  const Json* info = member(*payload, "info");
  // No info gives no total rather than zeros, so `row` keeps the total it already had.
  if (info == nullptr || info->is_null()) return std::nullopt;
  const Json* total = member(*info, "total_token_usage");
  if (total == nullptr || !total->is_object()) return std::nullopt;
  // Once a total object exists, a missing or unusable count becomes 0 and the others still stand.
  auto field = [&](const char* key) { return count_of(member(*total, key)).value_or(0); };
  return Tokens{field("input_tokens"), field("output_tokens"), field("cached_input_tokens"),
                field("cache_write_input_tokens")};
}

std::string codex_output_text(const Json& payload) {
  if (!payload.is_object()) return {};
  auto o = payload.find("output");
  if (o == payload.end()) return {};
  if (o->is_string()) return o->get<std::string>();
  std::string out;
  if (!o->is_array()) return out;
  for (const auto& part : *o) {
    if (!part.is_object()) continue;
    auto t = part.find("text");
    // Nothing goes between the parts: "a" and "b" give "ab", where `result_text` would give "a b".
    if (t != part.end() && t->is_string()) out += t->get_ref<const std::string&>();
  }
  return out;
}

std::string codex_call_input(const Json& payload) {
  const Json* v = member(payload, "input");
  if (v == nullptr) v = member(payload, "arguments");
  return std::string(string_of(v));
}

bool codex_output_is_error(std::string_view text) {
  const std::string_view t = trim_start(text);
  if (t.starts_with("Script failed") || t.starts_with("Script terminated")) return true;
  // Takes the exit codes one after another: a zero moves on to the next, and the first non-zero
  // one decides. In `"exit_code":0 then "exit_code":3` the second round returns true.
  for (std::size_t at = 0; at <= text.size();) {
    auto m = exit_code_re().find(text, at);
    if (!m || !*m) return false;
    // The pattern has already ensured digits, so parsing fails when the number does not fit in 64
    // bits, and that counts as an error.
    const auto code = text::parse_decimal<std::int64_t>(*(*m)->group(1), {.plus = false, .minus = true});
    if (!code || *code != 0) return true;
    // Moves on by at least one byte even after an empty match, so the loop ends. The present
    // pattern cannot match empty text; a changed one might.
    at = (*m)->end() > (*m)->start() ? (*m)->end() : (*m)->start() + 1;
  }
  return false;
}

void patch_activity(std::string_view text, ActivityFold& fold) {
  bool inside = false;
  for (const auto line : lines_of(text)) {
    // Directives are recognised after leading blanks, but added and removed lines are judged by
    // the untrimmed `line`, so "  +indented" counts as context.
    const std::string_view t = trim_start(line);
    if (!inside) {
      inside = t.starts_with("*** Begin Patch");
      continue;
    }
    if (t.starts_with("*** Begin Patch")) continue;
    if (t.starts_with("*** End Patch")) return;
    if (t.starts_with("*** Add File:") || t.starts_with("*** Update File:")) {
      // The lengths of the two prefixes, colon included; a new directive needs its own.
      const std::size_t prefix = t.starts_with("*** Add File:") ? 13 : 16;
      note_extension(fold.activity.languages, text::trim(t.substr(prefix), text::Blanks::Unicode));
      continue;
    }
    if (t.starts_with("***") || t.starts_with("@@")) continue;
    if (line.starts_with('+')) ++fold.activity.lines_added;
    else if (line.starts_with('-')) ++fold.activity.lines_removed;
  }
}

std::pair<std::uint64_t, std::uint64_t> changed_lines(std::string_view before, std::string_view after) {
  const auto old_lines = lines_of(before), new_lines = lines_of(after);
  if (old_lines.empty()) return {new_lines.size(), 0};
  // Two half-open ranges shrink from the end and then from the start. For "a\nb\nc" against
  // "a\nX\nc" the c and the a drop out, leaving {1, 1}. The range checks keep a line from being
  // matched from both ends: "a" against "a\na" gives {1, 0}.
  std::size_t o_begin = 0, o_end = old_lines.size(), n_begin = 0, n_end = new_lines.size();
  while (o_end > o_begin && n_end > n_begin && old_lines[o_end - 1] == new_lines[n_end - 1]) --o_end, --n_end;
  while (o_begin < o_end && n_begin < n_end && old_lines[o_begin] == new_lines[n_begin]) ++o_begin, ++n_begin;
  // Equal lines between two differences still count as changed: "a\nx\nb" against "c\nx\nd" gives
  // {3, 3}.
  return {n_end - n_begin, o_end - o_begin};
}

void note_extension(std::map<std::string, std::uint64_t>& languages, std::string_view path) {
  if (path.empty() || path.back() == '/') return;
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return;
  // The last dot decides, so "a.tar.gz" counts as "gz".
  const std::size_t dot = name.rfind('.');
  // No dot, or a name whose only dot starts it (".bashrc"), has no extension.
  if (dot == std::string_view::npos || dot == 0) return;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 12 || !text::valid_utf8(ext)) return;
  std::string lower;
  bool letter = false;
  for (char c : ext) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // One other character rejects the whole extension: "x.c++" counts nothing rather than "c".
    if (!alpha && !(c >= '0' && c <= '9')) return;
    letter = letter || alpha;
    // ASCII capitals come before small letters, so for a letter this comparison means a capital.
    lower += alpha && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // Digits alone, as in "x.2024", are not counted, while "mp3" is.
  if (letter) ++languages[lower];
}

}  // namespace jiv::session_activity
