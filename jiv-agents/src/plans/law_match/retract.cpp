/*
 * Withdraws a recorded decision or law by appending a retraction record. Arguments are parsed
 * first, then the caller's authority is settled, the decision rows are read, and the target is
 * looked up by id or by subject. `gate` then decides whether this caller may retract the row that
 * was found. Everything up to that point just reads, so a refusal leaves the stores as they were.
 * The writes follow in a fixed order: project journal, recall index, graph store, with a different
 * outcome for a failure at each.
 */
#include "plans/law_match/retract.h"

#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "graph/api/decision_writes.h"
#include "graph/store/graph_path.h"
#include "journal/event_store/append.h"
#include "os/entropy/entropy.h"
#include "plans/decision_index/decision_index.h"
#include "plans/law_match/internal/door_text.h"
#include "plans/law_match/internal/row_text.h"
#include "plans/law_match/law_match.h"
#include "registry/identity/identity.h"
#include "registry/self/self_identity.h"

namespace jiv::law_match {

using Json = nlohmann::ordered_json;

namespace {

// Counted in code points rather than bytes, and applied after the reason is trimmed.
constexpr std::size_t kReasonCap = 2000;

using internal::row_text;

using door_text::json_quoted;
using door_text::refuse;
using door_text::say;

// One of the two is set: `row` on success, `refusal` otherwise. `row` points into the vector that
// was searched, so that vector must outlive the result and must not be changed meanwhile.
struct Found {
  const Json* row = nullptr;
  std::optional<std::string> refusal;
};

// Ids are compared in lower case, and retirement is looked up under the lower-case id too. The
// first row with the id settles the answer. Law or not makes no difference here; `gate` checks
// that afterwards, so its refusal can point to the other command.
Found by_id(const std::string& target, const std::vector<Json>& rows,
            const std::map<std::string, decision_index::Retirement>& retired) {
  const std::string id = text::ascii_lower(target);
  for (const Json& r : rows) {
    if (text::ascii_lower(row_text(r, "decision_id")) != id) continue;
    if (auto it = retired.find(id); it != retired.end()) {
      if (it->second.state == "retracted") return {nullptr, target + " is already retracted; nothing live to retract"};
      return {nullptr, target + " is superseded and already out of the live set; retract its successor instead"};
    }
    return {&r, std::nullopt};
  }
  return {nullptr, "decision " + target + " is not recoverable from the decision index"};
}

// Collects every live row whose trimmed subject equals the target without regard to case, and
// succeeds on exactly one. `target` is compared as given, so the caller trims it first.
Found by_subject(const std::string& target, const std::vector<Json>& rows,
                 const std::map<std::string, decision_index::Retirement>& retired, bool law_mode) {
  const char* noun = law_mode ? "law" : "decision";
  const char* nouns = law_mode ? "laws" : "decisions";
  const std::string want = text::ascii_lower(target);
  std::vector<const Json*> candidates;
  for (const Json& r : rows) {
    // A retraction record carries the subject of the decision it retracts, so without this check
    // it could count as a candidate itself.
    if (row_text(r, "_event_type") == "decision_retracted") continue;
    if (retired.contains(text::ascii_lower(row_text(r, "decision_id")))) continue;
    if (law_mode && !decision_index::is_law(r)) continue;
    if (!text::ascii_iequals(text::trim(row_text(r, "subject")), want)) continue;
    candidates.push_back(&r);
  }
  // Near misses are offered as text for the user to choose from; none of them is picked
  // automatically.
  if (candidates.empty()) {
    const auto near = near_miss_subject_lines(target, rows, law_mode);
    std::string lines;
    for (const auto& l : near) lines += (lines.empty() ? "" : "; ") + l;
    return {nullptr, fmt::format("no live {} under the subject {}.{}{}", noun, json_quoted(target),
                                 near.empty() ? "" : " Near: ", lines)};
  }
  // Several live rows share the subject, and choosing one would be a guess, so the ids are listed
  // for a retraction by id.
  if (candidates.size() > 1) {
    std::string ids;
    for (const Json* c : candidates) ids += (ids.empty() ? "" : ", ") + row_text(*c, "decision_id");
    return {nullptr, fmt::format("{} live {} under the subject {} ({}). Retract by id, or supersede all but one with "
                                 "an explicit --supersedes.",
                                 candidates.size(), nouns, json_quoted(target), ids)};
  }
  return {candidates.front(), std::nullopt};
}

}  // namespace

std::string random_hex8() {
  unsigned char bytes[4] = {};
  if (entropy::fill(bytes, sizeof bytes) != 0) {
    // Without the kernel's bytes the clock's sub-second part still keeps ids
    // apart between rulings recorded a moment apart.
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Stays zero if the clock reads before the epoch, which keeps a negative remainder out of the
    // cast.
    std::uint32_t ns = 0;
    if (since.count() >= 0)
      ns = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000);
    // Takes the low byte first: ns = 1 gives the bytes 01 00 00 00 and the text "01000000".
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(ns >> (8 * i));
  }
  return text::hex_lower(bytes, sizeof bytes);
}

