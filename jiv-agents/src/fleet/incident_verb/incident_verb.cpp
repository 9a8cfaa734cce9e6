/*
 * Implements the operator's command line for stopping, clearing and inspecting the fleet breaker.
 * run_fleet_incident picks the subcommand; stop and clear go through transition, which validates
 * everything, resolves an optional target and then writes a single record. check and status only
 * read records and turn the verdict into JSON or text. The state lives in record files under the
 * agents home, so each invocation starts from what is on disk. The exit code is part of the
 * answer: 2 means the arguments were refused, while other nonzero codes report a refused write, a
 * stop or an unreadable record.
 */
#include "fleet/incident_verb/incident_verb.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/text/text.h"
#include "board/scope/scope.h"
#include "claims/incident/incident_claim.h"
#include "fleet/test_hold/test_hold.h"
#include "home/paths/paths.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "resume/routes/resume_wake.h"
#include "teams/territory/compile.h"
#include "teams/territory/territory.h"

namespace jiv::fleet_incident {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr const char* kUsage =
    "usage: jiv-agents fleet-incident stop --reason <text> [--hold spawns,tests,merges,loops] [--session "
    "<id>|--territory <scope>] [--ttl <dur>] | clear --reason <text> [--session <id>|--territory <scope>] | claim "
    "<incident> --pr <n> [--by <who>] [--note <text>] | cutover save|restore (see `fleet-incident cutover --help`) | "
    "status [--json] | check [--scope spawns|tests|merges|loops] [--json]\n";

// One hour in milliseconds. It applies only to a targeted stop without --ttl; a global stop
// without --ttl gets no expiry at all.
constexpr std::uint64_t kTargetTtlMs = 3600000;

std::string shown(std::string_view s) { return text::debug_quoted(s); }

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Keeps the order of kScopes, which is the canonical order used in messages, receipts and parsed
// hold lists.
std::vector<std::string> all_scopes() { return {std::begin(kScopes), std::end(kScopes)}; }

bool is_scope(const std::string& s) {
  return std::find(std::begin(kScopes), std::end(kScopes), s) != std::end(kScopes);
}

int usage(int code) {
  std::fputs(kUsage, stdout);
  return code;
}

// Returns the code it was given so that a caller can print and leave in one statement.
int fail(const std::string& message, int code = 2) {
  std::fprintf(stderr, "fleet-incident: %s\n", message.c_str());
  return code;
}

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

void print_line(const Json& j) { std::printf("%s\n", json_text::compact_dumps(j).c_str()); }

// The verdict must not be Unavailable, which carries no record: std::get would throw
// std::bad_variant_access. Callers rule that case out first.
const IncidentRecord& record_of(const Verdict& v) {
  if (auto* c = std::get_if<Clear>(&v)) return c->record;
  return std::get<Stopped>(v).record;
}

// All argument checks come before the single write, so a refusal with code 2 leaves the record as
// it was. Code 1 means the writer itself refused.
int transition(const std::string& verb, std::span<const std::string> args) {
  std::optional<std::string> reason, by, session, territory;
  std::optional<std::vector<std::string>> holds;
  std::optional<std::uint64_t> ttl_ms;
  bool targeted = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Checks only that another word follows. A word beginning with dashes is taken as the value,
    // so `--reason --ttl` sets the reason to "--ttl".
    const bool has_value = i + 1 < args.size();
    if (a == "--reason" || a == "--by" || a == "--hold" || a == "--ttl") {
      if (!has_value) return fail(a + " needs a value");
      const std::string& v = args[++i];
      if (a == "--reason") {
        reason = v;
      } else if (a == "--by") {
        by = v;
      } else if (a == "--hold") {
        auto parsed = parse_hold_list(v);
        if (!parsed) return fail(parsed.error());
        // A list of only commas and blanks names nothing: it counts as no --hold,
        // never as an empty list that would read back as the default holds.
        holds = parsed->empty() ? std::nullopt : std::optional(std::move(*parsed));
      } else {
        auto ms = parse_ttl(v);
        if (!ms) return fail(ms.error());
        ttl_ms = *ms;
      }
    } else if (a == "--session" || a == "--territory") {
      if (!has_value) return fail(a + " needs a value");
      // Catches a repeated --session as well as a mix of the two flags. The other options may be
      // repeated, and the last one wins.
      if (targeted) return fail("choose one of --session or --territory");
      targeted = true;
      (a == "--session" ? session : territory) = args[++i];
    } else {
      return fail("unrecognized argument " + shown(a));
    }
  }
  const bool stop = verb == "stop";
  // Refused rather than ignored: `clear --hold tests` looks like lifting one scope, but a clear
  // lifts them all.
  if (!stop && holds) return fail("clear lifts every scope; arm a reach with stop --hold");
  if (!stop && ttl_ms) return fail("--ttl applies to stop only");
  const paths::AgentsHome home = paths::AgentsHome::from_env();
  std::error_code ec;
  // The directory selects the project map that a territory is compiled against. The error_code
  // overload turns a vanished directory into an ordinary refusal instead of an exception.
  const fs::path cwd = fs::current_path(ec);
  if (ec) return fail("cannot resolve cwd: " + ec.message());
  std::optional<std::string> target;
  fs::path path = fleet_stop_path(home);
  if (session || territory) {
    // A clear resolves its target exactly as a stop does, so both arrive at the same file. For
    // example, " Beta , Alpha" becomes "Alpha,Beta" and the target "territory:Alpha,Beta" however
    // it was spelled.
    auto value = session ? session_target_value(*session, home) : territory_target_value(*territory, cwd);
    if (!value) return fail(value.error());
    target = std::string(session ? "session" : "territory") + ":" + *value;
    auto p = target_path(home, *target);
    if (!p) return fail(p.error());
    path = *p;
  }
  // Stays empty for a clear. A global stop without --hold names every scope explicitly, because a
  // record without holds reads back with a narrower default.
  std::vector<std::string> held;
  if (stop && !target) held = holds ? *holds : all_scopes();
  if (stop && target) {
    auto h = target_holds(*target, holds);
    if (!h) return fail(h.error());
    held = *h;
  }
  RecordMetadata meta;
  meta.target = target;
  // With `--ttl 2h` the expiry lies 7200000 ms ahead, and a targeted stop without --ttl gets
  // 3600000 ms. A clear never gets an expiry here.
  if (stop && (ttl_ms || target)) {
    auto at = expires_after(ttl_ms ? *ttl_ms : kTargetTtlMs);
    if (!at) return fail(at.error());
    meta.expires_at = *at;
  }
  // A blank reason is caught by the writer, not by the parsing above, so it ends with code 1 and
  // the "refused" message.
  auto written = write_transition_with_metadata(path, stop ? "stopped" : "clear", reason, by, held, meta);
  if (!written) {
    std::fprintf(stderr, "fleet-incident %s refused: %s\n", verb.c_str(), written.error().c_str());
    return 1;
  }
  print_receipt(*written);
  // A targeted halt cannot hold tests, so only a global change can alter the test hold. The record
  // is already written by now, so a failed reconcile is reported on stderr and the exit code stays
  // 0.
  if (!target) {
    auto hold = test_hold::reconcile(home);
    if (!hold)
      std::fprintf(stderr, "fleet-incident: test hold not applied: %s\n", hold.error().c_str());
    else if (auto line = hold->line())
      std::fprintf(stderr, "fleet-incident: %s\n", line->c_str());
  }
  return 0;
}

