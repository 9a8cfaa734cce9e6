/*
 * Records a ruling from command words and rebuilds the recall store from the journals. The words
 * are parsed into a DecideDoor, and the write then runs in numbered steps: checks and refusals
 * first, then the row, then the writes. One dumped envelope goes to the project journal and next
 * to decisions.jsonl in the state directory; the journal append decides whether the ruling counts
 * as recorded, and the merge hook and graph projection follow only when both appends succeed.
 * Reindexing moves unusable lines out of the store and appends journal lines whose key it lacks.
 */
#include "needs/decide/door.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/decisions/decisions_cli.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "gates/ruling_evidence/ruling_evidence.h"
#include "graph/api/decision_writes.h"
#include "graph/store/graph_path.h"
#include "journal/event_store/append.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/query.h"
#include "merge/admission/admission.h"
#include "needs/decide/decision_rows.h"
#include "plans/decision_index/decision_index.h"
#include "plans/decision_trace/decision_trace.h"
#include "plans/law_match/law_match.h"

namespace jiv::decide_door {

const char* const kDecideUsage =
    "usage: jiv inbox decide <subject> <decision> [--question-id q] [--rationale s] [--option s]... [--supersedes "
    "d-x] [--answers-ask s] [--class c] [--overturns s-or-d] [--decided-by name] [--authority "
    "operator|role|agent|beastmode] [--graduation k] [--graduation-ref r] [--read cmd]... [--origin o]";

namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

constexpr unsigned kReadSecs = 20;

void err(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

// Absent, empty and all-blank count alike, so an option tested with this and given as blanks acts
// as one left out.
bool blank(const std::optional<std::string>& s) { return !s || trimmed(*s).empty(); }

int arg_error(std::string_view message) {
  err(fmt::format("jiv inbox decide: {}\n", message));
  return 2;
}

// The pointer leads into d, letting parse fill any of these options through one assignment; an
// option given twice keeps its last value. nullptr marks a word that is no single-valued option.
std::optional<std::string>* single_field(DecideDoor& d, std::string_view name) {
  if (name == "--question-id") return &d.question_id;
  if (name == "--rationale") return &d.rationale;
  if (name == "--supersedes") return &d.supersedes;
  if (name == "--answers-ask") return &d.answers_ask;
  if (name == "--class") return &d.decision_class;
  if (name == "--overturns") return &d.overturns;
  if (name == "--decided-by") return &d.decided_by;
  if (name == "--authority") return &d.authority;
  if (name == "--graduation") return &d.graduation;
  if (name == "--graduation-ref") return &d.graduation_ref;
  if (name == "--origin") return &d.origin;
  return nullptr;
}

// The door's words as a record, or the exit code of help or an argument error.
Result<DecideDoor, int> parse(const Words& words) {
  // Help is looked for in every word before any parsing, so --rationale -h also prints the usage
  // and exits 0.
  for (const auto& w : words)
    if (w == "-h" || w == "--help") {
      std::printf("%s\n", kDecideUsage);
      return Err(0);
    }
  DecideDoor d;
  int positional = 0;
  bool subject_set = false;
  bool decision_set = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Splits at the first equals sign: --read=a=b gives the name --read and the value a=b. Without
    // one, eq is npos and name is the whole word. A positional word is stored from w, so an equals
    // sign in it is kept.
    const std::size_t eq = w.find('=');
    const std::string name = w.substr(0, eq);
    const bool is_alias = name == "--subject" || name == "--decision";
    std::optional<std::string>* field = single_field(d, name);
    if (field || is_alias || name == "--option" || name == "--read") {
      std::string value;
      if (eq != std::string::npos) {
        value = w.substr(eq + 1);
      } else if (i + 1 < words.size()) {
        // The following word is the value whatever it looks like, so --rationale --option stores
        // the text --option.
        value = words[++i];
      } else {
        return Err(arg_error(fmt::format("{} needs a value\n{}", name, kDecideUsage)));
      }
      if (field) {
        *field = std::move(value);
      } else if (name == "--option") {
        d.options.push_back(std::move(value));
      } else if (name == "--read") {
        d.reads.push_back(std::move(value));
      } else {
        const bool subject = name == "--subject";
        err(fmt::format("warning: {} is deprecated; use <{}> instead. The alias will be removed in a future release.\n",
                        name, subject ? "subject" : "decision"));
        bool& slot = subject ? subject_set : decision_set;
        // An alias is refused when a positional word or the same alias already filled its slot.
        if (slot)
          return Err(arg_error(fmt::format("pass either <{0}> or --{0} (deprecated), not both",
                                           subject ? "subject" : "decision")));
        slot = true;
        (subject ? d.subject : d.decision) = std::move(value);
      }
      continue;
    }
    if (name.size() > 1 && name[0] == '-') return Err(arg_error(fmt::format("no such option: {}\n{}", name, kDecideUsage)));
    if (positional == 2) return Err(arg_error(fmt::format("too many positional arguments\n{}", kDecideUsage)));
    // The positional words fill their slots by count, whatever an alias set.
    if (positional++ == 0) {
      d.subject = w;
      subject_set = true;
    } else {
      d.decision = w;
      decision_set = true;
    }
  }
  return d;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

std::string actor_kind(const std::optional<std::string>& authority_source) {
  if (authority_source == std::optional<std::string>("operator")) return "user";
  if (authority_source == std::optional<std::string>("role")) return "lead";
  return "worker";
}

// Matches the bare word or the word followed by a colon, as in review-coverage-waiver:12;
// review-coverage-waivers is an ordinary subject. The size test keeps the index within the text.
bool waiver_subject(std::string_view subject) {
  constexpr std::string_view kWaiver = "review-coverage-waiver";
  return subject == kWaiver || (subject.starts_with(kWaiver) && subject.size() > kWaiver.size() &&
                                subject[kWaiver.size()] == ':');
}

std::string agent_session_message(std::string name) {
  return refusal_message(DeciderRefusal{AgentSession{std::move(name), std::nullopt}});
}

Result<void, std::string> append_to(const fs::path& journal, std::string_view line) {
  std::error_code ec;
  fs::create_directories(journal.parent_path(), ec);
  auto r = event_store::append_envelope(journal, line);
  if (!r) return Err(r.error().message());
  return {};
}

}  // namespace

// A default DecideIdentity is Ambient: the caller's handle is looked up from the process itself
// inside decide_door_write.
int run_decide_door(const Words& words) {
  auto door = parse(words);
  if (!door) return door.error();
  return decide_door_write(*door, DecideIdentity{});
}

// Exit codes: 0 when recorded; 1 for a missing subject or decision, a supersession target not
// found, or a failed append; 2 for an option that does not fit; 3 for a caller or evidence
// refused. No record is written before step 13, so the earlier returns leave the journal
// untouched.
int decide_door_write(const DecideDoor& door, const DecideIdentity& identity) {
  // 1. Subject and decision.
  if (blank(door.subject) || blank(door.decision)) {
    err("decide: subject and decision are required to record\n");
    return 1;
  }
  const std::string subject = trimmed(*door.subject);
  const std::string& decision = *door.decision;

  // 2. Authority word.
  if (door.authority && !one_of(*door.authority, {"operator", "role", "agent", "beastmode"})) {
    err(fmt::format("decide: --authority '{}' is not one of operator, role, agent, beastmode. Nothing was recorded. "
                    "Use 'role' for a lead ruling inside its own scope; omit the flag to resolve it from this "
                    "session.\n",
                    text::visible_controls(*door.authority)));
    return 2;
  }

  // 3. Graduation.
  auto graduation = decide_graduation(door.graduation, door.graduation_ref);
  if (!graduation) {
    err(fmt::format("backlog decide: refused. {}. Nothing was recorded.\n", graduation.error()));
    return 2;
  }

  // 4. Class.
  std::optional<std::string> decision_class;
  // The class is not part of the row; it travels as an attribute of the route span in step 13.
  if (!blank(door.decision_class)) decision_class = trimmed(*door.decision_class);
  if (decision_class && !one_of(*decision_class, {"public-surface", "irreversible", "money-security", "law-change",
                                                  "gate-override", "none"})) {
    err(fmt::format("decide: --class '{}' is not one of public-surface, irreversible, money-security, law-change, "
                    "gate-override, none. Nothing was recorded.\n",
                    text::visible_controls(*decision_class)));
    return 2;
  }

  // 5. Provenance.
  const std::optional<std::string> agent = identity.agent();
  // Pins the handle found once. An Ambient identity is resolved afresh on each call, so the floor,
  // the lanes and the trace could otherwise name different callers.
  const DecideIdentity known{DecideIdentity::Given{agent}};
  // The floor comes before the lanes, and its result is also what the row stores: an agent typing
  // operator is judged as peer, and recorded so.
  const auto origin = enforce_origin_floor(door.origin, known);
  auto provenance = resolve_decider_lanes(known, door.decided_by, door.authority, origin);
  if (!provenance) {
    err(refusal_message(provenance.error()));
    return 3;
  }
  const DecideProvenance& who = *provenance;
  const bool operator_source = who.authority_source == std::optional<std::string>("operator");

  // 6. Evidence.
  std::optional<std::vector<json_text::Json>> reads;
  if (!operator_source) {
    // The evidence check reads the full decision and rationale, before step 11 cuts them to 2000
    // characters. An operator's ruling skips it, and its row then has no reads key.
    const std::string ruling = decision + "\n" + door.rationale.value_or("");
    auto checked = evidence::check_ruling_evidence(
        ruling, door.reads, law_match::evidence_repo_root(),
        [](std::string_view command, const fs::path& dir) { return evidence::shell_run(command, dir, kReadSecs); });
    if (!checked) {
      err(fmt::format("decide: refused. {} Nothing was recorded.\n", text::visible_controls(checked.error().message())));
      return 3;
    }
    reads = std::move(*checked);
  }

  // 7. Review-coverage waivers.
  if (waiver_subject(subject) && !operator_source) {
    err(fmt::format(
        "decide: refused. '{}' is a review-coverage waiver subject: waiver evidence needs superuser authority, and a "
        "chat-attested row proves only that a session was addressed, not that a person reviewed anything. Waivers are "
        "recorded by the attended command `jiv do pr coverage-waive <pr> --reason \"...\"` at an operator terminal; a "
        "session a harness identifies records nothing there.\n",
        subject));
    return 3;
  }

  // 8. Overturns.
  std::optional<std::string> overturns;
  if (!blank(door.overturns)) overturns = trimmed(*door.overturns);
  std::optional<std::string> supersedes = door.supersedes;
  if (overturns) {
    if (!operator_source) {
      err("decide: --overturns requires --authority operator. Nothing was recorded.\n");
      return 2;
    }
    // Overturning a decision also supersedes it unless --supersedes names one: --overturns d-12
    // makes d-12 the supersession target, whereas a value without the d- prefix sets none.
    if (overturns->starts_with("d-") && !supersedes) supersedes = overturns;
  }

  // 9. Supersession.
  if (supersedes) {
    // An index that cannot be read counts as one without rows, so the ruling is refused instead of
    // recorded with an unverified target. The target found points into these rows, which must stay
    // in scope until its lane is read.
    auto rows = law_match::all_decision_rows();
    const std::vector<Json> none;
    const Json* target = supersession_target(rows ? *rows : none, *supersedes);
    if (!target) {
      err(fmt::format("decide: failed to record: supersession target {} is not recoverable from the decision index. "
                      "Run `jiv backlog decide-reindex` before retrying.\n",
                      text::visible_controls(*supersedes)));
      return 1;
    }
    // A ruling in the law lane yields only to another operator ruling; this test lets coord, grant
    // and unattributed rows be superseded under any authority.
    if (decision_lane(*target) == "law" && !operator_source) {
      err(agent_session_message(who.decided_by));
      return 3;
    }
  }

  // 10. Expiry of a coordination ruling.
  const bool coord = who.authority_source == std::optional<std::string>("role") ||
                     who.authority_source == std::optional<std::string>("agent");
  std::optional<Json> expiry_ref;
  if (coord) {
    auto entries = backlog::decisions_cli::read_graph_entries();
    Json probe = Json::object();
    probe["subject"] = subject;
    probe["expiry_ref"] = nullptr;
    expiry_ref = backlog::decisions_cli::derive_coord_expiry_ref(probe, entries ? *entries : graph_store::Rows{});
  }

  // 11. The row.
  const std::string id = law_match::mint_decision_id();
  // Optional keys are left out when there is no value, not stored as null, and they appear in the
  // order they are set here. The id minted above also goes into the trace, the messages and the
  // final output.
  Json row = Json::object();
  row["decision_id"] = id;
  row["decision"] = cut_decision_text(decision);
  row["graduation"] = *graduation;
  row["subject"] = subject;
  if (expiry_ref) row["expiry_ref"] = *expiry_ref;
  if (!blank(door.question_id)) row["question_id"] = trimmed(*door.question_id);
  if (!door.options.empty()) row["options"] = door.options;
  row["decided_by"] = who.decided_by;
  if (who.attested_by) row["attested_by"] = *who.attested_by;
  if (who.relayed_by) row["relayed_by"] = *who.relayed_by;
  if (origin) row["origin"] = *origin;
  if (who.authority_source) row["authority_source"] = *who.authority_source;
  if (!blank(door.rationale)) row["rationale"] = cut_decision_text(trimmed(*door.rationale));
  if (door.supersedes) {
    row["supersedes"] = *door.supersedes;
  } else if (supersedes) {
    row["supersedes"] = *supersedes;
  }
  if (overturns) row["overturns"] = *overturns;

  // 12. The project journal.
  const auto journal = law_match::project_events_journal();

  // 13. The route span.
  const std::string kind = actor_kind(who.authority_source);
  // Stays empty unless the span was really emitted, so the trace in step 15 cannot name a route
  // span that was not written.
  std::optional<std::string> route_span;
  if (!blank(door.answers_ask)) {
    const std::string ask = trimmed(*door.answers_ask);
    std::optional<std::string> parent = journal ? decision_trace::resolve_ask_span(*journal, ask) : std::nullopt;
    if (!parent)
      err(fmt::format("decide: answers-ask '{}' names no ask span; the route records unparented\n",
                      text::visible_controls(ask)));
    decision_trace::Trace route{subject, decision_trace::new_span_id(), parent, agent, kind, "mail", {}, {}};
    Json attrs = Json::object();
    attrs["route"] = "self";
    if (decision_class) attrs["class"] = *decision_class;
    // A missing journal yields a reason here the way a failed emit does, and both end in a
    // warning: the span is secondary and does not itself stop the ruling.
    std::optional<std::string> failed =
        journal ? decision_trace::emit_span_to(*journal, "route", route, attrs)
                : std::optional<std::string>("no project events journal");
    if (failed) {
      err(fmt::format("decide: route span skipped: {}\n", *failed));
    } else {
      route_span = route.span_id;
    }
  }

  // 14. The correction trace.
  std::optional<decision_trace::Trace> correction;
  // Built here but emitted in step 17, after the journal append, so a ruling that failed to record
  // leaves no correction span. A missing journal has returned by then, which is why step 17 can
  // dereference it.
  if (overturns) correction = decision_trace::Trace{subject, decision_trace::new_span_id(), overturns, agent, kind, "mail",
                                                    {}, {}};

  // 15. Trace, reads and the envelope.
  // A ruling made inside an agent session names it, so a gate that takes a
  // ruling only from an attended operator turn can find the prompt behind it.
  if (door.answers_ask || overturns || agent) {
    // The route span takes precedence over the overturned id; a ruling traced just for its agent
    // has no parent.
    std::optional<std::string> parent = route_span ? route_span : overturns;
    row["trace"] = decision_trace::trace_json({subject, id, parent, agent, kind, "mail", {}, {}});
  }
  if (reads) row["reads"] = *reads;
  Json envelope = Json::object();
  envelope["ts"] = law_match::now_iso();
  envelope["type"] = "operator_decision";
  envelope["source"] = "target";
  envelope["data"] = row;
  // Dumped once and without indentation: line breaks inside the texts are escaped, so the envelope
  // fits one journal line, and both files get the same text.
  const std::string line = envelope.dump();

  // 16. The project journal append.
  auto journaled = journal ? append_to(*journal, line)
                           : Result<void, std::string>(Err(std::string(
                                 "no project events journal: not inside a git repository and JIV_REPO_ROOT is unset")));
  // The dividing point: a failure up to here means the ruling was not recorded and may be tried
  // again; after it the ruling stands, whatever the later steps report.
  if (!journaled) {
    err(fmt::format("decide: failed to record: {}\n", journaled.error()));
    return 1;
  }

  // 17. The correction span.
  if (correction)
    if (auto failed = decision_trace::emit_span_to(*journal, "correction", *correction, Json::object()))
      err(fmt::format("decide: correction span skipped: {}\n", *failed));

  // 18. The recall store.
  if (auto r = append_to(decision_index::default_state_path() / "decisions.jsonl", line); !r) {
    // The journal already holds the ruling, so a repeat would mint a second id and store it twice.
    // The reindex can copy the line over because its key is missing from the store. The merge hook
    // and the graph projection are skipped by this return.
    err(fmt::format("decide: recorded {} to the project journal, but the recall store write failed: {}. Run `jiv "
                    "backlog decide-reindex` to recover it. Do NOT re-run decide; that records it twice.\n",
                    id, r.error()));
    return 1;
  }

  // 19. The merge-authority hook.
  if (auto said = pr_admission::after_record(subject, decision, who.authority_source)) err(*said + "\n");

  // 20. The graph projection.
  std::optional<std::string> node;
  // Filled by the first step of the chain that fails; if all succeed, node is set instead. Either
  // way the exit code stays 0, because the journal and the store already have the ruling.
  std::string reason;
  if (auto r = backlog::api::decision_record(graph_store::default_graph_path(), envelope); !r) {
    err(fmt::format("decide: recorded {}, but the graph store refused the ruling.\n", id));
    reason = "the graph store refused the ruling";
  } else if (auto entries = backlog::decisions_cli::read_graph_entries(); !entries) {
    reason = fmt::format("the graph could not be read ({})", entries.error());
  } else if (entries->empty()) {
    reason = "the graph read back no nodes";
  } else if (!(node = backlog::decisions_cli::resolved_twice(*entries, subject))) {
    reason = fmt::format("subject '{}' names no graph node", subject);
  }

  // 21. Where it landed.
  if (node) {
    err(fmt::format("decide: recorded {} on {}. Recover with: jiv backlog decisions {}\n", id, *node, *node));
    render_decide_claim_receipt(*node, who.decided_by);
  } else {
    err(fmt::format("decide: recorded {}; no projection was written because {} (the event and the index are the "
                    "record). Recover with: jiv backlog decisions {}\n",
                    id, reason, subject));
  }

  // 22. The id.
  std::printf("%s\n", id.c_str());
  // Standard output gets the bare id, while this function's messages go to standard error, so a
  // script can capture the id alone.
  return 0;
}

namespace {

// The id a journal line of either decision type is kept under; none when missing.
std::optional<std::pair<std::string, std::string>> line_key(const Json& envelope) {
  // The type must already be known to be a string, since get_ref throws on another kind; both
  // callers check that first. A retraction is kept under the decision it targets.
  const std::string& type = envelope["type"].get_ref<const std::string&>();
  auto data = envelope.find("data");
  if (data == envelope.end() || !data->is_object()) return std::nullopt;
  auto id = data->find(type == "operator_decision" ? "decision_id" : "target_decision_id");
  if (id == data->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return std::make_pair(type, id->get<std::string>());
}

bool usable_store_line(std::string_view line) {
  // With exceptions off, a broken line comes back as a discarded value, so one bad line does not
  // end the run.
  Json env = Json::parse(line, nullptr, false);
  if (env.is_discarded() || !env.is_object()) return false;
  auto type = env.find("type");
  if (type == env.end() || !type->is_string()) return false;
  const std::string& t = type->get_ref<const std::string&>();
  return (t == "operator_decision" || t == "decision_retracted") && line_key(env).has_value();
}

std::string joined(const std::vector<std::string_view>& lines) {
  std::string out;
  for (auto l : lines) {
    out.append(l);
    out.push_back('\n');
  }
  return out;
}

// The flush comes before the final test because buffered bytes may fail only when they reach the
// file.
bool write_whole(const fs::path& path, const std::string& bytes, std::ios::openmode mode) {
  std::ofstream f(path, std::ios::binary | mode);
  if (!f) return false;
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.flush();
  return static_cast<bool>(f);
}

}  // namespace

int run_decide_reindex(const Words& /*words*/) {
  const fs::path home = decision_index::default_state_path();
  const fs::path store = home / "decisions.jsonl";

  // 1. The store must be readable at all; none yet is an empty one the journals refill.
  if (auto first = decision_index::read_store_rows(store); !first && !first.error().starts_with("no decision store")) {
    err(fmt::format("backlog decide-reindex: failed: {}\n", first.error()));
    return 1;
  }

  // 2-4. Unusable lines out of the text file.
  std::int64_t repaired = 0;
  if (std::ifstream in(store, std::ios::binary); in) {
    // The line views below borrow from text, which therefore has to outlive both lists. Blank
    // lines join neither list and vanish if the file is rewritten.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string_view> usable, unusable;
    std::string_view rest = text;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string_view l = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (l.ends_with('\r')) l.remove_suffix(1);
      if (text::trim(l, text::Blanks::Unicode).empty()) continue;
      (usable_store_line(l) ? usable : unusable).push_back(l);
    }
    if (!unusable.empty()) {
      // Without the side copy the rewrite would drop the unusable lines for
      // good; they stay, and the next run counts them again.
      if (write_whole(fs::path(store.string() + ".corrupt"), joined(unusable), std::ios::app)) {
        // The new content is written beside the store and renamed over it, so a write that stops
        // halfway leaves the old store in place.
        const fs::path compact(store.string() + ".compact");
        if (write_whole(compact, joined(usable), std::ios::trunc)) {
          std::error_code ec;
          fs::rename(compact, store, ec);
        }
        repaired = static_cast<std::int64_t>(unusable.size());
      }
    }
  }

