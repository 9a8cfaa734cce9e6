/*
 * Takes one law request from its text to an exit code. `run_law_match_str` passes the text to
 * `dispatch`, which parses it, selects a mode by the `mode` tag, reads the fields through `Fields`
 * and runs the handler. Some modes print one JSON answer and return 0, while the door modes take
 * an argument list and choose their own exit code. A request that cannot be decoded comes back as
 * an error text and ends in exit code 2. Three modes depend on hooks kept in one process-wide
 * slot, which must be set before the request runs. The other functions validate rulings, read the
 * question log, match laws by shared words and work out a ruling's scope.
 */
#include "plans/law_match/law_lane.h"
#include "plans/law_match/stage.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <set>

#include "base/json_text/json_text.h"
#include "base/json_text/strict.h"
#include "base/regex/regex_engine.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "os/safe_read/safe_read.h"
#include "plans/decision_index/decision_index.h"
#include "plans/law_match/internal/row_text.h"
#include "plans/law_match/retract.h"
#include "plans/law_match/record_door.h"

namespace jiv::law_match {

using Json = nlohmann::ordered_json;

using internal::row_text;

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx, so a
// two-byte letter such as "é" counts as one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The lookup is exact, so both sides have to be lowercased by the caller before they are split
// into tokens.
std::vector<std::string> shared_words(std::string_view a_lower, const std::set<std::string>& w) {
  std::vector<std::string> out;
  for (const auto& t : tokens(a_lower))
    if (w.count(t)) out.push_back(t);
  return out;
}

// The compiled pattern is allocated once and not freed, so the reference a caller keeps in a
// function-local static stays valid until the process ends.
const regex::Regex& compiled_once(const char* pattern) {
  // A pattern of this file that fails to compile is a programming error.
  auto r = regex::Regex::compile(pattern);
  if (!r) {
    std::fprintf(stderr, "law_match: bad pattern %s: %s\n", pattern, r.error().message().c_str());
    std::abort();
  }
  return *new regex::Regex(std::move(*r));
}

}  // namespace

// ---- validation and row helpers ----

Json validate_answer(const ValidateRequest& request) {
  // The checks run in order and the first broken rule is the one reported. A refusal still carries
  // "ok": true, because the request itself was handled; callers must look at `refusal` for the
  // verdict.
  const std::string subject = trimmed(request.subject);
  const std::string decision = trimmed(request.decision);
  auto refuse = [](std::string text) { return Json{{"ok", true}, {"refusal", std::move(text)}}; };
  if (subject.empty() || decision.empty()) return refuse("subject and decision are required");
  // Length is measured in characters, not bytes, so a single accented letter is refused like a
  // single ASCII one.
  if (char_count(subject) < 2 || char_count(decision) < 2)
    return refuse("subject and decision must be more than one character: a single letter is a placeholder, not law");
  if (!request.rationale || trimmed(*request.rationale).empty()) return refuse("rationale is required for durable law");
  const std::string lower = text::ascii_lower(request.decision);
  static const std::array<const char*, 6> kCoordination = {"this pr",   "this node",   "this target",
                                                           "temporary", "until merge", "for this change"};
  // Each phrase is searched for as a plain substring anywhere in the lowercased decision.
  for (const char* phrase : kCoordination)
    if (lower.find(phrase) != std::string::npos) return refuse("the statement is coordination, not durable law");
  if (request.supersedes && !is_decision_id(*request.supersedes)) return refuse("supersedes must be a decision id");
  // The shape tests run on a lowercased copy, since `is_pr_subject` accepts just a lowercase
  // prefix. "PR-12" becomes "pr-12" and is refused, while the message quotes the subject as it was
  // given.
  const std::string subject_lower = text::ascii_lower(subject);
  if (matches_node_id_shape(subject_lower) || is_pr_subject(subject_lower))
    return refuse("a node or PR id is not a law subject. Law is found by topic: name the topic, for example "
                  "review-rounds, and cite " +
                  subject + " in the decision text");
  return Json{{"ok", true}, {"refusal", nullptr}};
}