// Scripts can rely on the exit code alone: 0 admits, 90 is a stop holding the scope, 91 is an
// unreadable record and 2 is a bad argument. The JSON goes to stdout and the refusal line to
// stderr, so they can be captured apart.
int check(std::span<const std::string> args) {
  auto flags = parse_check_flags(args);
  if (!flags) return flags.error();
  const Verdict v = verdict_for(flags->scope);
  if (flags->json) print_line(check_json(v, flags->scope));
  if (auto* s = std::get_if<Stopped>(&v)) {
    std::fprintf(stderr, "fleet-stop: admission refused (generation %llu, reason: %s)\n",
                 static_cast<unsigned long long>(s->record.generation), s->record.reason.c_str());
    return 90;
  }
  if (auto* u = std::get_if<Unavailable>(&v)) {
    std::fprintf(stderr, "fleet-stop-unavailable: incident state unreadable: %s\n", u->error.c_str());
    return 91;
  }
  return 0;
}

// Returns 1 both for a stopped breaker and for an unreadable global record. Targeted records are
// shown but do not influence the code.
int status(bool json) {
  const paths::AgentsHome home = paths::AgentsHome::from_env();
  // Gathered before the global record is judged, so the targets are still reported when that
  // record cannot be read.
  const auto targets = targeted_statuses(home);
  const Verdict v = read_at(fleet_stop_path(home));
  if (auto* u = std::get_if<Unavailable>(&v)) {
    if (json) {
      Json doc = Json::object();
      doc["state"] = "unavailable";
      doc["detail"] = u->error;
      doc["targets"] = Json::array();
      for (const auto& t : targets) doc["targets"].push_back(t.json());
      print_line(doc);
    } else {
      std::fprintf(stderr, "fleet incident state UNAVAILABLE: %s\n", u->error.c_str());
      for (const auto& t : targets) t.print_human();
    }
    return 1;
  }
  const bool stopped = std::holds_alternative<Stopped>(v);
  const std::string word = stopped ? "stopped" : "clear";
  if (json)
    print_line(machine_status_json(record_of(v), word, targets));
  else
    print_machine_status(record_of(v), word, targets);
  return stopped ? 1 : 0;
}

}  // namespace

