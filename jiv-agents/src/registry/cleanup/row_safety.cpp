/*
 * Works out whether a dispatched agent's session ended properly, and supplies the two follow-ups
 * for one that did not: journaling a failed node and putting a registry row back. The node id
 * taken from an agent's name is matched against the manifest in the row's working directory; the
 * manifest's session key is then searched for in the journals. Doubt is reported as Unknown with a
 * reason instead of being folded into "not terminated", so a caller can tell the two apart.
 */
#include "registry/cleanup/row_safety.h"

#include <map>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "journal/events/events.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/update.h"

namespace jiv::row_safety {

namespace fs = std::filesystem;

namespace {

// Empty text fails, which is what rejects a name such as "target--5" with no prefix.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool prefix_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The front matter of a target manifest: the lines between the first two "---".
struct TargetManifest {
  std::string session_key;
  std::string input;
  std::optional<std::string> harness_session_id;
};

// Reads simple "key: value" lines, not full YAML. Text before the first "---" is ignored, and a
// missing closing "---" or session key gives nullopt, so a half-written manifest is not taken at
// its word.
std::optional<TargetManifest> parse_target_manifest(std::string_view text) {
  std::map<std::string, std::string> fields;
  bool inside = false, closed = false;
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line == "---") {
      if (inside) {
        closed = true;
        break;
      }
      inside = true;
      continue;
    }
    if (!inside) continue;
    // Split at the first colon only, so a value may itself contain colons.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(text::trim(line.substr(0, colon)));
    std::string_view v = text::trim(line.substr(colon + 1));
    // One surrounding pair of quotes is removed and escapes are left as they are; the size check
    // keeps a lone quote from counting as both ends.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // `try_emplace` keeps the first value when a key is repeated.
    fields.try_emplace(key, std::string(v));
  }
  if (!closed) return std::nullopt;
  auto get = [&](const char* k) -> std::optional<std::string> {
    auto it = fields.find(k);
    // An empty value and the word null, quoted or not, count as absent.
    if (it == fields.end() || it->second.empty() || it->second == "null") return std::nullopt;
    return it->second;
  };
  auto key = get("jiv_id");
  if (!key) key = get("session_id");
  if (!key) return std::nullopt;
  // A missing `input` becomes empty text, which then fails the comparison with a non-empty node id
  // and ends as Unknown.
  return TargetManifest{*key, get("input").value_or(""), get("harness_session_id")};
}

// Exact, case-sensitive match. A new reason has to be added here too, or sessions ending with it
// are reported as Unknown.
bool termination_reason(std::string_view r) {
  static const char* const kReasons[] = {
      "DonePRGreen",    "DoneAdvisory",       "DoneDelivery", "DoneBatched", "DoneAwaitingMerge",
      "DoneUnreviewed", "DoneAwaitingReview", "DonePlanned",  "NoWork",      "Budget",
      "NoProgress",     "HeldOnQuestion",     "Interrupted",  "Aborted"};
  for (const char* k : kReasons)
    if (r == k) return true;
  return false;
}

// The last termination of `session` in one journal, read strictly: a matching
// event without a known reason is an error, never skipped.
// A journal that cannot be read ends the search at once (`unreadable`).
struct LookupError {
  bool unreadable = false;
  std::string text;
};

// The scan goes on after a match, so a later event of the same session with a bad reason still
// turns the result into an error.
Result<bool, LookupError> find_termination(const fs::path& journal, const std::string& session) {
  auto text = event_store::journal_text_checked(journal, event_store::EventQuery::of_types({"termination"}));
  if (!text)
    return Err(LookupError{true, "could not read journal " + journal.string() + ": " + text.error().message()});
  bool found = false;
  for (std::string_view rest = *text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto v = json_text::parse(line);
    // The null default makes a missing "type" compare unequal; lines that do not parse or are not
    // objects are passed over, since they cannot be tied to this session.
    if (!v || !v->is_object() || v->value("type", json_text::Json()) != "termination") continue;
    auto data = v->find("data");
    if (data == v->end() || !data->is_object() || data->value("session_id", json_text::Json()) != session) continue;
    auto reason = data->find("reason");
    if (reason == data->end() || !reason->is_string())
      return Err(LookupError{false, "termination event for " + session + " in " + journal.string() + " has no reason"});
    if (!termination_reason(reason->get<std::string>()))
      return Err(LookupError{false, "termination event for " + session + " in " + journal.string() +
                                        " has unknown reason " + reason->get<std::string>()});
    found = true;
  }
  return found;
}

}  // namespace