bool is_pr_subject(std::string_view text) {
  // The minimum of four keeps a bare "pr-" out. Without it the digit test would run over an empty
  // range, where `all_of` returns true.
  if (text.size() < 4 || text.substr(0, 3) != "pr-") return false;
  return std::all_of(text.begin() + 3, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Json> find_decision_row(const std::vector<Json>& rows, std::string_view id) {
  const Json* best = nullptr;
  std::pair<std::string, std::string> best_key;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto type = row.find("_event_type");
    // A row is passed over when its type is a string other than the ruling type; a missing or
    // non-string type lets it through.
    if (type != row.end() && type->is_string() && type->get<std::string>() != "operator_decision") continue;
    const std::string row_id = row_text(row, "decision_id");
    if (!text::ascii_iequals(row_id, id)) continue;
    // Stamps are compared first, as bytes. The ids can differ in letter case at most by this
    // point, so the id part of the key seldom decides.
    std::pair<std::string, std::string> key{row_text(row, "ts"), row_id};
    if (!best || key >= best_key) {
      best = &row;
      best_key = std::move(key);
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<std::pair<std::string, std::string>> stage_input(const Json& hook) {
  if (!hook.is_object()) return std::nullopt;
  auto tool = hook.find("tool_name");
  // A Skill call is settled inside this branch: when its input or name is unusable the result is
  // empty, and the `prompt` field is not tried. A skill "plan" with args "x" gives "plan" and
  // "plan x"; without args the text ends in a space.
  if (tool != hook.end() && tool->is_string() && tool->get<std::string>() == "Skill") {
    auto input = hook.find("tool_input");
    if (input == hook.end() || !input->is_object()) return std::nullopt;
    std::optional<std::string> command;
    // The first of these keys that holds a string wins, so `command` counts only when neither
    // `skill` nor `name` does.
    for (const char* key : {"skill", "name", "command"}) {
      auto v = input->find(key);
      if (v != input->end() && v->is_string()) {
        command = v->get<std::string>();
        break;
      }
    }
    if (!command) return std::nullopt;
    auto args = input->find("args");
    const std::string arguments = args != input->end() && args->is_string() ? args->get<std::string>() : "";
    return std::make_pair(*command, *command + " " + arguments);
  }
  auto prompt = hook.find("prompt");
  if (prompt == hook.end() || !prompt->is_string()) return std::nullopt;
  const std::string text = prompt->get<std::string>();
  // The trimmed view is used to find the first word, but the second part of the result is the
  // untrimmed prompt. "  /go now" gives "/go" together with the full text, leading blanks
  // included.
  const std::string_view body = text::trim(text, text::Blanks::Unicode);
  if (body.empty()) return std::nullopt;
  std::size_t end = 0;
  while (end < body.size() && !std::isspace(static_cast<unsigned char>(body[end]))) ++end;
  return std::make_pair(std::string(body.substr(0, end)), text);
}

std::optional<std::string> stage_law_line(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto id = row.find("decision_id");
  if (id == row.end() || !id->is_string()) return std::nullopt;
  const std::string decision = row_text(row, "decision");
  auto scope_at = row.find("scope");
  const std::string scope =
      scope_at != row.end() && scope_at->is_string() ? scope_at->get<std::string>() : std::string("project:jiv");
  // A stop that is not found yields `npos`, the largest value, so `min` ignores it. The cut drops
  // the stop itself: "Use X. Then Y." becomes "Use X", while "Use X." keeps its full stop because
  // no blank follows it.
  std::size_t cut = decision.size();
  for (const char* stop : {". ", "! ", "? "}) cut = std::min(cut, decision.find(stop));
  return "- " + id->get<std::string>() + " (" + row_text(row, "subject") + ", " + scope +
         "): " + one_line(std::string_view(decision).substr(0, cut), 160);
}

bool is_artifact_reference(std::string_view text) {
  // The pattern wants a non-blank character right after the colon and at the end, so "file:a b"
  // matches and "file: a" does not. A search that fails counts as no match.
  static const regex::Regex& re = compiled_once(R"(^(file|test|doc|gate|default):\S(?:.*\S)?$)");
  auto m = re.search(text);
  return m && *m;
}

bool is_follow_up_reference(std::string_view text) {
  // The inline flag makes the whole pattern ignore case, so "NODE:Abc-1F" matches as well.
  static const regex::Regex& re = compiled_once(R"((?i)^node:[a-z][a-z0-9]*-[0-9a-f]+$)");
  auto m = re.search(text);
  return m && *m;
}

// ---- open questions ----

std::vector<OpenQuestion> read_open_questions() {
  return read_open_questions_in(decision_index::default_state_path("questions.jsonl"));
}

std::vector<OpenQuestion> read_open_questions_in(const std::filesystem::path& path) {
  auto body = safe_read::read_regular(path, safe_read::kRequestCap);
  // A log that cannot be read looks the same to the caller as one without open questions.
  if (!body) return {};
  std::vector<OpenQuestion> open;
  // Closed ids are gathered during the read and applied after it, so the order of lines does not
  // matter: a closing line removes its question even when it stands earlier in the file, and a
  // later question with the same id stays closed.
  std::set<std::string> closed;
  std::string_view rest = *body;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Lines ending in CRLF are accepted by dropping the carriage return left after the split.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto row = json_text::parse(line);
    // A line that does not parse or lacks the expected shape is skipped, so one damaged line does
    // not hide the questions around it.
    if (!row || !row->is_object()) continue;
    auto data = row->find("data");
    auto type = row->find("type");
    if (data == row->end() || !data->is_object() || type == row->end() || !type->is_string()) continue;
    const std::string id = row_text(*data, "question_id");
    if (id.empty()) continue;
    const std::string kind = type->get<std::string>();
    if (kind == "operator_question_closed") {
      closed.insert(id);
    } else if (kind == "operator_question") {
      // Just the id, stamp and question text are taken from the log. Subject, node, asker and
      // session stay unset for questions read this way.
      OpenQuestion q;
      q.id = id;
      auto ts = data->find("ts");
      // The stamp inside `data` takes precedence, and the envelope's own is used when `data` has
      // no `ts` key at all. A `ts` in `data` that is present but not a string leaves the stamp
      // empty instead of falling back.
      const Json* chosen = ts != data->end() ? &*ts : nullptr;
      if (!chosen) {
        auto top = row->find("ts");
        if (top != row->end()) chosen = &*top;
      }
      if (chosen && chosen->is_string()) q.ts = chosen->get<std::string>();
      q.question = row_text(*data, "question");
      open.push_back(std::move(q));
    }
  }
  std::erase_if(open, [&](const OpenQuestion& q) { return closed.count(q.id) > 0; });
  return open;
}

// ---- law candidates ----

std::vector<std::string> near_law_lines(const LawRow& law) {
  return near_law_lines_over(law, decision_index::default_store_live());
}

std::vector<std::string> near_law_lines_over(const LawRow& law, const Result<std::vector<Json>, std::string>& rows) {
  // A store error becomes an ordinary line, so the law answer is still given and shows that this
  // check did not run.
  if (!rows) return {"law: near-law check skipped (" + rows.error() + ")"};
  const std::string s = trimmed(law.subject.value_or(""));
  const std::set<std::string> w = tokens(text::ascii_lower(s));
  std::vector<std::string> lines;
  for (const auto& row : *rows) {
    // The limit counts lines kept, not rows seen, and the rows are taken in the order given with
    // no ranking. The first five that qualify are shown.
    if (lines.size() == 5) break;
    if (!row.is_object()) continue;
    const std::string id = row_text(row, "decision_id");
    // The law may already be in the live rows, so its own id is skipped to keep it from being
    // reported as near itself.
    if (id.empty() || text::ascii_iequals(id, law.decision_id)) continue;
    const std::string subject = row_text(row, "subject");
    const std::string r = trimmed(subject);
    // An equal subject qualifies by itself, whatever tokens it yields; a different one needs at
    // least one shared word.
    const bool same = text::ascii_iequals(r, s);
    if (!same && shared_words(text::ascii_lower(r), w).empty()) continue;
    const std::string& me = law.decision_id;
    lines.push_back("law: " + me + " sits near live law " + id + " (" + subject +
                    "): " + one_line(row_text(row, "decision"), 120) + ". If it repeats that ruling, retract it: " +
                    "jiv inbox law retract " + me + " --reason \"repeats " + id +
                    "\". If it replaces it cross-subject, record with --supersedes " + id +
                    ". Same-subject repeats supersede automatically now.");
  }
  return lines;
}

LawAnswer law_answer_with(const LawRequest& request, std::vector<std::string> lines) {
  const std::string law_subject = text::ascii_lower(request.law.subject.value_or(""));
  const std::set<std::string> w = tokens(law_subject);
  // `q` points into `request.questions`, so a match is valid only while the request lives and its
  // list is unchanged.
  struct Match {
    const OpenQuestion* q;
    std::size_t score;
    std::vector<std::string> shared;
  };
  std::vector<Match> matches;
  for (const auto& q : request.questions) {
    // A question without a subject shares no words here, so it can match only through the next
    // branch, which tests the words of the question text against the law's subject.
    auto shared = shared_words(text::ascii_lower(q.subject.value_or("")), w);
    if (!shared.empty()) {
      const std::size_t n = shared.size();
      matches.push_back({&q, n, std::move(shared)});
    } else if (spells_subject_parts(law_subject, question_words(q.question))) {
      // A match on the question text scores 0, which places it behind those that share a subject
      // word.
      matches.push_back({&q, 0, {}});
    }
  }
  // More shared words come first, then the later stamp by its bytes; questions equal in both keep
  // the order of the request.
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.q->ts > b.q->ts;
  });
  const std::string& me = request.law.decision_id;
  // Only the first ten matches get a line, while `total` and `candidates` cover all of them.
  // Twelve matches give ten lines and one more that says 2 are not shown.
  for (std::size_t i = 0; i < matches.size() && i < 10; ++i) {
    const OpenQuestion& q = *matches[i].q;
    std::vector<std::string> parts;
    if (q.asker) parts.push_back("asker " + *q.asker);
    if (q.node) parts.push_back("node " + *q.node);
    std::string label;
    if (!parts.empty()) {
      label = " (" + parts[0];
      for (std::size_t k = 1; k < parts.size(); ++k) label += ", " + parts[k];
      label += ")";
    }
    const std::string head = "law: " + me + " may answer open " + q.id + label + ": \"" + one_line(q.question, 100) + "\"";
    // With neither a session nor an asker there is no address for mail, so the line offers the
    // operator's command instead.
    if (!q.session_id && !q.asker) {
      lines.push_back(head + " nobody to tell; the operator can answer it: jiv inbox outstanding clear " + q.id +
                      " --answer \"per " + me + "\"");
    } else {
      // At least one of the two is set in this branch, so the dereference holds; the session id is
      // preferred over the asker.
      const std::string& to = q.session_id ? *q.session_id : *q.asker;
      lines.push_back(head + " If it does, tell the asker: jiv agents mail send " + to + " \"Law " + me +
                      " may answer your question " + q.id + ". Read it: jiv inbox decisions " + me +
                      ". If it answers you, act on it and withdraw " + q.id + ".\"");
    }
  }
  if (matches.size() > 10)
    lines.push_back("law: " + std::to_string(matches.size() - 10) + " more open question(s) may match " + me +
                    ", not shown.");
  LawAnswer answer;
  // This loop moves each `shared` list out of `matches`, so the lists must not be read after it.
  for (auto& m : matches)
    answer.candidates.push_back({m.q->id, m.q->asker, m.q->session_id, m.q->node, m.q->subject, std::move(m.shared)});
  answer.total = matches.size();
  answer.lines = std::move(lines);
  return answer;
}

Json law_answer_json(const LawAnswer& answer) {
  Json candidates = Json::array();
  for (const auto& c : answer.candidates) {
    Json one = {{"question_id", c.question_id}};
    // Unset fields are left out of the object instead of being written as null.
    if (c.asker) one["asker"] = *c.asker;
    if (c.session_id) one["session_id"] = *c.session_id;
    if (c.node) one["node"] = *c.node;
    if (c.subject) one["subject"] = *c.subject;
    one["shared"] = c.shared;
    candidates.push_back(std::move(one));
  }
  return Json{{"ok", true}, {"candidates", std::move(candidates)}, {"total", answer.total}, {"lines", answer.lines}};
}

// ---- scope ----

std::vector<std::string> normalize_paths(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    std::size_t from = 0;
    while (true) {
      const std::size_t comma = value.find(',', from);
      // Without a further comma the count is huge and `substr` stops at the end of the value.
      // `from` is at most the value's size, so a trailing comma gives an empty piece and no
      // exception. "a, ,b" yields "a" and "b".
      std::string piece = trimmed(std::string_view(value).substr(from, comma - from));
      if (!piece.empty()) out.push_back(std::move(piece));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  return out;
}

namespace {

// Refuses a leading slash and a segment that is exactly "..". "src/../x" is refused, while
// "src/a..b" passes because the dots are part of a longer name.
bool repo_relative(std::string_view glob) {
  if (!glob.empty() && glob.front() == '/') return false;
  std::size_t from = 0;
  while (true) {
    const std::size_t slash = glob.find('/', from);
    if (glob.substr(from, slash - from) == "..") return false;
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

}  // namespace

Json record_scope_answer_in(const std::vector<std::filesystem::path>& sources, bool global,
                            const std::vector<std::string>& paths) {
  // The globs are checked before the scope is chosen, so a bad path is refused for a global ruling
  // too.
  const auto globs = normalize_paths(paths);
  for (const auto& g : globs)
    if (!repo_relative(g))
      return Json{{"ok", false},
                  {"refusal", "not a repo-relative glob: " + g + " (a law names repo paths: no leading /, no ..)"}};
  Json answer = {{"ok", true}};
  if (global) {
    answer["scope"] = "global";
  } else {
    // The project is looked up only for a ruling that is not global, so `global` works even where
    // no project can be resolved.
    auto project = resolve_project(std::nullopt, sources);
    if (!project)
      return Json{{"ok", false}, {"refusal", "no project stamps this law (" + project.error() + "); pass --global to widen"}};
    answer["scope"] = "project:" + *project;
  }
  if (!globs.empty()) answer["paths"] = globs;
  return answer;
}

// ---- the request and its dispatch ----

namespace {

// A function-local static is built on first use, so hooks can be set at any point during startup.
LaneHooks& hooks() {
  static LaneHooks h;
  return h;
}

// `dispatch` refuses a mode that is not listed here, and the error text names the modes in this
// order. A new mode needs an entry here and a branch in `dispatch`.
constexpr std::array<std::string_view, 12> kModes = {"ask",         "law",       "stage",    "validate",
                                                     "record-scope", "record",    "retract",  "history",
                                                     "scope-split", "decisions", "decide",   "resolve-provenance"};

using Fail = std::string;

// A record read from an object: each named field once (the strict parse has
// already refused repeated keys), other keys ignored.
class Fields {
 public:
  // Keeps a reference to the JSON value, which must outlive this object.
  Fields(const Json& value, std::string_view name) : v_(value), name_(name) {}

  // Readers call this first: `find` on a value that is not an object comes back empty, so without
  // the check the error would name a missing field instead of the wrong type.
  Result<void, Fail> object() const {
    if (v_.is_object()) return {};
    return Err(json_text::invalid_type(v_, "struct " + name_));
  }

  const Json* at(const char* key) const {
    auto it = v_.find(key);
    return it == v_.end() ? nullptr : &*it;
  }

  // A null counts as present here, so it fails as a wrong type and not as a missing field.
  Result<std::string, Fail> text(const char* key) const {
    const Json* j = at(key);
    if (!j) return Err("missing field `" + std::string(key) + "`");
    if (!j->is_string()) return Err(json_text::invalid_type(*j, "a string"));
    return j->get<std::string>();
  }

  // Absence gives an empty string, but an explicit null is an error, unlike in `optional_text`.
  Result<std::string, Fail> text_or_empty(const char* key) const {
    const Json* j = at(key);
    if (!j) return std::string();
    if (!j->is_string()) return Err(json_text::invalid_type(*j, "a string"));
    return j->get<std::string>();
  }

  Result<std::optional<std::string>, Fail> optional_text(const char* key) const {
    const Json* j = at(key);
    if (!j || j->is_null()) return std::optional<std::string>();
    if (!j->is_string()) return Err(json_text::invalid_type(*j, "a string"));
    return std::optional<std::string>(j->get<std::string>());
  }

  // An absent list reads as empty, while one item that is not a string fails the whole field.
  Result<std::vector<std::string>, Fail> texts(const char* key) const {
    std::vector<std::string> out;
    const Json* j = at(key);
    if (!j) return out;
    if (!j->is_array()) return Err(json_text::invalid_type(*j, "a sequence"));
    for (const auto& item : *j) {
      if (!item.is_string()) return Err(json_text::invalid_type(item, "a string"));
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  // The pointer leads into the request's own JSON, so it is valid only as long as the parsed
  // request is.
  Result<const Json*, Fail> list(const char* key) const {
    const Json* j = at(key);
    if (!j) return Err("missing field `" + std::string(key) + "`");
    if (!j->is_array()) return Err(json_text::invalid_type(*j, "a sequence"));
    return j;
  }

 private:
  const Json& v_;
  std::string name_;
};

// Evaluates `expr` once and, on failure, returns its error from the enclosing function; otherwise
// declares `var` with the moved value. It expands to several statements, so it needs a braced
// scope and a function that returns a `Result`.
#define LAW_TRY(var, expr)            \
  auto var##_r = (expr);              \
  if (!var##_r) return Err(var##_r.error()); \
  auto var = std::move(*var##_r)

Result<LawRow, Fail> read_law_row(const Json& v) {
  Fields f(v, "LawRow");
  if (auto ok = f.object(); !ok) return Err(ok.error());
  LAW_TRY(id, f.text("decision_id"));
  LAW_TRY(subject, f.optional_text("subject"));
  LAW_TRY(decision, f.optional_text("decision"));
  LAW_TRY(ts, f.optional_text("ts"));
  LAW_TRY(lane, f.optional_text("lane"));
  // The braces fill the struct by position, so the values must follow the order of its fields.
  return LawRow{id, subject, decision, ts, lane};
}

Result<OpenQuestion, Fail> read_open_question(const Json& v) {
  Fields f(v, "OpenQuestion");
  if (auto ok = f.object(); !ok) return Err(ok.error());
  OpenQuestion q;
  LAW_TRY(id, f.text("id"));
  LAW_TRY(ts, f.text_or_empty("ts"));
  LAW_TRY(question, f.text_or_empty("question"));
  LAW_TRY(subject, f.optional_text("subject"));
  LAW_TRY(node, f.optional_text("node"));
  LAW_TRY(asker, f.optional_text("asker"));
  LAW_TRY(session, f.optional_text("session_id"));
  // Filled by position as well: id, stamp, question, subject, node, asker, session. Most are
  // strings or optional strings, so a swapped pair would still compile.
  return OpenQuestion{id, ts, question, subject, node, asker, session};
}

Result<AskRequest, Fail> read_ask(const Fields& f) {
  LAW_TRY(question, f.text("question"));
  LAW_TRY(subject, f.optional_text("subject"));
  LAW_TRY(node, f.optional_text("node"));
  LAW_TRY(laws_j, f.list("laws"));
  AskRequest r{question, subject, node, {}};
  for (const auto& item : *laws_j) {
    // The macro returns from `read_ask` itself, so one malformed law fails the whole request and
    // no partial list is used.
    LAW_TRY(row, read_law_row(item));
    r.laws.push_back(std::move(row));
  }
  return r;
}

Result<LawRequest, Fail> read_law(const Fields& f) {
  const Json* law = f.at("law");
  if (!law) return Err(Fail("missing field `law`"));
  // The type of `law` is checked inside `read_law_row`, so the lookup above needs to test presence
  // alone.
  LAW_TRY(row, read_law_row(*law));
  LAW_TRY(questions_j, f.list("questions"));
  LawRequest r{row, {}};
  for (const auto& item : *questions_j) {
    LAW_TRY(q, read_open_question(item));
    r.questions.push_back(std::move(q));
  }
  return r;
}

Result<ValidateRequest, Fail> read_validate(const Fields& f) {
  LAW_TRY(subject, f.text("subject"));
  LAW_TRY(decision, f.text("decision"));
  // A missing rationale is let through here so that `validate_answer` can refuse it as a broken
  // rule, with exit code 0, and not as a bad request.
  LAW_TRY(rationale, f.optional_text("rationale"));
  LAW_TRY(supersedes, f.optional_text("supersedes"));
  return ValidateRequest{subject, decision, rationale, supersedes};
}

// Absent means false, but null is refused because it is not a boolean.
Result<bool, Fail> read_bool_or_false(const Fields& f, const char* key) {
  const Json* j = f.at(key);
  if (!j) return false;
  if (!j->is_boolean()) return Err(json_text::invalid_type(*j, "a boolean"));
  return j->get<bool>();
}

// The input shared by the door modes: their arguments and the text given as standard input, both
// optional in the request.
struct DoorWords {
  std::vector<std::string> argv;
  std::string stdin_text;
};

Result<DoorWords, Fail> read_door(const Fields& f) {
  LAW_TRY(argv, f.texts("argv"));
  LAW_TRY(in, f.text_or_empty("stdin"));
  return DoorWords{argv, in};
}

// Supplies the struct name for error texts. The modes without a name of their own share the last
// one, since they are all read by `read_door`.
const char* record_name(std::string_view mode) {
  if (mode == "ask") return "AskRequest";
  if (mode == "law") return "LawRequest";
  if (mode == "stage") return "StageRequest";
  if (mode == "validate") return "ValidateRequest";
  if (mode == "record-scope") return "RecordScopeRequest";
  if (mode == "scope-split") return "ScopeSplitRequest";
  if (mode == "resolve-provenance") return "ResolveProvenanceRequest";
  return "RecordDoorRequest";
}

void print_answer(const Json& answer) {
  const std::string line = json_text::compact_dumps(answer, false) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Writes to stderr alone and returns 2, so stdout stays empty. The precision argument is needed
// because a `string_view` need not end in a null byte.
int pending(std::string_view mode) {
  std::fprintf(stderr, "jiv inbox law %.*s: not built into this jiv-agents yet (it needs the law door)\n",
               static_cast<int>(mode.size()), mode.data());
  return 2;
}

std::string mode_list() {
  std::string out;
  for (std::size_t i = 0; i < kModes.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(kModes[i]) + "`";
  }
  return out;
}

// The request decoded and its handler run, or the bad-request text.
Result<int, Fail> dispatch(std::string_view text) {
  auto parsed = json_text::parse_strict(text);
  if (!parsed) return Err(parsed.error().message());
  const Json& v = parsed->value;
  if (!v.is_object()) return Err(json_text::invalid_type(v, "internally tagged enum MatchRequest"));
  auto tag = v.find("mode");
  if (tag == v.end()) return Err(Fail("missing field `mode`"));
  if (!tag->is_string()) return Err(json_text::invalid_type(*tag, "variant identifier"));
  const std::string mode = tag->get<std::string>();
  if (std::find(kModes.begin(), kModes.end(), mode) == kModes.end())
    return Err("unknown variant `" + mode + "`, expected one of " + mode_list());
  const Fields f(v, record_name(mode));
  // Adds the struct to a field error, as in "missing field `question` (in struct AskRequest)". The
  // checks above run before a mode is known and so carry no such ending.
  auto named = [&](Fail e) { return Err(e + " (in struct " + record_name(mode) + ")"); };
  if (mode == "ask") {
    auto r = read_ask(f);
    if (!r) return named(r.error());
    const AskAnswer a = ask_answer(*r);
    Json exact = Json::array(), nearby = Json::array();
    for (const auto& e : a.exact) exact.push_back(Json{{"subject", e.subject}, {"ids", e.ids}});
    for (const auto& n : a.nearby)
      nearby.push_back(Json{{"decision_id", n.decision_id}, {"subject", n.subject}, {"decision", n.decision},
                            {"shared", n.shared}});
    print_answer(Json{{"ok", true},
                      {"exact", std::move(exact)},
                      {"nearby", std::move(nearby)},
                      {"uncited", a.uncited},
                      {"nearby_refusal", a.nearby_refusal ? Json(*a.nearby_refusal) : Json(nullptr)}});
    return 0;
  }
  if (mode == "law") {
    auto r = read_law(f);
    if (!r) return named(r.error());
    print_answer(law_answer_json(law_answer_with(*r, near_law_lines(r->law))));
    return 0;
  }
  if (mode == "stage") {
    // Presence is the one thing required of `hook` at this point; its type is not checked here.
    if (!f.at("hook")) return named("missing field `hook`");
    auto paths = f.texts("paths");
    if (!paths) return named(paths.error());
    print_answer(stage_answer_with(StageRequest{*f.at("hook"), *paths}));
    return 0;
  }
  if (mode == "validate") {
    auto r = read_validate(f);
    if (!r) return named(r.error());
    print_answer(validate_answer(*r));
    return 0;
  }
  if (mode == "record-scope") {
    auto paths = f.texts("paths");
    if (!paths) return named(paths.error());
    auto global = read_bool_or_false(f, "global");
    if (!global) return named(global.error());
    print_answer(record_scope_answer_in(settings_sources(), *global, *paths));
    return 0;
  }
  if (mode == "scope-split") {
    auto rows = f.list("rows");
    if (!rows) return named(rows.error());
    // The rows are copied because the parsed request is const, and the handler is then given the
    // list to keep.
    std::vector<Json> list((*rows)->begin(), (*rows)->end());
    print_answer(scope_split_answer_in(std::move(list), settings_sources()));
    return 0;
  }
  if (mode == "resolve-provenance") {
    auto authority = f.optional_text("authority");
    if (!authority) return named(authority.error());
    auto origin = f.optional_text("origin");
    if (!origin) return named(origin.error());
    // The hook is tested after the fields, so a malformed request is reported as such even when no
    // handler is set.
    if (!hooks().resolve_provenance) return pending(mode);
    print_answer(hooks().resolve_provenance(*authority, *origin));
    return 0;
  }
  // The modes left all take arguments and standard input, and their handlers' return value becomes
  // the exit code directly.
  auto door = read_door(f);
  if (!door) return named(door.error());
  if (mode == "retract")
    return run_retract_labeled("jiv inbox law retract",
                               "usage: jiv inbox law retract <subject-or-decision-id> --reason <why>", door->argv, true);
  if (mode == "decisions") return hooks().decisions ? hooks().decisions(door->argv) : pending(mode);
  if (mode == "decide") return hooks().decide ? hooks().decide(door->argv) : pending(mode);
  if (mode == "record") return run_record(door->argv, door->stdin_text);
  if (mode == "history") return run_history(door->argv);
  // Catches a mode that is listed in `kModes` but has no branch above.
  return pending(mode);
}

}  // namespace

// Replaces all the hooks together, so a handler left empty in `h` is unset even if it was set
// before.
void set_lane_hooks(LaneHooks h) { hooks() = std::move(h); }

int run_law_match_str(std::string_view text) {
  // A value here is the handler's own exit code, which may be non-zero and is passed on without a
  // message; the text below is for requests that could not be decoded.
  auto ran = dispatch(text);
  if (ran) return *ran;
  std::fprintf(stderr, "jiv inbox law match: bad request: %s\n", ran.error().c_str());
  return 2;
}

}  // namespace jiv::law_match
