/*
 * Repairs execution entries in the ledger: it fills in their sessions, records merged work that
 * has no entry yet, and completes the harness, provider, model and effort axes. harvest_sessions
 * and ledger_backstop_core are the two paths that write, and each loads, edits and saves the
 * document under the ledger lock. The backstop upserts first and fills axes afterwards, so a new
 * entry is completed in the same pass. fill_axes consults the registry row, then reap receipts,
 * then graph sessions, and a value already present is not replaced.
 */
#include "registry/ledger/ledger_axes.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "registry/ledger/ledger_store.h"
#include "registry/receipt/receipt.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"

namespace jiv::ledger_axes {

namespace fs = std::filesystem;
using json_text::Json;

// Trims, drops blanks and keeps the first of each duplicate: " a ", "a" and "" give just "a". The
// result is never empty, because a list with nothing usable becomes one holding the unresolved
// marker.
Json sessions_or_unresolved(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    const std::string id(text::trim(n, text::Blanks::Unicode));
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(id);
  }
  if (out.empty()) return Json::array({kUnresolvedSessions});
  Json arr = Json::array();
  for (auto& id : out) arr.push_back(std::move(id));
  return arr;
}

// Gives each execution entry that lacks a "sessions" member the ids its graph node recorded, and
// returns how many were harvested and how many had none. A dry run makes the same counts on the
// loaded copy and skips the write.
Result<std::pair<std::int64_t, std::int64_t>, std::string> harvest_sessions(
    const std::filesystem::path& ledger_path, const std::map<std::string, Json>& rows, bool dry_run) {
  using Counts = std::pair<std::int64_t, std::int64_t>;
  // A machine without a ledger has nothing to harvest: not even the lock file is made.
  struct stat st {};
  if (::stat(ledger_path.c_str(), &st) != 0) return Counts{0, 0};
  // Taken before the load, with the guard in scope until after the write, so that another holder
  // of the lock cannot change the ledger in between.
  auto lock = acquire_ledger_lock();
  if (!lock) return Err(lock.error());
  auto loaded = load_lenient(ledger_path);
  if (!loaded) return Err(loaded.error());
  if (!loaded->has_value()) return Counts{0, 0};
  Json& doc = **loaded;
  std::int64_t harvested = 0, unresolved = 0;
  for (auto& entry : doc["entries"]) {
    if (!entry.is_object()) continue;
    auto type = entry.find("type");
    if (type == entry.end() || !type->is_string() || *type != "execution") continue;
    // A present member, null included, is the entry's own answer.
    if (entry.contains("sessions")) continue;
    // Stays empty when the entry names no node, the node is not in rows, or its sessions hold no
    // string ids. All of these count as unresolved.
    std::vector<std::string> names;
    if (auto node_id = entry.find("graph_node_id"); node_id != entry.end() && node_id->is_string()) {
      auto node = rows.find(node_id->get<std::string>());
      if (node != rows.end() && node->second.is_object()) {
        auto sessions = node->second.find("sessions");
        if (sessions != node->second.end() && sessions->is_array()) {
          for (const auto& s : *sessions) {
            if (!s.is_object()) continue;
            auto id = s.find("session_id");
            if (id != s.end() && id->is_string()) names.push_back(id->get<std::string>());
          }
        }
      }
    }
    // Blank ids still count as harvested: the node did record sessions.
    (names.empty() ? unresolved : harvested) += 1;
    // Storing the marker too means that a later run finds the member present and skips the entry.
    entry["sessions"] = sessions_or_unresolved(names);
  }
  if (!dry_run && harvested + unresolved > 0) {
    if (auto wrote = write_ledger(ledger_path, doc); !wrote) return Err(wrote.error());
  }
  return Counts{harvested, unresolved};
}

Json fill_json(const FillCounters& c) {
  Json out = Json::object();
  out["scanned"] = c.scanned;
  out["changed"] = c.changed;
  out["harness"] = c.harness;
  out["provider"] = c.provider;
  out["model"] = c.model;
  out["effort"] = c.effort;
  out["unresolved"] = c.unresolved;
  return out;
}