Result<CheckFlags, int> parse_check_flags(std::span<const std::string> args) {
  CheckFlags f;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json" || a == "-J") {
      f.json = true;
    } else if (a == "--scope") {
      // fail prints the message and yields 2, and Err wraps that number. The caller must therefore
      // return the error as its exit code and print nothing more.
      if (i + 1 >= args.size()) return Err(fail("--scope needs a value"));
      const std::string& s = args[++i];
      if (!is_scope(s)) return Err(fail("unknown check scope " + shown(s) + " (valid: " + joined(all_scopes()) + ")"));
      f.scope = s;
    } else {
      return Err(fail("unrecognized argument " + shown(a)));
    }
  }
  return f;
}

// An unreadable record is reported as holding every scope and admitting none, so a reader of the
// document sees a refusal rather than an open door.
Json check_json(const Verdict& v, const std::string& scope) {
  Json j = Json::object();
  if (auto* u = std::get_if<Unavailable>(&v)) {
    j["state"] = "unavailable";
    j["generation"] = nullptr;
    j["reason"] = u->error;
    j["scope"] = scope;
    j["holds"] = all_scopes();
    j["admits"] = Json::array();
    return j;
  }
  // The lists follow the verdict for the asked scope, not the stored state. A stop that does not
  // hold "merges" arrives as Clear when merges is asked, so the document shows no holds and admits
  // every scope.
  const bool stopped = std::holds_alternative<Stopped>(v);
  const IncidentRecord& r = record_of(v);
  j["state"] = stopped ? "stopped" : "clear";
  j["generation"] = r.generation;
  j["reason"] = r.reason;
  j["scope"] = scope;
  j["holds"] = stopped ? r.held_scopes() : std::vector<std::string>{};
  j["admits"] = stopped ? r.admits_scopes() : all_scopes();
  return j;
}

void print_receipt(const IncidentRecord& r) {
  const auto [held, admitted] = reach(r);
  Json j = Json::object();
  j["state"] = r.state;
  j["generation"] = r.generation;
  j["holds"] = held;
  j["admits"] = admitted;
  j["changed_at"] = r.changed_at;
  j["changed_by"] = r.changed_by;
  j["reason"] = r.reason;
  j["target"] = text_or_null(r.target);
  j["expires_at"] = text_or_null(r.expires_text);
  print_line(j);
}

Json TargetStatus::json() const {
  Json j = Json::object();
  j["target"] = text_or_null(target);
  j["status"] = word;
  // Goes by the stored state instead of `word`, so an expired stop still lists the scopes it used
  // to hold.
  j["holds"] = record && record->state == "stopped" ? record->held_scopes() : std::vector<std::string>{};
  j["expires_at"] = record ? text_or_null(record->expires_text) : Json(nullptr);
  j["changed_by"] = record ? Json(record->changed_by) : Json(nullptr);
  j["reason"] = record ? Json(record->reason) : Json(nullptr);
  j["generation"] = record ? Json(record->generation) : Json(nullptr);
  j["path"] = path.string();
  j["detail"] = word == "unavailable" ? text_or_null(detail) : Json(nullptr);
  return j;
}

