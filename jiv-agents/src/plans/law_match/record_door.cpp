#include "plans/law_match/record_door.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "gates/ruling_evidence/ruling_evidence.h"
#include "graph/api/decision_writes.h"
#include "graph/store/graph_path.h"
#include "journal/event_store/append.h"
#include "os/safe_read/safe_read.h"
#include "plans/decision_index/decision_index.h"
#include "plans/law_match/internal/door_text.h"
#include "plans/law_match/internal/door_text.h"

namespace jiv::law_match {

using Json = nlohmann::ordered_json;

namespace {

using door_text::json_quoted;
using door_text::refuse;
using door_text::say;

using door_text::json_quoted;
using door_text::refuse;
using door_text::say;

constexpr std::size_t kTextCap = 2000;
constexpr unsigned kReadLimitSecs = 20;
constexpr std::size_t kNearLawMax = 5;
constexpr std::size_t kCandidateLinesMax = 10;


std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }


std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_alnum_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// "^(file|test|doc|gate|default):\S(?:.*\S)?$": the text after the prefix
// starts and ends with a non-space, with no line break between.
bool artifact_reference(std::string_view ref) {
  static constexpr std::string_view kPrefixes[] = {"file:", "test:", "doc:", "gate:", "default:"};
  for (auto p : kPrefixes) {
    if (!ref.starts_with(p)) continue;
    const std::string_view rest = ref.substr(p.size());
    return !rest.empty() && !is_space(rest.front()) && !is_space(rest.back()) &&
           rest.find('\n') == std::string_view::npos;
  }
  return false;
}

// "(?i)^node:[a-z][a-z0-9]*-[0-9a-f]+$".
bool follow_up_reference(std::string_view ref) {
  const std::string low = text::ascii_lower(ref);
  if (!std::string_view(low).starts_with("node:")) return false;
  const std::string_view id = std::string_view(low).substr(5);
  const auto dash = id.find('-');
  if (dash == std::string_view::npos || dash == 0 || id.front() < 'a' || id.front() > 'z') return false;
  if (!std::all_of(id.begin(), id.begin() + static_cast<std::ptrdiff_t>(dash), is_alnum_lower)) return false;
  const std::string_view hex = id.substr(dash + 1);
  return !hex.empty() && std::all_of(hex.begin(), hex.end(), is_lower_hex);
}

bool is_waiver_subject(std::string_view subject) {
  const std::string_view s = text::trim(subject);
  return s == "review-coverage-waiver" || s.starts_with("review-coverage-waiver:");
}

std::vector<std::string> sorted_intersection(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::vector<std::string> alnum_words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (is_alnum_lower(c)) {
      cur += c;
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

Result<RecordDoor, std::string> parse_set_door(const std::vector<std::string>& argv) {
  auto fail = [](const std::string& why) { return Err(why + "\n" + std::string(kSetUsage)); };
  RecordDoor door;
  int positional = 0;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    const auto eq = a.find('=');
    const std::string name = eq == std::string::npos ? a : a.substr(0, eq);
    const std::optional<std::string> inline_value =
        eq == std::string::npos ? std::nullopt : std::optional<std::string>(a.substr(eq + 1));
    if (name == "--global") {
      door.global = !inline_value || [&] {
        const std::string v = text::ascii_lower(*inline_value);
        return v == "1" || v == "yes" || v == "true";
      }();
      continue;
    }
    std::optional<std::string>* single = nullptr;
    std::vector<std::string>* list = nullptr;
    if (name == "--decision-file") single = &door.decision_file;
    else if (name == "--rationale") single = &door.rationale;
    else if (name == "--supersedes") single = &door.supersedes;
    else if (name == "--graduation") single = &door.graduation;
    else if (name == "--graduation-ref") single = &door.graduation_ref;
    else if (name == "--option") list = &door.options;
    else if (name == "--read") list = &door.reads;
    else if (name == "--paths") list = &door.paths;
    if (single || list) {
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else {
        if (i + 1 >= argv.size()) return fail(name + " needs a value");
        value = argv[++i];
      }
      if (single) *single = std::move(value);
      else list->push_back(std::move(value));
      continue;
    }
    if (name.size() > 1 && name.front() == '-') return fail("no such option: " + name);
    if (positional == 0) door.subject = a;
    else if (positional == 1) door.decision = a;
    else return fail("too many positional arguments");
    ++positional;
  }
  if (positional == 0) return fail("subject is required");
  return door;
}

Result<Json, std::string> validate_graduation(const std::optional<std::string>& kind_in,
                                              const std::optional<std::string>& ref_in) {
  const std::string kind = trimmed(kind_in.value_or(""));
  const std::string ref = trimmed(ref_in.value_or(""));
  if (!kind_in && !ref_in) return Json{{"kind", "guidance"}};
  if (kind == "should-be-enforced-but-i-did-not") {
    if (!follow_up_reference(ref)) return Err(std::string("should-be-enforced-but-i-did-not requires node:<id>"));
    return Json{{"kind", kind}, {"follow_up", text::ascii_lower(ref)}};
  }
  if (kind == "guidance") {
    if (!ref.empty()) return Err(std::string("guidance takes no graduation reference"));
    return Json{{"kind", kind}};
  }
  if (kind == "enforced") {
    if (!artifact_reference(ref))
      return Err(std::string("enforced graduation requires file:, test:, doc:, gate:, or default:"));
    return Json{{"kind", kind}, {"artifact", ref}};
  }
  if (kind.empty()) return Err(std::string("graduation must be enforced, guidance, or should-be-enforced-but-i-did-not"));
  return Err(fmt::format("graduation must be enforced, guidance, or should-be-enforced-but-i-did-not (got {})", kind));
}

bool is_pr_subject(std::string_view s) {
  if (!s.starts_with("pr-") || s.size() == 3) return false;
  return std::all_of(s.begin() + 3, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Json validate_answer(std::string_view subject_in, std::string_view decision_in,
                     const std::optional<std::string>& rationale, const std::optional<std::string>& supersedes) {
  auto answer = [](std::optional<std::string> refusal) {
    Json out = Json::object();
    out["ok"] = true;
    out["refusal"] = refusal ? Json(*refusal) : Json(nullptr);
    return out;
  };
  const std::string subject = trimmed(subject_in);
  const std::string decision = trimmed(decision_in);
  if (subject.empty() || decision.empty()) return answer("subject and decision are required");
  if (code_points(subject) < 2 || code_points(decision) < 2)
    return answer("subject and decision must be more than one character: a single letter is a placeholder, not law");
  if (!rationale || text::trim(*rationale).empty()) return answer("rationale is required for durable law");
  const std::string low = text::ascii_lower(decision_in);
  for (const char* phrase : {"this pr", "this node", "this target", "temporary", "until merge", "for this change"})
    if (low.find(phrase) != std::string::npos) return answer("the statement is coordination, not durable law");
  if (supersedes && !is_decision_id(*supersedes)) return answer("supersedes must be a decision id");
  const std::string low_subject = text::ascii_lower(subject);
  if (matches_node_id_shape(low_subject) || is_pr_subject(low_subject))
    return answer(fmt::format("a node or PR id is not a law subject. Law is found by topic: name the topic, for "
                              "example review-rounds, and cite {} in the decision text",
                              subject));
  return answer(std::nullopt);
}

std::optional<Json> find_decision_row(const std::vector<Json>& rows, std::string_view id) {
  const Json* best = nullptr;
  std::pair<std::string, std::string> best_key;
  for (const Json& r : rows) {
    auto type = r.find("_event_type");
    if (type != r.end() && type->is_string() && type->get<std::string>() != "operator_decision") continue;
    if (!text::ascii_iequals(door_text::text_at(r, "decision_id"), id)) continue;
    std::pair<std::string, std::string> key{door_text::text_at(r, "ts"), door_text::text_at(r, "decision_id")};
    if (!best || key >= best_key) {
      best = &r;
      best_key = std::move(key);
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::vector<std::string> normalize_paths(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  for (const auto& value : raw) {
    std::size_t from = 0;
    while (from <= value.size()) {
      const auto comma = value.find(',', from);
      const auto piece = trimmed(std::string_view(value).substr(from, comma == std::string::npos ? std::string::npos
                                                                                                  : comma - from));
      if (!piece.empty()) out.push_back(piece);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  return out;
}

Json record_scope_answer_in(const std::vector<std::filesystem::path>& sources, bool global,
                            const std::vector<std::string>& raw_paths) {
  const auto globs = normalize_paths(raw_paths);
  for (const auto& g : globs) {
    bool dotdot = false;
    for (std::size_t from = 0;;) {
      const auto slash = g.find('/', from);
      if (g.compare(from, slash == std::string::npos ? std::string::npos : slash - from, "..") == 0) dotdot = true;
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    if (g.front() == '/' || dotdot)
      return Json{{"ok", false},
                  {"refusal", fmt::format("not a repo-relative glob: {} (a law names repo paths: no leading /, no ..)",
                                          g)}};
  }
  Json out = Json::object();
  if (global) {
    out = Json{{"ok", true}, {"scope", "global"}};
  } else {
    auto project = resolve_project(std::nullopt, sources);
    if (!project)
      return Json{{"ok", false},
                  {"refusal", fmt::format("no project stamps this law ({}); pass --global to widen", project.error())}};
    out = Json{{"ok", true}, {"scope", "project:" + *project}};
  }
  if (!globs.empty()) out["paths"] = globs;
  return out;
}

std::vector<OpenQuestion> read_open_questions() {
  auto text = safe_read::read_regular(decision_index::default_state_path("questions.jsonl"), safe_read::kStoreDocCap);
  if (!text) return {};
  std::vector<OpenQuestion> open;
  std::set<std::string> closed;
  std::size_t from = 0;
  while (from < text->size()) {
    auto nl = text->find('\n', from);
    if (nl == std::string::npos) nl = text->size();
    std::string_view line(text->data() + from, nl - from);
    from = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    Json row = Json::parse(line, nullptr, false);
    if (row.is_discarded() || !row.is_object()) continue;
    auto data = row.find("data");
    auto type = row.find("type");
    if (data == row.end() || !data->is_object() || type == row.end() || !type->is_string()) continue;
    const std::string id = door_text::text_at(*data, "question_id");
    if (id.empty()) continue;
    if (*type == "operator_question_closed") {
      closed.insert(id);
    } else if (*type == "operator_question") {
      OpenQuestion q{id, {}, door_text::text_at(*data, "question"), {}, {}, {}, {}};
      const Json& ts_home = data->contains("ts") ? *data : row;
      q.ts = door_text::text_at(ts_home, "ts");
      open.push_back(std::move(q));
    }
  }
  std::erase_if(open, [&](const OpenQuestion& q) { return closed.contains(q.id); });
  return open;
}

std::vector<std::string> near_law_lines(const LawRow& law) {
  auto rows = decision_index::default_store_live();
  if (!rows) return {"law: near-law check skipped (" + rows.error() + ")"};
  const std::string s = trimmed(law.subject.value_or(""));
  const auto words = tokens(text::ascii_lower(s));
  std::vector<std::string> out;
  for (const Json& r : *rows) {
    if (out.size() == kNearLawMax) break;
    const std::string id = door_text::text_at(r, "decision_id");
    if (id.empty() || text::ascii_iequals(id, law.decision_id)) continue;
    const std::string subject = door_text::text_at(r, "subject");
    const std::string rs = trimmed(subject);
    const bool same = text::ascii_iequals(rs, s);
    if (!same && sorted_intersection(tokens(text::ascii_lower(rs)), words).empty()) continue;
    out.push_back(fmt::format(
        "law: {0} sits near live law {1} ({2}): {3}. If it repeats that ruling, retract it: jiv inbox law retract {0} "
        "--reason \"repeats {1}\". If it replaces it cross-subject, record with --supersedes {1}. Same-subject repeats "
        "supersede automatically now.",
        law.decision_id, id, subject, one_line(door_text::text_at(r, "decision"), 120)));
  }
  return out;
}

LawAnswer law_answer_with(const LawRow& law, const std::vector<OpenQuestion>& questions,
                          std::vector<std::string> first_lines) {
  const std::string law_subject = text::ascii_lower(law.subject.value_or(""));
  const auto words = tokens(law_subject);
  std::vector<std::string> parts;
  for (std::size_t from = 0;;) {
    const auto dash = law_subject.find('-', from);
    parts.push_back(law_subject.substr(from, dash == std::string::npos ? std::string::npos : dash - from));
    if (dash == std::string::npos) break;
    from = dash + 1;
  }
  struct Match {
    const OpenQuestion* q;
    std::size_t score;
    std::vector<std::string> shared;
  };
  std::vector<Match> matches;
  for (const auto& q : questions) {
    auto shared = sorted_intersection(tokens(text::ascii_lower(q.subject.value_or(""))), words);
    if (!shared.empty()) {
      matches.push_back({&q, shared.size(), std::move(shared)});
      continue;
    }
    const auto qwords = alnum_words(text::ascii_lower(q.question));
    const bool all_parts = parts.size() >= 2 && !qwords.empty() && std::all_of(parts.begin(), parts.end(), [&](auto& p) {
      return std::find(qwords.begin(), qwords.end(), p) != qwords.end();
    });
    if (all_parts) matches.push_back({&q, 0, {}});
  }
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.q->ts > b.q->ts;
  });
  LawAnswer answer;
  answer.lines = std::move(first_lines);
  for (std::size_t i = 0; i < matches.size() && i < kCandidateLinesMax; ++i) {
    const OpenQuestion& q = *matches[i].q;
    std::vector<std::string> label_parts;
    if (q.asker) label_parts.push_back("asker " + *q.asker);
    if (q.node) label_parts.push_back("node " + *q.node);
    std::string label;
    for (const auto& p : label_parts) label += (label.empty() ? "" : ", ") + p;
    if (!label.empty()) label = " (" + label + ")";
    const std::string excerpt = one_line(q.question, 100);
    if (!q.session_id && !q.asker)
      answer.lines.push_back(fmt::format("law: {0} may answer open {1}{2}: \"{3}\" nobody to tell; the operator can "
                                         "answer it: jiv inbox outstanding clear {1} --answer \"per {0}\"",
                                         law.decision_id, q.id, label, excerpt));
    else
      answer.lines.push_back(fmt::format(
          "law: {0} may answer open {1}{2}: \"{3}\" If it does, tell the asker: jiv agents mail send {4} \"Law {0} may "
          "answer your question {1}. Read it: jiv inbox decisions {0}. If it answers you, act on it and withdraw {1}.\"",
          law.decision_id, q.id, label, excerpt, q.session_id ? *q.session_id : *q.asker));
  }
  if (matches.size() > kCandidateLinesMax)
    answer.lines.push_back(fmt::format("law: {} more open question(s) may match {}, not shown.",
                                       matches.size() - kCandidateLinesMax, law.decision_id));
  for (auto& m : matches)
    answer.candidates.push_back({m.q->id, m.q->asker, m.q->session_id, m.q->node, m.q->subject, std::move(m.shared)});
  answer.total = matches.size();
  return answer;
}

Provenance provenance_of(const CallerAuthority& caller) {
  return {caller.authority, caller.decider, caller.attested_by, std::nullopt};
}

int record_door_write(const RecordDoor& door, const std::string& decision, const Provenance& caller) {
  auto graduation = validate_graduation(door.graduation, door.graduation_ref);
  if (!graduation) return refuse(graduation.error());

  const Json scope = record_scope_answer_in(settings_sources(), door.global, door.paths);
  if (!scope.value("ok", false)) {
    auto why = scope.find("refusal");
    return refuse(why != scope.end() && why->is_string() ? why->get<std::string>()
                                                         : std::string("no project to stamp under"));
  }
  const std::string scope_text = door_text::text_at(scope, "scope");
  const bool is_operator = caller.authority_source == "operator";

  std::optional<std::vector<Json>> reads;
  if (!is_operator) {
    const std::string ruling = decision + "\n" + door.rationale.value_or("");
    auto checked = evidence::check_ruling_evidence(ruling, door.reads, evidence_repo_root(),
                                                   [](std::string_view cmd, const std::filesystem::path& dir) {
                                                     return evidence::shell_run(cmd, dir, kReadLimitSecs);
                                                   });
    if (!checked) return refuse(checked.error().message());
    reads = std::move(*checked);
  }

  if (!is_operator && is_waiver_subject(door.subject))
    return refuse(fmt::format(
        "'{}' is a review-coverage waiver subject: waiver evidence needs superuser authority, and a chat-attested row "
        "proves only that a session was addressed, not that a person reviewed anything. Waivers are recorded by the "
        "attended command `jiv do pr coverage-waive <pr> --reason \"...\"` at an operator terminal; a session a "
        "harness identifies records nothing there.",
        door.subject));

  const std::string subject = trimmed(door.subject);
  std::optional<std::string> target = door.supersedes;
  bool found_automatically = false;
  if (!target && !subject.empty()) {
    if (auto live = decision_index::default_store_live()) {
      std::vector<std::string> ids;
      for (const Json& r : *live) {
        if (!decision_index::is_law(r)) continue;
        auto sc = r.find("scope");
        const std::string row_scope = sc != r.end() && sc->is_string() ? sc->get<std::string>() : "project:jiv";
        if (row_scope != scope_text) continue;
        if (!text::ascii_iequals(text::trim(door_text::text_at(r, "subject")), subject)) continue;
        auto id = r.find("decision_id");
        if (id == r.end() || !id->is_string()) continue;
        ids.push_back(id->get<std::string>());
      }
      if (ids.size() > 1) {
        std::string joined;
        for (const auto& id : ids) joined += (joined.empty() ? "" : ", ") + id;
        return refuse(fmt::format("{} live laws under the subject {} ({}). Say which one dies with --supersedes <id>, "
                                  "or retract the extras: jiv inbox law retract <subject-or-id> --reason \"...\"",
                                  ids.size(), json_quoted(subject), joined));
      }
      if (ids.size() == 1) {
        target = ids.front();
        found_automatically = true;
      }
    }
  }

  if (target) {
    auto live = decision_index::default_store_live();
    if (!live) return refuse("the decision index could not be read (" + live.error() + "); supersession needs it first");
    auto row = find_decision_row(*live, *target);
    if (!row)
      return refuse(fmt::format("supersession target {} is not recoverable from the decision index. Run `jiv backlog "
                                "decide-reindex` before retrying.",
                                *target));
    const bool allowed = is_operator || (caller.authority_source == "chat_attested"
                                             ? door_text::text_at(*row, "authority_source") != "operator"
                                             : !decision_index::is_law(*row));
    if (!allowed) return refuse(fmt::format("agent {} cannot record under superuser authority", caller.decided_by));
  }

  const std::string id = mint_decision_id();
  const std::string ts = now_iso();
  Json row = Json::object();
  row["decision_id"] = id;
  row["decision"] = std::string(text::first_code_points(decision, kTextCap));
  row["authority_source"] = caller.authority_source;
  row["graduation"] = *graduation;
  if (!subject.empty()) row["subject"] = subject;
  if (!door.options.empty()) row["options"] = door.options;
  row["decided_by"] = caller.decided_by;
  if (caller.attested_by) row["attested_by"] = *caller.attested_by;
  if (caller.relayed_by) row["relayed_by"] = *caller.relayed_by;
  if (door.rationale && !text::trim(*door.rationale).empty())
    row["rationale"] = std::string(text::first_code_points(*door.rationale, kTextCap));
  if (target) row["supersedes"] = *target;
  if (reads) row["reads"] = *reads;
  if (!scope_text.empty()) row["scope"] = scope_text;
  if (auto p = scope.find("paths"); p != scope.end() && !p->empty()) row["paths"] = *p;
  Json envelope = Json::object();
  envelope["ts"] = ts;
  envelope["type"] = "operator_decision";
  envelope["source"] = "target";
  envelope["data"] = row;
  const std::string line = json_text::compact_dumps(envelope, false);

  const auto journal = project_events_journal();
  if (!journal) return refuse("the project journal write failed (no project journal)");
  if (auto appended = event_store::append_envelope(*journal, line); !appended)
    return refuse("the project journal write failed (" + appended.error().message() + ")");
  if (auto indexed = event_store::append_envelope(decision_index::default_state_path("decisions.jsonl"), line);
      !indexed) {
    say(fmt::format("jiv law: recorded {} to the project journal, but the recall index write failed ({}). Run `jiv "
                    "backlog decide-reindex`; do not re-run the law command.",
                    id, indexed.error().message()));
    return 1;
  }
  if (auto stored = backlog::api::decision_record(graph_store::default_graph_path(), Json(envelope)); !stored)
    say(fmt::format("decide: recorded {}, but the graph store refused the ruling ({}). The decision is durable in the "
                    "journal and the index.",
                    id, json_quoted(stored.error().message())));
  if (matches_node_id_shape(text::ascii_lower(door.subject)))
    say(fmt::format("decide: recorded {}, but the node projection is not ported to the record door yet; the decision "
                    "is durable and recoverable with `jiv backlog decisions`.",
                    id));
  std::printf("%s\n", id.c_str());
  std::fflush(stdout);
  if (found_automatically) say("superseded " + *target);

  const LawRow law{id, door.subject, decision, ts, std::nullopt};
  for (const auto& l : law_answer_with(law, read_open_questions(), near_law_lines(law)).lines) say(l);
  return 0;
}

int run_record(const std::vector<std::string>& argv, const std::string& stdin_text) {
  // The caller is resolved only after the command line and the decision text pass.
  auto door = parse_set_door(argv);
  if (!door) return run_record_as(argv, stdin_text, Err(std::string()));
  auto caller = resolve_caller();
  if (!caller) return run_record_as(argv, stdin_text, Err(caller.error()));
  return run_record_as(argv, stdin_text, provenance_of(*caller));
}

int run_record_as(const std::vector<std::string>& argv, const std::string& stdin_text,
                  const Result<Provenance, std::string>& caller) {
  auto door = parse_set_door(argv);
  if (!door) {
    say("jiv inbox law set: " + door.error());
    return 2;
  }
  std::string decision;
  if (door->decision_file && *door->decision_file == "-") {
    decision = stdin_text;
  } else if (door->decision_file) {
    auto read = safe_read::read_regular(*door->decision_file, safe_read::kRequestCap);
    if (!read) return refuse(fmt::format("could not read {} ({})", *door->decision_file, read.error().reason));
    decision = std::move(*read);
  } else {
    decision = door->decision.value_or("");
  }
  const Json valid = validate_answer(door->subject, decision, door->rationale, door->supersedes);
  if (valid["refusal"].is_string()) return refuse(valid["refusal"].get<std::string>());
  if (!caller) return refuse(caller.error());
  return record_door_write(*door, decision, *caller);
}

}  // namespace jiv::law_match