  // 5. The known keys.
  std::set<std::pair<std::string, std::string>> known;
  if (auto rows = decision_index::read_store_rows(store))
    for (const auto& r : *rows) known.insert(decision_index_key(r));
  // Separates rows the store had before from rows this run adds, and counted stops a key found in
  // both journals from counting twice. With d-1 stored and both journals holding d-1 and d-2, the
  // result is already 1, added 1, total 2; the second d-2 is counted nowhere.
  const auto starting = known;
  std::set<std::pair<std::string, std::string>> counted;

  // 6. Refill from the journals.
  std::int64_t added = 0, already = 0, invalid = 0, unusable_lines = 0;
  std::vector<fs::path> journals;
  if (auto project = law_match::project_events_journal()) journals.push_back(*project);
  std::error_code ec;
  if (fs::exists(home / "events.jsonl", ec)) journals.push_back(home / "events.jsonl");
  for (const auto& journal : journals) {
    auto text = event_store::journal_text_checked(
        journal, event_store::EventQuery::of_types({"operator_decision", "decision_retracted"}));
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string_view l = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      Json env = Json::parse(l, nullptr, false);
      if (env.is_discarded() || !env.is_object() || !env.contains("type") || !env["type"].is_string()) continue;
      if (env["type"] != "operator_decision" && env["type"] != "decision_retracted") continue;
      auto key = line_key(env);
      if (!key) {
        ++unusable_lines;
        continue;
      }
      if (known.contains(*key)) {
        if (starting.contains(*key) && counted.insert(*key).second) ++already;
        continue;
      }
      // The journal's line is appended as it stands, not dumped again. The key becomes known only
      // after a successful append, so the same ruling in the next journal gets another try.
      if (append_to(store, l)) {
        known.insert(*key);
        ++added;
      } else {
        ++invalid;
      }
    }
  }

  Json summary = Json::object();
  summary["added"] = added;
  summary["already"] = already;
  summary["repaired"] = repaired;
  summary["invalid"] = invalid;
  summary["unusable"] = unusable_lines;
  // Counts distinct keys, those found at the start plus those added, not lines in the file.
  summary["total"] = static_cast<std::int64_t>(known.size());
  std::printf("%s\n", summary.dump().c_str());
  return 0;
}

}  // namespace jiv::decide_door
