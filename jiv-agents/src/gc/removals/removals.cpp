/*
 * Builds the list of gone sessions from reap receipts and two event journals, and separately
 * places a state root's graph file. read does the input work: it loads the receipts, fetches both
 * journal texts and turns a store that cannot be read into a warning, so the other sources still
 * count. fold then indexes the home's journal, makes a record for each receipt, and walks the
 * journal again for removals no receipt covers. That order matters, because the second walk skips
 * the session ids the receipt pass gathered. Both passes ask team_at for the team title.
 */
#include "gc/removals/removals.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <unordered_map>

#include "base/text/lines.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/query.h"
#include "teams/names/team_store.h"
#include "teams/names/team_theme.h"

namespace jiv::removals {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

std::optional<std::string> text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Treats an empty string as absent, so a blank first key does not hide a filled fallback key.
std::optional<std::string> nonempty_of(const Json& obj, const char* key) {
  auto t = text_of(obj, key);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

std::optional<std::int64_t> int_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  // Larger unsigned values are refused because the signed conversion would change them;
  // 9223372036854775808 gives nothing.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

// Event times as whole milliseconds in UTC; no time orders before every time.
std::optional<std::int64_t> ms_of(const std::string& ts) {
  auto t = time_text::parse_rfc3339(ts);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

// Less-or-equal with a missing time as the smallest value: equal times pass, two missing times
// pass, a known time against a missing one fails. The equal case is what lets a later line win a
// tie.
bool not_after(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
  if (!a) return true;
  return b && *a <= *b;
}

// The harness's id wins over session_id, and fold compares the result with the receipts'
// harness_session_id. An empty result means the event names no session.
std::string session_key(const Json& data) {
  if (auto k = nonempty_of(data, "harness_session_id")) return *k;
  return nonempty_of(data, "session_id").value_or("");
}

std::optional<std::string> basis_of(const Json& data) {
  if (auto b = nonempty_of(data, "basis")) return b;
  return nonempty_of(data, "reason");
}

// Ties a lost-rows event to a removal by pid and whole second. Negative times round down, so -1 ms
// falls in second -1, where plain division would put it in second 0 beside +1 ms. An unparsable
// time uses its first 19 characters, the length of "2026-01-05T12:00:00". A missing pid becomes
// empty text, so two events without one can still match.
std::pair<std::string, std::string> lost_key(const JEvent& e) {
  auto pid = int_of(e.data, "pid");
  std::string second;
  if (auto ms = ms_of(e.ts))
    second = std::to_string(*ms >= 0 ? *ms / 1000 : -((-*ms + 999) / 1000));
  else
    second = e.ts.substr(0, 19);
  return {pid ? std::to_string(*pid) : std::string(), second};
}

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const {
    return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
  }
};

std::string lines_since(std::string_view text, std::int64_t since_ms) {
  std::string out;
  for (std::string_view line : text::lines_dropping_cr(text)) {
    auto doc = json_text::parse(line);
    if (!doc) continue;
    auto ts = text_of(*doc, "ts");
    auto at = ts ? ms_of(*ts) : std::nullopt;
    // A line stamped exactly at the bound stays; one without a readable time is dropped, since it
    // cannot be placed.
    if (!at || *at < since_ms) continue;
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

struct Cause {
  std::string type, ts;
  std::optional<std::string> basis;
};

}  // namespace

std::string read_journal(const fs::path& journal, const event_store::EventQuery& query,
                         std::vector<std::string>& warnings) {
  // A failed read yields empty text, which parses to no events; only the warning tells it from a
  // journal with nothing to report.
  auto text = event_store::journal_text_checked(journal, query);
  if (text) return std::move(*text);
  warnings.push_back("event store skipped (" + text.error().message() + "): " + journal.string());
  return {};
}

std::vector<JEvent> parse_events(std::string_view text) {
  std::vector<JEvent> out;
  for (std::string_view line : text::lines_dropping_cr(text)) {
    auto doc = json_text::parse(line);
    if (!doc || !doc->is_object()) continue;
    auto ts = text_of(*doc, "ts");
    auto type = text_of(*doc, "type");
    if (!ts || !type) continue;
    auto data = doc->find("data");
    out.push_back({std::move(*ts), std::move(*type), data == doc->end() ? Json(nullptr) : *data});
  }
  return out;
}

std::optional<std::string> team_at(const std::vector<JEvent>& teamed, const std::vector<JEvent>& vacated,
                                   const std::string& name, const std::string& ts) {
  const auto at = ms_of(ts);
  const JEvent* chosen = nullptr;
  std::optional<std::int64_t> chosen_at;
  for (const auto& e : teamed) {
    if (nonempty_of(e.data, "name") != std::optional<std::string>(name)) continue;
    const auto when = ms_of(e.ts);
    // A teaming without a readable time qualifies too, but loses to a timed one whichever line
    // comes first.
    if (!not_after(when, at)) continue;
    // The latest teaming; a later line wins a tie.
    if (!chosen || not_after(chosen_at, when)) {
      chosen = &e;
      chosen_at = when;
    }
  }
  if (!chosen) return std::nullopt;
  for (const auto& v : vacated) {
    if (nonempty_of(v.data, "holder") != std::optional<std::string>(name)) continue;
    const auto when = ms_of(v.ts);
    // Strictly later: a vacancy in the same millisecond as the teaming does not clear it, and one
    // without a readable time is ignored. After an untimed teaming, a timed vacancy up to the
    // asked time clears it.
    const bool after_teaming = when && (!chosen_at || *when > *chosen_at);
    if (after_teaming && not_after(when, at)) return std::nullopt;
  }
  auto level = int_of(chosen->data, "level");
  auto scope = nonempty_of(chosen->data, "scope");
  // An incomplete latest teaming gives no title; the search does not go back to an older, complete
  // one.
  if (!level || !scope) return std::nullopt;
  std::optional<std::string> theme;
  // The home is taken from the environment, not from the arguments; when none is set, the title is
  // built without a theme.
  if (auto home = paths::AgentsHome::from_env_opt()) theme = team_names::theme_for(home->path() / "team_names.json", *scope);
  return team_names::title(static_cast<std::uint32_t>(*level), *scope, theme);
}

std::vector<Removal> fold(const std::vector<std::pair<fs::path, receipt::ReapReceipt>>& receipts,
                          std::string_view main_text, std::string_view parent_text) {
  const std::vector<JEvent> main = parse_events(main_text);
  const std::vector<JEvent> parent = parse_events(parent_text);

  // Both maps are filled before a record is made, so an event can explain a removal written above
  // it. On equal keys the last line decides, even if its time is earlier.
  std::unordered_map<std::string, Cause> causes;
  std::unordered_map<std::pair<std::string, std::string>, std::string, PairHash> lost;
  for (const auto& e : main) {
    if (e.type == "registry_row_removed" || e.type == "agent_row_reaped") {
      const std::string key = session_key(e.data);
      // Events naming no session stay out; under an empty key they would explain a receipt whose
      // session id is empty.
      if (!key.empty()) causes[key] = Cause{e.type, e.ts, basis_of(e.data)};
    } else if (e.type == "registry_rows_lost") {
      if (auto verb = nonempty_of(e.data, "verb")) lost[lost_key(e)] = *verb;
    }
  }
  std::vector<JEvent> uncaptured, teamed, vacated;
  for (const auto& e : parent) {
    if (e.type == "agent_session_id_uncaptured") uncaptured.push_back(e);
    if (e.type == "agent_teamed") teamed.push_back(e);
    if (e.type == "agent_team_vacated") vacated.push_back(e);
  }

  std::vector<Removal> out;
  std::vector<std::string> receipt_sessions;
  for (const auto& [path, r] : receipts) {
    Removal m;
    m.reaped_at = r.reaped_at;
    m.name = r.row_name;
    m.removed_by = r.removed_by;
    m.short_id = r.short_id;
    m.harness = r.harness;
    m.session_id = r.harness_session_id;
    if (r.ledger && r.ledger->is_object()) {
      const Json* chosen = nullptr;
      // A present graph_node_id is chosen even when it is not a string; node then stays unset and
      // the other member is not consulted.
      if (auto it = r.ledger->find("graph_node_id"); it != r.ledger->end())
        chosen = &*it;
      else if (auto it2 = r.ledger->find("node"); it2 != r.ledger->end())
        chosen = &*it2;
      if (chosen && chosen->is_string()) m.node = chosen->get<std::string>();
    }
    if (auto c = causes.find(r.harness_session_id); c != causes.end()) {
      m.basis = c->second.basis;
      m.cause = c->second.type;
      m.cause_at = c->second.ts;
    }
    m.team = team_at(teamed, vacated, r.row_name, r.reaped_at);
    m.resume = r.resume;
    m.cwd = r.cwd;
    m.removal_trigger = r.removal_trigger;
    if (r.model_provenance && r.model_provenance->is_object())
      if (auto model = text_of(*r.model_provenance, "model")) m.model = std::move(*model);
    m.receipt = path;
    receipt_sessions.push_back(r.harness_session_id);
    out.push_back(std::move(m));
  }
  // The binary search in the next loop needs this order.
  std::sort(receipt_sessions.begin(), receipt_sessions.end());

  for (const auto& e : main) {
    if (e.type != "registry_row_removed" || !e.data.is_object()) continue;
    auto staged = e.data.find("receipt_staged");
    // Only an explicit false lets the event through; true, a missing member and a non-boolean
    // value all skip it.
    if (staged == e.data.end() || !staged->is_boolean() || staged->get<bool>()) continue;
    const std::string key = session_key(e.data);
    // The receipt pass has already listed this session, so a second record would count it twice.
    if (!receipt_sessions.empty() && std::binary_search(receipt_sessions.begin(), receipt_sessions.end(), key)) continue;
    auto name = nonempty_of(e.data, "name");
    if (!name) continue;
    Removal m;
    m.reaped_at = e.ts;
    m.name = *name;
    m.removed_by = text_of(e.data, "remover").value_or("");
    m.short_id = nonempty_of(e.data, "short_id");
    m.harness = nonempty_of(e.data, "harness");
    if (!key.empty()) m.session_id = key;
    const auto at = ms_of(e.ts);
    // Takes the latest capture failure not after the removal, the later line on a tie. For a
    // removal at 12:00 and failures at 10:00, 11:00 and 13:00, that is the one at 11:00.
    const JEvent* capture = nullptr;
    std::optional<std::int64_t> capture_at;
    for (const auto& u : uncaptured) {
      if (text_of(u.data, "name") != name) continue;
      const auto when = ms_of(u.ts);
      if (!not_after(when, at)) continue;
      if (!capture || not_after(capture_at, when)) {
        capture = &u;
        capture_at = when;
      }
    }
    // The capture failure's reason outranks the removal's own, which is used only when the first
    // gives none.
    if (capture) m.basis = nonempty_of(capture->data, "reason");
    if (!m.basis) m.basis = nonempty_of(e.data, "reason");
    if (auto verb = lost.find(lost_key(e)); verb != lost.end()) m.lost_by_verb = verb->second;
    m.cause = e.type;
    m.cause_at = e.ts;
    m.team = team_at(teamed, vacated, *name, e.ts);
    out.push_back(std::move(m));
  }
  return out;
}

std::pair<std::vector<Removal>, std::vector<std::string>> read(const paths::AgentsHome& home,
                                                                std::optional<std::int64_t> since_ms) {
  std::vector<std::string> warnings;
  std::vector<std::pair<fs::path, receipt::ReapReceipt>> receipts;
  const fs::path dir = home.path() / "reap-receipts";
  std::error_code ec;
  // The error-code form keeps a missing directory from throwing, so the journals are still read.
  fs::directory_iterator it(dir, ec);
  if (ec) {
    warnings.push_back("reap-receipts store skipped (" + ec.message() + "): " + dir.string());
  } else {
    std::size_t unreadable = 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      // The match is case-sensitive: a ".JSON" file is passed over and not counted as unreadable.
      if (it->path().extension() != ".json") continue;
      auto r = receipt::read_reap_receipt(it->path());
      if (r)
        receipts.emplace_back(it->path(), std::move(*r));
      else
        ++unreadable;
    }
    if (unreadable > 0) warnings.push_back("skipped " + std::to_string(unreadable) + " unreadable reap receipt(s)");
  }
  // These must cover the types fold looks for in the home's journal, or those events never reach
  // it.
  auto main_query = event_store::EventQuery::of_types({"agent_row_reaped", "registry_row_removed", "registry_rows_lost"});
  main_query.since_ms = since_ms;
  std::string main_text = read_journal(home.events_jsonl(), main_query, warnings);
  // The store bounds the rows it holds; the journal's tail it has not taken in
  // yet comes unbounded, so the bound is applied here as well.
  if (since_ms) main_text = lines_since(main_text, *since_ms);
  // Read without the lower bound, because a teaming from before it can still hold at a later
  // removal.
  std::string parent_text;
  // The second test covers a root directory, whose parent path is itself.
  if (home.path().has_parent_path() && home.path().parent_path() != home.path())
    parent_text = read_journal(home.path().parent_path() / "events.jsonl",
                               event_store::EventQuery::of_types(
                                   {"agent_teamed", "agent_team_vacated", "agent_session_id_uncaptured"}),
                               warnings);
  return {fold(receipts, main_text, parent_text), std::move(warnings)};
}

}  // namespace jiv::removals

namespace jiv::gc_sweep {

// A one-part relative path such as "agents" has no parent and serves as the root itself;
// "/srv/agents" gives "/srv".
std::filesystem::path graph_path(const std::filesystem::path& agents_home) {
  const auto root = agents_home.has_parent_path() ? agents_home.parent_path() : agents_home;
  return state_layout::place(root, "graph.json");
}

}  // namespace jiv::gc_sweep