void TargetStatus::print_human() const {
  const std::string name = target.value_or("unknown");
  if (word == "unavailable") {
    std::fprintf(stderr, "target %s unavailable: %s\n", name.c_str(), detail.value_or("unknown read error").c_str());
    return;
  }
  // A cleared target prints nothing. Stopped and expired ones go to stdout, whereas the
  // unavailable ones above went to stderr.
  if (!record || (word != "stopped" && word != "expired")) return;
  std::printf("target %s: %s (generation %llu)\n", name.c_str(), word.c_str(),
              static_cast<unsigned long long>(record->generation));
  std::printf("holds: %s\n", joined(record->held_scopes()).c_str());
  if (record->expires_text) std::printf("expires %s\n", record->expires_text->c_str());
  if (!record->reason.empty()) std::printf("reason: %s\n", record->reason.c_str());
}

std::vector<TargetStatus> targeted_statuses(const paths::AgentsHome& home) {
  std::vector<TargetStatus> out;
  for (auto& [path, v] : targeted_records(home)) {
    TargetStatus t;
    t.path = path;
    t.target = target_from_path(path);
    // This test has to come first, because record_of in the next branch cannot take an
    // Unavailable.
    if (auto* u = std::get_if<Unavailable>(&v)) {
      t.word = "unavailable";
      t.detail = u->error;
    } else if (const IncidentRecord& r = record_of(v); r.target != t.target) {
      // A record whose own target disagrees with its file name is not trusted for either target.
      // `record` stays empty, so its generation, reason and holds do not appear in the status.
      t.word = "unavailable";
      t.detail = "target record " + path.string() + " does not match its filename";
    } else {
      t.record = r;
      // An expired stop comes back as Clear while its record still says "stopped"; that
      // combination is what "expired" means here.
      t.word = std::holds_alternative<Stopped>(v) ? "stopped" : r.state == "stopped" ? "expired" : "clear";
    }
    out.push_back(std::move(t));
  }
  return out;
}

Json machine_status_json(const IncidentRecord& r, const std::string& word, const std::vector<TargetStatus>& targets) {
  // Starts from the record's serialized form so that its stored keys carry over; the derived keys
  // are laid over it below.
  Json j = json_text::parse(record_text(r)).value_or(Json::object());
  // The record's empty texts are left out, like its absent keys.
  for (const char* key : {"changed_at", "changed_by", "reason"})
    if (auto it = j.find(key); it != j.end() && it->is_string() && it->get<std::string>().empty()) j.erase(key);
  // The verdict's word overrides the stored state. An expired stop is thus shown as "clear" with
  // no holds, although its file still says "stopped".
  const bool stopped = word == "stopped";
  j["state"] = word;
  j["holds"] = stopped ? reach(r).held : std::vector<std::string>{};
  j["admits"] = stopped ? reach(r).admitted : all_scopes();
  j["targets"] = Json::array();
  for (const auto& t : targets) j["targets"].push_back(t.json());
  return j;
}

void print_machine_status(const IncidentRecord& r, const std::string& word, const std::vector<TargetStatus>& targets) {
  std::printf("fleet incident: %s (generation %llu)\n", word.c_str(), static_cast<unsigned long long>(r.generation));
  if (!r.reason.empty()) std::printf("reason: %s\n", r.reason.c_str());
  if (word == "stopped") std::printf("holds: %s; admits: %s\n", joined(reach(r).held).c_str(), joined(reach(r).admitted).c_str());
  if (r.expires_text) std::printf("expires %s\n", r.expires_text->c_str());
  if (!r.changed_by.empty()) std::printf("changed by %s at %s\n", r.changed_by.c_str(), r.changed_at.c_str());
  // stdout may be buffered while stderr is not. Without the flush, an unavailable target's line
  // could appear ahead of the machine's own lines.
  std::fflush(stdout);
  for (const auto& t : targets) t.print_human();
}

// Collects the names in a set to drop repeats, then walks kScopes to restore the canonical order:
// "loops,spawns,loops" gives spawns, loops. An input of only commas and blanks succeeds with an
// empty list, which the caller has to interpret.
Result<std::vector<std::string>, std::string> parse_hold_list(const std::string& value) {
  std::set<std::string> named;
  std::size_t start = 0;
  // `<=` admits one last empty item after a trailing comma. For "loops," the comma is at 5, so
  // start becomes 6, which equals the size; substr there is valid and empty, and start then moves
  // to 7 and ends the loop.
  while (start <= value.size()) {
    const std::size_t comma = std::min(value.find(',', start), value.size());
    const std::string item(text::trim(std::string_view(value).substr(start, comma - start)));
    start = comma + 1;
    if (item.empty()) continue;
    if (!is_scope(item)) return Err("unknown hold scope " + shown(item) + " (valid: " + joined(all_scopes()) + ")");
    named.insert(item);
  }
  std::vector<std::string> out;
  for (const char* s : kScopes)
    if (named.count(s)) out.emplace_back(s);
  return out;
}