// The length is tested first, so `substr(2)` leaves exactly 8 characters to check. Upper case
// fails: "D-0A1B2C3D" is not an id here and is looked up as a subject instead.
bool is_decision_id(std::string_view id) {
  if (id.size() != 10 || !id.starts_with("d-")) return false;
  for (char c : id.substr(2))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<RetractDoor, std::string> parse_retract_door(const std::vector<std::string>& args, std::string_view usage,
                                                    bool reason_required, bool decide_flags) {
  auto fail = [&](const std::string& why) { return Err(why + "\n" + std::string(usage)); };
  RetractDoor door;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool reason_flag = a == "--reason" || (decide_flags && a == "-R");
    const bool authority_flag = decide_flags && a == "--authority";
    // A flag takes the next argument whatever it looks like, so "--reason --authority" makes
    // "--authority" the reason. A repeated flag overwrites the earlier value. `emplace` runs just
    // for the authority flag, so `authority` stays empty when the flag is absent.
    if (reason_flag || authority_flag) {
      if (i + 1 >= args.size()) return fail(reason_flag ? "--reason needs a value" : "--authority needs a value");
      (reason_flag ? door.reason : door.authority.emplace()) = args[++i];
      continue;
    }
    // A lone "-" is one character long and so passes as a target.
    if (a.size() > 1 && a.front() == '-') return fail("no such option: " + a);
    if (!door.target.empty()) return fail("exactly one subject or decision id");
    door.target = a;
  }
  if (door.target.empty()) return fail("a subject or decision id is required");
  if (reason_required && text::trim(door.reason).empty()) return fail("--reason is required");
  return door;
}

// The checks for an agent session come before the terminal check, and that order must stay:
// reversed, an agent running in a terminal pane would resolve as the operator.
Result<CallerAuthority, std::string> resolve_caller() {
  if (auto handle = identity::ambient_agent_handle()) return CallerAuthority{"chat_attested", *handle, std::nullopt};
  // A terminal alone proves nothing: agents run in terminal panes, and an agent
  // that dropped its session variables is still found through its ancestry.
  if (!spawn_context::outside_every_session()) {
    auto evidence = spawn_context::resolve_self_evidence(spawn_context::process_env_lookup());
    // A session without a recoverable id still counts as an agent, under a placeholder handle.
    std::string handle = evidence.session_id ? identity::canonical_handle(*evidence.session_id) : "unattributed-agent";
    return CallerAuthority{"chat_attested", handle, std::nullopt};
  }
  // Looks at standard input alone, so with input piped or redirected the caller gets the error
  // even when output goes to a terminal.
  if (::isatty(0) == 1) return CallerAuthority{"operator", "operator", std::string("operator")};
  return Err(std::string("no session identity and no terminal, so nothing here marks a decider"));
}

// The law check comes first and applies in both modes, since the decide command can also reach a
// law by id or subject. In law mode the claimed authority is not looked at. Otherwise a claim must
// equal the resolved authority: an agent resolves to "chat_attested", so claiming "agent" is
// refused, while claiming nothing passes.
std::optional<std::string> gate(std::string_view resolved, const std::optional<std::string>& claimed, bool law_mode,
                                const Json& row) {
  const bool law = decision_index::is_law(row);
  if (law && resolved != "operator")
    return fmt::format("retracting a law needs operator authority (got {}); run it from an attended terminal", resolved);
  const std::string id = row_text(row, "decision_id");
  if (law_mode) {
    if (law) return std::nullopt;
    return fmt::format("{} is not a law-lane decision; retract it with `jiv backlog decide-retract {}`", id, id);
  }
  if (!claimed || *claimed == resolved) return std::nullopt;
  return fmt::format("--authority {} does not match this caller's resolved authority ({}); state nothing and let the "
                     "session speak",
                     *claimed, resolved);
}

int run_retract_labeled(std::string_view label, std::string_view usage, const std::vector<std::string>& args,
                        bool law_mode) {
  // The caller is resolved only once the arguments parse, as the steps are ordered.
  auto door = parse_retract_door(args, usage, law_mode, !law_mode);
  // The empty error is a filler: `run_retract_as` parses the same arguments, fails the same way
  // and returns 2 before it looks at the caller.
  if (!door) return run_retract_as(label, usage, args, law_mode, Err(std::string()));
  return run_retract_as(label, usage, args, law_mode, resolve_caller());
}