namespace {

// The order matters only in that was_missing in fill_axes uses the same indexes; its size of 4
// must follow this list.
constexpr const char* kAxes[] = {"harness", "provider", "model", "effort"};

// Null counts as missing, but an empty string does not, so an axis holding "" is left as it is.
bool axis_missing(const Json& entry, std::string_view axis) {
  auto it = entry.find(axis);
  return it == entry.end() || it->is_null();
}

bool is_execution(const Json& entry) {
  if (!entry.is_object()) return false;
  auto type = entry.find("type");
  return type != entry.end() && type->is_string() && *type == "execution";
}

std::optional<std::string> string_of(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Steps 6 past each match, the length of "+00:00", to resume after the inserted text.
std::string replace_z(std::string_view text) {
  std::string out(text);
  for (std::size_t at = out.find('Z'); at != std::string::npos; at = out.find('Z', at + 6)) out.replace(at, 1, "+00:00");
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A stamp without a zone, "YYYY-MM-DDTHH:MM:SS" with an optional fraction, as
// the time it names on a clock read as UTC.
std::optional<time_text::Clock::time_point> parse_naive(std::string_view s) {
  // Nineteen characters are the stamp up to its seconds. A longer text needs a '.', at least one
  // digit and nothing else after it, so a bare trailing dot is refused, and so is a stamp with a
  // zone.
  if (s.size() < 19) return std::nullopt;
  if (s.size() > 19 && (s[19] != '.' || !all_digits(s.substr(20)))) return std::nullopt;
  if (s.size() > 19 && s[10] != 'T') return std::nullopt;
  return time_text::parse_rfc3339(std::string(s) + "+00:00");
}

// "YYYY-MM-DD" at midnight on a clock read as UTC.
std::optional<time_text::Clock::time_point> parse_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  return time_text::parse_rfc3339(std::string(s) + "T00:00:00+00:00");
}

std::chrono::nanoseconds since_epoch(time_text::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
}

// A session row's time on the local wall clock: zoned stamps are moved to it,
// stamps without a zone are taken as already on it.
std::optional<std::chrono::nanoseconds> session_time(const Json& session) {
  std::optional<std::string> chosen = string_of(session, "ended_at");
  if (!chosen) chosen = string_of(session, "started_at");
  if (!chosen) return std::nullopt;
  const std::string text = replace_z(*chosen);
  if (auto zoned = time_text::parse_rfc3339(text)) {
    const std::time_t secs = time_text::Clock::to_time_t(*zoned);
    std::tm local{};
    if (::localtime_r(&secs, &local) == nullptr) return since_epoch(*zoned);
    // Adds the offset in force at that moment. On a machine two hours ahead of UTC, 12:00Z becomes
    // 14:00 and so compares equal to a zoneless 14:00.
    return since_epoch(*zoned) + std::chrono::seconds(local.tm_gmtoff);
  }
  if (auto naive = parse_naive(text)) return since_epoch(*naive);
  if (auto date = parse_date(text)) return since_epoch(*date);
  return std::nullopt;
}

}  // namespace

// Changes the entry only when there is a value and the axis is missing. This is what lets
// fill_axes offer several sources in turn and have the first one win, with each axis counted once
// per entry.
void fill_axis(Json& entry, std::string_view axis, const std::optional<std::string>& value, FillCounters& counters) {
  if (!value || !axis_missing(entry, axis)) return;
  entry[std::string(axis)] = *value;
  if (axis == "harness") ++counters.harness;
  else if (axis == "provider") ++counters.provider;
  else if (axis == "model") ++counters.model;
  else if (axis == "effort") ++counters.effort;
}

// Looks in the "reap-receipts" directory beside the registry file. A missing directory, or a
// registry path without a parent, gives an empty index.
std::map<std::string, ReceiptAxes> index_receipts(const std::optional<fs::path>& registry_path) {
  std::map<std::string, ReceiptAxes> index;
  if (!registry_path || !registry_path->has_parent_path()) return index;
  std::error_code ec;
  fs::directory_iterator it(registry_path->parent_path() / "reap-receipts", ec);
  if (ec) return index;
  // Read in name order, so which of two receipts of one session wins does not
  // depend on the directory's order.
  std::vector<fs::path> files;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& p : files) {
    auto r = receipt::read_reap_receipt(p);
    if (!r) continue;
    ReceiptAxes axes;
    // An empty harness is stored as absent, so that it cannot fill an axis with a blank.
    if (!r->harness.empty()) axes.harness = r->harness;
    if (r->model_provenance) {
      axes.model = string_of(*r->model_provenance, "model");
      axes.provider = string_of(*r->model_provenance, "provider");
      axes.effort = string_of(*r->model_provenance, "effort");
    }
    // Replaces the whole record: if "a.json" and "b.json" name one session, b wins, and an axis
    // only a had is lost.
    index[r->harness_session_id] = std::move(axes);
  }
  return index;
}

