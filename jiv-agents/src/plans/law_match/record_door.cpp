/*
 * Records one decision from a command line, from parsing to printing its id. run_record settles
 * who is calling, run_record_as gets the decision text and validates it, and record_door_write
 * checks graduation, scope, evidence and supersession before it writes. The checks come before the
 * first append, so a refused decision leaves no row behind. The same envelope then goes to the
 * project journal, the recall index and the graph store in that order, and once the journal has it
 * the decision counts as recorded, whatever happens later.
 */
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
#include "plans/law_match/internal/row_text.h"

namespace jiv::law_match {

using Json = nlohmann::ordered_json;

namespace {

using door_text::json_quoted;
using door_text::refuse;
using door_text::say;

// Counted in code points and applied to the stored decision and rationale; the evidence check and
// the law lines printed at the end get the full text.
constexpr std::size_t kTextCap = 2000;
constexpr unsigned kReadLimitSecs = 20;

// Returns an owned string, since callers pass temporaries such as value_or("") and a view into one
// would dangle.
std::string door_trimmed(std::string_view s) { return std::string(text::trim(s)); }

// The colon is part of the prefix, so review-coverage-waiver:12 matches but a longer word such as
// review-coverage-waivers does not.
bool is_waiver_subject(std::string_view subject) {
  const std::string_view s = text::trim(subject);
  return s == "review-coverage-waiver" || s.starts_with("review-coverage-waiver:");
}

}  // namespace

// Options may stand before, between or after the positionals. A repeated single-value option keeps
// its last value, while --option, --read and --paths collect all of theirs. Every error carries
// the usage text on the line after it.
Result<RecordDoor, std::string> parse_set_door(const std::vector<std::string>& argv) {
  auto fail = [](const std::string& why) { return Err(why + "\n" + std::string(kSetUsage)); };
  RecordDoor door;
  int positional = 0;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    const auto eq = a.find('=');
    // Splits at the first equals sign, so --rationale=a=b yields a=b. A positional is stored from
    // the whole argument, so x=y survives as a subject.
    const std::string name = eq == std::string::npos ? a : a.substr(0, eq);
    const std::optional<std::string> inline_value =
        eq == std::string::npos ? std::nullopt : std::optional<std::string>(a.substr(eq + 1));
    if (name == "--global") {
      // Bare --global means true; with a value, only 1, yes or true count, in any letter case, so
      // --global=no switches off an earlier --global.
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
        // The next argument is taken whatever it looks like: after --rationale, even --global
        // becomes the rationale. The increment keeps the loop from reading it twice.
        if (i + 1 >= argv.size()) return fail(name + " needs a value");
        value = argv[++i];
      }
      if (single) *single = std::move(value);
      else list->push_back(std::move(value));
      continue;
    }
    // A single dash passes as a positional. Decision text that starts with a dash and goes on is
    // refused here and has to come through --decision-file.
    if (name.size() > 1 && name.front() == '-') return fail("no such option: " + name);
    if (positional == 0) door.subject = a;
    else if (positional == 1) door.decision = a;
    else return fail("too many positional arguments");
    ++positional;
  }
  // Counts arguments only, so an empty subject passes this point.
  if (positional == 0) return fail("subject is required");
  return door;
}

// Turns the two graduation options into the object stored in the row, or the reason for refusing
// them.
Result<Json, std::string> validate_graduation(const std::optional<std::string>& kind_in,
                                              const std::optional<std::string>& ref_in) {
  const std::string kind = door_trimmed(kind_in.value_or(""));
  const std::string ref = door_trimmed(ref_in.value_or(""));
  // Tests whether the options were given, not whether they are blank: without both, guidance is
  // the default, but a blank kind, or a reference alone, ends in the refusal for an empty kind.
  if (!kind_in && !ref_in) return Json{{"kind", "guidance"}};
  if (kind == "should-be-enforced-but-i-did-not") {
    if (!is_follow_up_reference(ref)) return Err(std::string("should-be-enforced-but-i-did-not requires node:<id>"));
    // The node reference is stored in lower case, while an artifact reference keeps its letters as
    // typed.
    return Json{{"kind", kind}, {"follow_up", text::ascii_lower(ref)}};
  }
  if (kind == "guidance") {
    if (!ref.empty()) return Err(std::string("guidance takes no graduation reference"));
    return Json{{"kind", kind}};
  }
  if (kind == "enforced") {
    if (!is_artifact_reference(ref))
      return Err(std::string("enforced graduation requires file:, test:, doc:, gate:, or default:"));
    return Json{{"kind", kind}, {"artifact", ref}};
  }
  if (kind.empty()) return Err(std::string("graduation must be enforced, guidance, or should-be-enforced-but-i-did-not"));
  return Err(fmt::format("graduation must be enforced, guidance, or should-be-enforced-but-i-did-not (got {})", kind));
}