int run_retract_as(std::string_view label, std::string_view usage, const std::vector<std::string>& args,
                   bool law_mode, const Result<CallerAuthority, std::string>& caller) {
  auto door = parse_retract_door(args, usage, law_mode, !law_mode);
  if (!door) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(label.size()), label.data(), door.error().c_str());
    return 2;
  }
  static constexpr std::string_view kAuthorities[] = {"operator", "team", "agent", "beastmode"};
  if (door->authority &&
      std::find(std::begin(kAuthorities), std::end(kAuthorities), *door->authority) == std::end(kAuthorities)) {
    say(fmt::format("{}: --authority '{}' is not one of operator, team, agent, beastmode", label, *door->authority));
    return 2;
  }
  if (!caller) return refuse(caller.error());
  // Settled before any row is read, so an agent in law mode gets this answer even when no store
  // exists.
  if (law_mode && caller->authority != "operator")
    return refuse(fmt::format("retracting a law needs operator authority (got {}); run it from an attended terminal",
                              caller->authority));

  auto read = all_decision_rows_counted();
  if (!read) return refuse("the decision index could not be read (" + read.error() + "); nothing retracted");
  // Damaged rows cause a warning and the run goes on with the rows that could be parsed.
  if (read->damaged > 0)
    say(fmt::format("{}: {} index row(s) could not be parsed; the answer may be incomplete.", label, read->damaged));
  // Kept in a local until the function returns, because `found.row` and `row` point into it.
  const std::vector<Json> rows = scope_filtered_rows(std::move(read->rows));
  const auto retired = decision_index::retirement_map(rows);

  const std::string target(text::trim(door->target));
  Found found = is_decision_id(target) ? by_id(target, rows, retired) : by_subject(target, rows, retired, law_mode);
  if (!found.row) return refuse(*found.refusal);
  const Json& row = *found.row;
  if (auto why = gate(caller->authority, door->authority, law_mode, row)) return refuse(*why);

  // The JSON type keeps insertion order, so the order of these assignments is the order of the
  // keys in the written line.
  Json record = Json::object();
  record["retraction_id"] = "r-" + random_hex8();
  record["target_decision_id"] = row_text(row, "decision_id");
  const std::string subject(text::trim(row_text(row, "subject")));
  record["subject"] = subject.empty() ? std::string("(unscoped)") : subject;
  // Trimming comes first, so surrounding blanks do not use up the cap.
  record["reason"] = std::string(text::first_code_points(std::string(text::trim(door->reason)), kReasonCap));
  record["retracted_by"] = caller->decider;
  record["authority_source"] = caller->authority;
  if (caller->attested_by) record["attested_by"] = *caller->attested_by;
  Json envelope = Json::object();
  envelope["ts"] = now_iso();
  envelope["type"] = "decision_retracted";
  envelope["source"] = "target";
  envelope["data"] = record;
  const std::string line = json_text::compact_dumps(envelope, false);
  const std::string id = row_text(row, "decision_id");

  // From the first successful append on, `refuse` no longer fits, since it reports that nothing
  // was recorded. Failures after this point use `say` and state what was already written.
  const auto journal = project_events_journal();
  if (!journal) return refuse("the project journal write failed (no project journal)");
  if (auto appended = event_store::append_envelope(*journal, line); !appended)
    return refuse("the project journal write failed (" + appended.error().message() + ")");
  // The journal already holds the retraction here. A second run that still found the target live
  // would append another record under a new retraction id, hence the advice to reindex. The graph
  // store is not tried on this path.
  if (auto indexed = event_store::append_envelope(decision_index::default_state_path("decisions.jsonl"), line);
      !indexed) {
    say(fmt::format("{}: retracted {} to the project journal, but the recall index write failed ({}). Run `jiv backlog "
                    "decide-reindex`; do not re-run the retract command.",
                    label, id, indexed.error().message()));
    return 1;
  }
  // A graph failure is a warning: both journals hold the record, so the run still prints the id
  // and returns 0.
  if (auto stored = backlog::api::decision_retract(graph_store::default_graph_path(), envelope); !stored)
    say(fmt::format("{}: retracted {}, but the graph store refused the retraction ({}). The retraction is durable in "
                    "the journal and the index.",
                    label, id, stored.error().message()));
  // Standard output carries just the id, for use by scripts. The flush puts it out before the
  // message on standard error when both share a destination.
  std::printf("%s\n", id.c_str());
  std::fflush(stdout);
  say(fmt::format("{}: retracted {}. The original decision remains in the append-only history.", label, id));
  return 0;
}

}  // namespace jiv::law_match