// Flattens the sessions of all nodes into one list in document order, which later decides ties.
// Sessions without a usable id are skipped.
std::vector<GraphSession> graph_sessions(const std::vector<Json>& nodes) {
  std::vector<GraphSession> out;
  for (const auto& node : nodes) {
    if (!node.is_object()) continue;
    auto sessions = node.find("sessions");
    if (sessions == node.end() || !sessions->is_array()) continue;
    for (const auto& s : *sessions) {
      auto id = string_of(s, "session_id");
      if (!id || id->empty()) continue;
      GraphSession g;
      g.session_id = std::move(*id);
      g.phase = string_of(s, "phase").value_or("");
      g.harness = string_of(s, "harness");
      g.effort = string_of(s, "effort");
      if (auto om = s.find("observed_model"); om != s.end() && om->is_object()) {
        // A model is taken only when its kind is "observed"; any other kind leaves it absent, so
        // that fill_axes does not record it as the model that ran.
        if (string_of(*om, "kind") == std::optional<std::string>("observed")) g.observed_model = string_of(*om, "model");
      }
      g.time = session_time(s);
      out.push_back(std::move(g));
    }
  }
  return out;
}

// Picks the latest session of the given phase whose id is among ids. An absent time compares less
// than any present one, so an undated session wins only while no dated one matches.
std::optional<GraphSession> choose_graph_session(const std::vector<GraphSession>& sessions,
                                                 const std::vector<std::string>& ids, std::string_view phase) {
  const GraphSession* best = nullptr;
  for (const auto& s : sessions) {
    if (s.phase != phase || std::find(ids.begin(), ids.end(), s.session_id) == ids.end()) continue;
    // Later rows win ties, so only a strictly earlier time loses.
    if (best == nullptr || !(s.time < best->time)) best = &s;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// Collects ids without duplicates, the "sessions" list first, then "session_id", then "jiv_id".
// The order matters, because fill_axes stops at the first id that finds a row or a receipt.
std::vector<std::string> row_ids(const Json& entry) {
  std::vector<std::string> ids;
  auto add = [&](const std::string& id) {
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  if (auto sessions = entry.find("sessions"); sessions != entry.end() && sessions->is_array()) {
    // Entries starting with "unresolved:" are markers rather than ids, and looking them up would
    // be pointless.
    for (const auto& s : *sessions)
      if (s.is_string() && s.get_ref<const std::string&>().rfind("unresolved:", 0) != 0) add(s.get<std::string>());
  }
  if (auto id = string_of(entry, "session_id")) add(*id);
  if (auto id = string_of(entry, "jiv_id")) add(*id);
  return ids;
}

FillCounters fill_axes(Json& entries, const std::vector<Json>& nodes, const std::optional<fs::path>& registry_path) {
  FillCounters c;
  if (!entries.is_array()) return c;
  std::optional<state::Registry> registry;
  if (registry_path) {
    // A registry that cannot be read or decoded is no error: the fill goes on with receipts and
    // graph sessions alone.
    if (auto doc = registry_store::read(*registry_path)) {
      if (auto decoded = state::decode_registry_value(*registry_path, std::move(*doc)))
        registry = std::move(decoded->registry);
    }
  }
  const std::vector<GraphSession> sessions = graph_sessions(nodes);
  // Stays unset until an entry needs it, then is kept for the rest, so the receipt files are read
  // at most once per call and not at all when registry rows suffice.
  std::optional<std::map<std::string, ReceiptAxes>> receipts;
  for (auto& entry : entries) {
    if (!is_execution(entry)) continue;
    bool was_missing[4];
    bool any_missing = false;
    // Uses |= rather than a short-circuiting ||, so all four flags are set even after the first
    // missing axis.
    for (int i = 0; i < 4; ++i) any_missing |= (was_missing[i] = axis_missing(entry, kAxes[i]));
    if (!any_missing) continue;
    ++c.scanned;
    const std::vector<std::string> ids = row_ids(entry);
    // A session that shipped the work is preferred to one that executed it, even if the latter is
    // more recent.
    std::optional<GraphSession> chosen = choose_graph_session(sessions, ids, "ship");
    if (!chosen) chosen = choose_graph_session(sessions, ids, "execute");
    std::optional<std::string> key;
    const state::RegistryEntry* row = nullptr;
    // A chosen graph session settles the key, and the entry's other ids are then not tried, even
    // if the registry has no row for it. Mixing sessions could combine the harness of one with the
    // model of another.
    if (chosen) {
      key = chosen->session_id;
      if (registry) row = registry->find_name_or_full_session_id(*key);
    } else if (registry) {
      for (const auto& id : ids) {
        if ((row = registry->find_name_or_full_session_id(id)) != nullptr) {
          key = id;
          break;
        }
      }
    }
    if (row != nullptr) {
      fill_axis(entry, "harness", row->harness, c);
      fill_axis(entry, "provider", row->provider, c);
      // The model the row records goes before the one that was requested, and effort follows the
      // same rule.
      fill_axis(entry, "model", row->model ? row->model : row->requested_model, c);
      fill_axis(entry, "effort", row->effort ? row->effort : row->requested_effort, c);
    }
    auto still_missing = [&] {
      return std::any_of(std::begin(kAxes), std::end(kAxes), [&](const char* a) { return axis_missing(entry, a); });
    };
    if (still_missing()) {
      if (!receipts) receipts = index_receipts(registry_path);
      const ReceiptAxes* found = nullptr;
      // With a key, only that session's receipt is considered; the search through the other ids is
      // for entries that matched neither a graph session nor a registry row.
      if (key) {
        if (auto it = receipts->find(*key); it != receipts->end()) found = &it->second;
      } else {
        for (const auto& id : ids) {
          if (auto it = receipts->find(id); it != receipts->end()) {
            found = &it->second;
            break;
          }
        }
      }
      if (found != nullptr) {
        fill_axis(entry, "harness", found->harness, c);
        fill_axis(entry, "provider", found->provider, c);
        fill_axis(entry, "model", found->model, c);
        fill_axis(entry, "effort", found->effort, c);
      }
    }
    if (chosen) {
      // The graph records no provider.
      fill_axis(entry, "harness", chosen->harness, c);
      fill_axis(entry, "model", chosen->observed_model, c);
      fill_axis(entry, "effort", chosen->effort, c);
    }
    // An entry can count as both changed and unresolved, when some of its axes were filled and
    // others were not.
    if (still_missing()) ++c.unresolved;
    for (int i = 0; i < 4; ++i) {
      if (was_missing[i] && !axis_missing(entry, kAxes[i])) {
        // Counts the entry once however many axes were filled; the per-axis counters are kept by
        // fill_axis.
        ++c.changed;
        break;
      }
    }
  }
  return c;
}

// Rewrites a time as UTC in whole seconds: "2024-05-01T12:00:00+02:00" becomes
// "2024-05-01T10:00:00+00:00", and "2024-05-01" becomes midnight of that day. Stamps without a
// zone are read as UTC, unlike in session_time. Blank or unrecognised text is returned unchanged.
std::string normalize_merged_at(std::string_view text) {
  if (text::trim(text, text::Blanks::Unicode).empty()) return std::string(text);
  const std::string replaced = replace_z(text);
  std::optional<time_text::Clock::time_point> t = time_text::parse_rfc3339(replaced);
  if (!t) t = parse_naive(replaced);
  if (!t) t = parse_date(replaced);
  if (!t) return std::string(text);
  const std::time_t secs = time_text::Clock::to_time_t(*t);
  std::tm utc{};
  if (::gmtime_r(&secs, &utc) == nullptr) return std::string(text);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

namespace {

// Work that ended without shipping keeps its entry as it is: a PR is never
// stamped onto it.
constexpr const char* kUnshippedEndings[] = {"Budget", "NoWork", "Aborted", "NoProgress", "Interrupted"};

std::optional<std::int64_t> pr_of(const Json& entry) { return json_text::i64_member(entry, "pr_number"); }

}  // namespace

// Makes sure the node has an entry for this PR and says what it took: nothing, stamping an entry
// that had no number, or appending created. The caller uses the returned word to decide whether to
// write.
std::string upsert(Json& doc, const std::string& node_id, std::int64_t pr_number,
                   const std::optional<std::string>& pr_url, Json created) {
  Json& entries = doc["entries"];
  std::vector<Json*> matches;
  // These pointers go stale if entries grows, so the only push_back comes after their last use.
  for (auto& e : entries)
    if (is_execution(e) && string_of(e, "graph_node_id") == std::optional<std::string>(node_id)) matches.push_back(&e);
  // Checks every match before any is stamped. If one entry has no number and a later one already
  // has PR 7, a request for 7 must leave both alone.
  for (const Json* m : matches)
    if (pr_of(*m) == pr_number) return "already-present";
  // An entry that carries another PR number is passed over, so a second PR for the same node gets
  // an entry of its own.
  for (Json* m : matches) {
    if (pr_of(*m)) continue;
    const auto reason = string_of(*m, "termination_reason");
    if (reason && std::find(std::begin(kUnshippedEndings), std::end(kUnshippedEndings), *reason) !=
                      std::end(kUnshippedEndings))
      continue;
    (*m)["pr_number"] = pr_number;
    if (pr_url) (*m)["pr_url"] = *pr_url;
    return "stamped";
  }
  entries.push_back(std::move(created));
  return "created";
}

// Runs one backstop request: an optional upsert for a node, then an axis fill over the whole
// ledger. Without "node_id" only the fill runs and "outcome" is null in the report. The report has
// the same form in a dry run, where the edits stay in memory.
Result<Json, std::string> ledger_backstop_core(const std::vector<Json>& nodes, const Json& request) {
  // An empty string member is no member at all.
  auto member = [&](std::string_view key) -> std::optional<std::string> {
    auto v = string_of(request, key);
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  const auto ledger = member("ledger_path");
  if (!ledger) return Err(std::string("ledger_path is required (the caller passes paths.ledger_json())"));
  std::optional<fs::path> registry_path;
  if (auto r = member("registry_path")) registry_path = fs::path(*r);
  bool dry_run = false;
  if (request.is_object()) {
    if (auto d = request.find("dry_run"); d != request.end() && d->is_boolean()) dry_run = d->get<bool>();
  }
  const auto node_id = member("node_id");
  const std::optional<std::int64_t> pr_number =
      request.is_object() ? json_text::i64_member(request, "pr_number") : std::nullopt;
  // Past this check the fallback of 0 below can be reached only without a node, and then it is not
  // used.
  if (node_id && !pr_number) return Err(std::string("pr_number is required when node_id is present"));
  const std::int64_t pr = pr_number.value_or(0);
  const fs::path ledger_path(*ledger);
  if (ledger_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(ledger_path.parent_path(), ec);
    if (ec) return Err(fmt::format("cannot create {}: {}", ledger_path.parent_path().string(), ec.message()));
  }
  auto lock = acquire_ledger_lock();
  if (!lock) return Err(lock.error());
  auto loaded = load_strict(ledger_path);
  if (!loaded) return Err(loaded.error());
  Json& doc = *loaded;
  Json outcome = nullptr;
  if (node_id) {
    const auto opt = [&](std::string_view key) { return member(key) ? Json(*member(key)) : Json(nullptr); };
    std::vector<std::string> names;
    if (auto ns = request.find("node_sessions"); ns != request.end() && ns->is_array()) {
      // Values that are not strings are kept as their compact JSON text, so they still appear in
      // the entry's list.
      for (const auto& n : *ns) names.push_back(n.is_string() ? n.get<std::string>() : json_text::compact_dumps(n));
    }
    Json created = Json::object();
    created["type"] = "execution";
    created["status"] = "done";
    created["graph_node_id"] = *node_id;
    created["pr_number"] = pr;
    created["pr_url"] = opt("pr_url");
    created["project"] = opt("project");
    created["plan_path"] = opt("plan_path");
    created["completed"] = member("merged_at") ? Json(normalize_merged_at(*member("merged_at"))) : Json(nullptr);
    created["backstop"] = true;
    // Not among the unshipped endings, so this reason would not keep upsert from stamping such an
    // entry.
    created["termination_reason"] = "reconcile-backstop";
    created["session_id"] = nullptr;
    created["sessions"] = sessions_or_unresolved(names);
    outcome = upsert(doc, *node_id, pr, member("pr_url"), std::move(created));
  }
  // Runs after the upsert so that an entry just created takes part, with the ids from
  // "node_sessions" as its lookup keys.
  const FillCounters fill = fill_axes(doc["entries"], nodes, registry_path);
  // An outcome of "already-present" or null changed nothing, so the file is then rewritten only if
  // the fill completed some axis.
  const bool recorded = outcome == "stamped" || outcome == "created";
  if (!dry_run && (recorded || fill.changed > 0)) {
    if (auto wrote = write_ledger(ledger_path, doc); !wrote) return Err(wrote.error());
  }
  Json report = Json::object();
  report["outcome"] = std::move(outcome);
  report["fill"] = fill_json(fill);
  return report;
}

}  // namespace jiv::ledger_axes