// The last field, relayed_by, stays empty on this route; only a caller that builds its own
// Provenance for run_record_as can fill it.
Provenance provenance_of(const CallerAuthority& caller) {
  return {caller.authority, caller.decider, caller.attested_by, std::nullopt};
}

int record_door_write(const RecordDoor& door, const std::string& decision, const Provenance& caller) {
  auto graduation = validate_graduation(door.graduation, door.graduation_ref);
  if (!graduation) return refuse(graduation.error());

  const Json scope = record_scope_answer_in(settings_sources(), door.global, door.paths);
  // An answer without an ok field counts as a refusal too.
  if (!scope.value("ok", false)) {
    auto why = scope.find("refusal");
    return refuse(why != scope.end() && why->is_string() ? why->get<std::string>()
                                                         : std::string("no project to stamp under"));
  }
  const std::string scope_text = internal::row_text(scope, "scope");
  const bool is_operator = caller.authority_source == "operator";

  std::optional<std::vector<Json>> reads;
  // An operator's ruling needs no evidence, so reads stays unset and the row gets no reads key.
  // For others the rationale is joined to the decision, so that the check covers what both of them
  // say.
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

  const std::string subject = door_trimmed(door.subject);
  std::optional<std::string> target = door.supersedes;
  bool found_automatically = false;
  // Without --supersedes, looks for the live law that the new one would replace: same scope, same
  // subject after trimming and ignoring case. If the index cannot be read, no target is set here,
  // whereas a target that is set makes a readable index a must below.
  if (!target && !subject.empty()) {
    if (auto live = decision_index::default_store_live()) {
      std::vector<std::string> ids;
      for (const Json& r : *live) {
        if (!decision_index::is_law(r)) continue;
        auto sc = r.find("scope");
        // A row without a scope counts as project:jiv, so it can be replaced only by a law
        // recorded in that scope.
        const std::string row_scope = sc != r.end() && sc->is_string() ? sc->get<std::string>() : "project:jiv";
        if (row_scope != scope_text) continue;
        if (!text::ascii_iequals(text::trim(internal::row_text(r, "subject")), subject)) continue;
        auto id = r.find("decision_id");
        if (id == r.end() || !id->is_string()) continue;
        ids.push_back(id->get<std::string>());
      }
      // With two or more matches the choice is left to the caller, as replacing one would leave
      // the others live beside the new law.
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

  // Named and found targets take the same path from here, so a law found automatically gets the
  // same authority check.
  if (target) {
    auto live = decision_index::default_store_live();
    if (!live) return refuse("the decision index could not be read (" + live.error() + "); supersession needs it first");
    auto row = find_decision_row(*live, *target);
    if (!row)
      return refuse(fmt::format("supersession target {} is not recoverable from the decision index. Run `jiv backlog "
                                "decide-reindex` before retrying.",
                                *target));
    // An operator may replace any row, a chat-attested caller any but an operator's, and everyone
    // else only rows that are not laws. Since automatic targets are laws, such a caller is refused
    // as soon as one live law already holds the subject.
    const bool allowed = is_operator || (caller.authority_source == "chat_attested"
                                             ? internal::row_text(*row, "authority_source") != "operator"
                                             : !decision_index::is_law(*row));
    if (!allowed) return refuse(fmt::format("agent {} cannot record under superuser authority", caller.decided_by));
  }

  // Minted once all the checks have passed; the same id and stamp go into the stored row and into
  // the law lines at the end.
  const std::string id = mint_decision_id();
  const std::string ts = now_iso();
  Json row = Json::object();
  row["decision_id"] = id;
  row["decision"] = std::string(text::first_code_points(decision, kTextCap));
  row["authority_source"] = caller.authority_source;
  row["graduation"] = *graduation;
  // Optional keys are left out when there is nothing to say, not written as null or empty, so
  // readers must expect them to be absent.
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
  // Serialised once, so that journal and index receive the same bytes.
  const std::string line = json_text::compact_dumps(envelope, false);

  const auto journal = project_events_journal();
  if (!journal) return refuse("the project journal write failed (no project journal)");
  // The journal comes first because it is the copy the index can be rebuilt from; a failure here
  // is still a plain refusal.
  if (auto appended = event_store::append_envelope(*journal, line); !appended)
    return refuse("the project journal write failed (" + appended.error().message() + ")");
  // From here on a failure must not look like a refusal: running the command again would mint a
  // new id and journal the decision twice. Hence the status 1 and the advice to reindex.
  if (auto indexed = event_store::append_envelope(decision_index::default_state_path("decisions.jsonl"), line);
      !indexed) {
    say(fmt::format("jiv law: recorded {} to the project journal, but the recall index write failed ({}). Run `jiv "
                    "backlog decide-reindex`; do not re-run the law command.",
                    id, indexed.error().message()));
    return 1;
  }
  // A graph failure is only reported; the command goes on and still returns 0.
  if (auto stored = backlog::api::decision_record(graph_store::default_graph_path(), Json(envelope)); !stored)
    say(fmt::format("decide: recorded {}, but the graph store refused the ruling ({}). The decision is durable in the "
                    "journal and the index.",
                    id, json_quoted(stored.error().message())));
  if (matches_node_id_shape(text::ascii_lower(door.subject)))
    say(fmt::format("decide: recorded {}, but the node projection is not ported to the record door yet; the decision "
                    "is durable and recoverable with `jiv backlog decisions`.",
                    id));
  // The id is flushed at once, so it is out before the messages that follow.
  std::printf("%s\n", id.c_str());
  std::fflush(stdout);
  if (found_automatically) say("superseded " + *target);

  const LawRow law{id, door.subject, decision, ts, std::nullopt};
  for (const auto& l : law_answer_with(LawRequest{law, read_open_questions()}, near_law_lines(law)).lines) say(l);
  return 0;
}

int run_record(const std::vector<std::string>& argv, const std::string& stdin_text) {
  // The caller is resolved only after the command line and the decision text pass.
  auto door = parse_set_door(argv);
  // The empty error is never shown: run_record_as parses the same arguments, fails the same way
  // and returns 2 before it looks at the caller.
  if (!door) return run_record_as(argv, stdin_text, Err(std::string()));
  auto caller = resolve_caller();
  // Handed on as a value rather than reported here, so that a fault in the decision text is named
  // before a problem with the caller.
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
  // A --decision-file wins over a decision given as positional, and "-" stands for standard input.
  // With neither, the text is empty and goes to validate_answer like any other.
  if (door->decision_file && *door->decision_file == "-") {
    decision = stdin_text;
  } else if (door->decision_file) {
    auto read = safe_read::read_regular(*door->decision_file, safe_read::kRequestCap);
    if (!read) return refuse(fmt::format("could not read {} ({})", *door->decision_file, read.error().reason));
    decision = std::move(*read);
  } else {
    decision = door->decision.value_or("");
  }
  const Json valid = validate_answer(ValidateRequest{door->subject, decision, door->rationale, door->supersedes});
  // The object is const, and operator[] on a const json needs the key to exist, so validate_answer
  // has to set refusal even when it has nothing to refuse.
  if (valid["refusal"].is_string()) return refuse(valid["refusal"].get<std::string>());
  if (!caller) return refuse(caller.error());
  return record_door_write(*door, decision, *caller);
}

}  // namespace jiv::law_match