// The character check comes first because the id becomes part of a file name. After that a UUID
// passes by shape, another id passes only if registered in full, and the rest are refused with any
// longer ids they begin.
Result<std::string, std::string> session_target_value(const std::string& value, const paths::AgentsHome& home) {
  const std::string id(text::trim(value));
  if (!safe_target_value(id)) return Err("unsafe session id " + shown(id));
  if (resume_wake::is_uuid_shaped(id)) return id;
  std::set<std::string> known;
  const fs::path registry = home.registry_json();
  // A registry that cannot be read or decoded is not an error here: `known` stays empty, and only
  // UUID-shaped ids are accepted.
  if (auto doc = registry_store::read(registry)) {
    // Only a document this build decodes counts; its rows are read raw for
    // every id a session goes by.
    if (state::decode_registry_value(registry, *doc)) {
      auto rows = doc->find("agents");
      if (rows == doc->end()) rows = doc->find("entries");
      if (rows != doc->end() && rows->is_array())
        for (const auto& row : *rows)
          for (const char* key : {"session_id", "harness_session_id", "codex_session_id", "claude_session_uuid"})
            if (auto it = row.find(key); it != row.end() && it->is_string() && !it->get<std::string>().empty())
              known.insert(it->get<std::string>());
    }
  }
  // An exact match wins before prefixes are considered, so a registered id stays usable even when
  // a longer one starts with it.
  if (known.count(id)) return id;
  std::vector<std::string> partial;
  // The set iterates in sorted order, so the suggestions come out sorted too. Even a single match
  // is only suggested, never filled in for the operator.
  for (const auto& k : known)
    if (k.rfind(id, 0) == 0) partial.push_back(k);
  if (partial.empty()) return Err("session id must be a full UUID or a full registered session id: " + shown(id));
  return Err("session id " + shown(id) + " is incomplete; matching full ids: " + joined(partial));
}

Result<std::string, std::string> territory_target_value(const std::string& value, const fs::path& cwd) {
  const std::string canonical = territory::canonical_scope(value);
  if (!safe_target_value(canonical)) return Err("unsafe territory scope " + shown(canonical));
  auto entries = territory::graph_entries();
  if (!entries) return Err(entries.error());
  const territory::ProjectMap projects = org_board::scope::project_map(cwd);
  auto compiled = territory::compile_territory(canonical, *entries, projects);
  if (!compiled) return Err(compiled.error());
  // A scope without nodes is refused, since a halt on it would cover no work.
  if (compiled->nodes.empty()) return Err("territory scope " + shown(compiled->scope) + " has no nodes");
  // Checked a second time because the compiled scope, not the canonical input, is what gets
  // returned and ends up in the file name.
  if (!safe_target_value(compiled->scope)) return Err("unsafe territory scope " + shown(compiled->scope));
  return compiled->scope;
}

int run_fleet_incident(std::span<const std::string> args) {
  if (args.empty()) return usage(2);
  const std::string& sub = args.front();
  if (sub == "help" || sub == "-h" || sub == "--help") return usage(0);
  // Help wins wherever it stands, even in the place of a value: `stop --reason --help` prints the
  // usage, exits 0 and writes no record.
  for (const auto& a : args.subspan(1))
    if (a == "--help" || a == "-h") return usage(0);
  const auto rest = args.subspan(1);
  if (sub == "status") {
    bool json = false;
    for (const auto& a : rest) {
      if (a != "--json" && a != "-J") return fail("unrecognized argument " + shown(a));
      json = true;
    }
    return status(json);
  }
  if (sub == "check") return check(rest);
  if (sub == "claim") return incident_claim::run_claim(rest);
  if (sub == "stop" || sub == "clear") return transition(sub, rest);
  return usage(2);
}

}  // namespace jiv::fleet_incident