// Checks run from cheap to costly: the manifest must exist, parse, name this node and not
// contradict the row's harness session before a journal is opened.
DispatchTermination dispatch_termination(const fs::path& agents_home, const state::RegistryEntry& row,
                                         const std::string& node_id) {
  using Kind = DispatchTermination::Kind;
  auto unknown = [](std::string why) { return DispatchTermination{Kind::Unknown, std::nullopt, std::move(why)}; };
  fs::path manifest = fs::path(row.cwd) / ".jiv" / "target-state.md";
  auto text = safe_read::read_regular(manifest, safe_read::kConfigCap);
  if (!text) {
    if (text.error().kind == safe_read::ReadError::Kind::missing) return {Kind::NotTerminated, std::nullopt, {}};
    return unknown("read " + manifest.string() + ": " + text.error().reason);
  }
  auto m = parse_target_manifest(*text);
  if (!m) return unknown("parse target session from " + manifest.string());
  // The manifest is found by directory, not by node, so it may describe another run that used the
  // same cwd; its session says nothing about this row.
  if (m->input != node_id)
    return unknown("target manifest " + manifest.string() + " belongs to input " + m->input + ", not registry node " +
                   node_id);
  // Compared only when both sides have an id; one missing is no contradiction.
  if (row.harness_session_id && m->harness_session_id && *row.harness_session_id != *m->harness_session_id)
    return unknown("target manifest " + manifest.string() + " harness session " + *m->harness_session_id +
                   " does not match registry " + *row.harness_session_id);
  fs::path project = paths::worktree_repo_root(row.cwd) / ".jiv" / "events.jsonl";
  fs::path fallback = accounting_journal(agents_home);
  std::vector<fs::path> journals = {project};
  // When both paths are equal the journal is read once.
  if (fallback != project) journals.push_back(fallback);
  std::optional<std::string> first_error;
  for (const fs::path& j : journals) {
    auto found = find_termination(j, m->session_key);
    if (!found) {
      // An unreadable journal ends the search, while a malformed event is only remembered: a good
      // termination in the next journal still wins over it.
      if (found.error().unreadable) return unknown(found.error().text);
      if (!first_error) first_error = found.error().text;
      continue;
    }
    if (*found) return {Kind::Terminated, m->session_key, {}};
  }
  // Reached when no journal had a clean match; a remembered error prevents the answer "not
  // terminated".
  if (first_error) return unknown(*first_error);
  return {Kind::NotTerminated, m->session_key, {}};
}

// For example "target-ab1-3f-fix" splits into kind "target", prefix "ab1" and number "3f", giving
// "ab1-3f". Without a further "-" the whole tail is the number.
std::optional<std::string> dispatch_node_id(std::string_view name) {
  size_t a = name.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  std::string_view kind = name.substr(0, a);
  if (kind != "target" && kind != "reconcile") return std::nullopt;
  std::string_view rest = name.substr(a + 1);
  size_t b = rest.find('-');
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view prefix = rest.substr(0, b);
  std::string_view tail = rest.substr(b + 1);
  std::string_view number = tail.substr(0, tail.find('-'));
  if (!all_of(prefix, prefix_char) || !all_of(number, hex_char)) return std::nullopt;
  return std::string(prefix) + "-" + std::string(number);
}

// "/x/agents" gives "/x/events.jsonl", while a bare relative "agents" has an empty parent and
// gives "agents/events.jsonl".
fs::path accounting_journal(const fs::path& agents_home) {
  fs::path parent = agents_home.parent_path();
  return (parent.empty() ? agents_home : parent) / "events.jsonl";
}

std::optional<std::string> record_dead_dispatch(const fs::path& agents_home, const state::RegistryEntry& row,
                                                const std::string& node_id,
                                                const std::optional<std::string>& session_key) {
  events::EventEmitter emitter(accounting_journal(agents_home), "daemon");
  json_text::Json data = json_text::Json::object();
  data["unit_id"] = node_id;
  // Without a manifest there is no session key, so the row's short id stands in and the field is
  // never absent.
  data["session_id"] = session_key.value_or(row.short_id);
  data["iteration"] = 0;
  data["exit_code"] = 1;
  data["short_id"] = row.short_id;
  data["reason"] = "agent-row-reaped-no-termination";
  auto r = emitter.emit("node_failed", data);
  if (!r) return r.error().message();
  return std::nullopt;
}

// The name check and the append run inside one update callback, so both act on the same registry
// contents. Returning false there means the name is taken, which is reported as text just like a
// failed update.
std::optional<std::string> restore_unaccounted_row(const fs::path& agents_home, const state::RegistryEntry& row) {
  auto restored = state::update_registry(agents_home / "registry.json", [&](state::Registry& reg) {
    for (const auto& r : reg.agents)
      if (r.name == row.name) return false;
    reg.agents.push_back(row);
    return true;
  });
  if (!restored) return restored.error().message();
  if (!*restored) return "could not restore " + row.name + ": a replacement row now owns that name";
  return std::nullopt;
}

}  // namespace jiv::row_safety
