// `apply`: the sound part of a stored proposal written into the backlog in one
// commit under the graph lock, guarded by the store's version, then journaled.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/advance_base/result.h"
#include "backlog/triage_cli/internal/common.h"
#include "backlog/triage_cli/internal/process_state.h"
#include "backlog/triage_cli/triage_cli.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/model/settings.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "journal/events/events.h"

namespace jiv::backlog::triage_cli {

namespace fs = std::filesystem;


using namespace detail;

namespace {




// Counts what the proposal asked for, sound or not, so the journal can set it beside what was
// applied. Two dependencies and one deferral give 3; a proposal that is no object gives 0, and a
// list that is missing or no array adds nothing.
std::size_t proposed_count(const Json& proposal) {
  std::size_t n = 0;
  if (!proposal.is_object()) return 0;
  for (const char* key : {"dependencies", "priority_changes", "duplicates", "defer"})
    if (auto it = proposal.find(key); it != proposal.end() && it->is_array()) n += it->size();
  return n;
}

// The deferral reasons the maintenance drain writes mark the deferral as an expiry.
bool expiry_reason(const std::string& reason) {
  return reason == "stale-quarantine (guard)" || reason == "stale >30d, drained by maintain";
}

// Commits tried in all, not retries after the first: `retries` runs from 0 to 4, and the fifth
// conflict is reported as an error.
constexpr int kAttempts = 5;

// What one pass of the loop in `run_apply` gathers. It becomes the final result only after its
// commit succeeds, so a pass that loses to another writer leaves no counts or moves behind.
struct Attempt {
  Json applied;
  std::vector<Json> moves;
  std::vector<std::string> errors;
};

}  // namespace

// Narrows an already validated proposal to the picked entries, so a pick can remove entries but
// not bring back one that validation dropped. All four lists are set in the result, empty if need
// be.
Json filter_pick(const Json& cleaned, const std::set<std::string>& pick) {
  Json out = Json::object();
  auto kept = [&](const char* list, auto&& key_picked) {
    Json keep = Json::array();
    if (auto it = cleaned.find(list); it != cleaned.end() && it->is_array())
      for (const Json& e : *it)
        if (key_picked(e)) keep.push_back(e);
    out[list] = std::move(keep);
  };
  kept("dependencies", [&](const Json& e) {
    // An edge is picked as a whole: `ab-1->ab-2` selects the edge from ab-1 to ab-2, while naming
    // either id alone does not.
    return pick.count(text_or_empty(e, "from") + "->" + text_or_empty(e, "to")) > 0;
  });
  kept("priority_changes", [&](const Json& e) {
    const std::string* id = text_at(e, "id");
    return id && pick.count(*id);
  });
  // A pick list is split at commas, so a group is named by listing each of its ids.
  kept("duplicates", [&](const Json& e) {
    auto ids = e.find("ids");
    // An empty group is refused here because the loop below would find no unpicked id in it and
    // keep it.
    if (ids == e.end() || !ids->is_array() || ids->empty()) return false;
    for (const Json& x : *ids)
      if (!pick.count(value_brief(x))) return false;
    return true;
  });
  kept("defer", [&](const Json& e) {
    const std::string* id = text_at(e, "id");
    return id && pick.count(*id);
  });
  return out;
}

// Best effort, called once the commit has succeeded: without a journal path it does nothing.
// `applied` holds the counts per list, while `priority_moves` keeps the old and new value of each
// priority that was written.
void emit_triage_applied(const Json& applied, const std::vector<Json>& priority_moves, std::size_t proposed,
                         std::size_t dropped) {
  auto path = advance::advance_events_path(std::nullopt);
  if (!path) return;
  // The error code overload reports a failed directory creation here instead of throwing, so the
  // apply still goes on to its report.
  std::error_code ec;
  if (path->has_parent_path()) fs::create_directories(path->parent_path(), ec);
  Json data = Json::object();
  data["applied"] = applied;
  data["priority_moves"] = priority_moves;
  data["proposed"] = proposed;
  data["dropped"] = dropped;
  // A journal that cannot be written changes nothing of the apply's outcome.
  (void)events::EventEmitter(*path, "backlog").emit_fields("triage_applied", std::move(data));
}

// Returns 2 when nothing was committed, 3 when the commit went through but validation raised
// errors, and 0 when it went through without any.
int run_apply(const Args& words) {
  std::optional<std::string> path, pick_list;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--pick") {
      if (i + 1 >= words.size()) {
        pick_list.reset();
        break;
      }
      pick_list = words[++i];
    } else if (!w.empty() && w[0] == '-') {
      continue;
    } else {
      path = w;
    }
  }
  if (!path) {
    err_line("Error: apply needs the path to proposal.json");
    return 2;
  }
  auto proposal = read_proposal(*path);
  if (!proposal) {
    err_line(proposal.error());
    return 2;
  }
  // No value means no filter, while an empty set picks nothing: `--pick ","` still commits, but
  // with all four lists empty.
  std::optional<std::set<std::string>> pick;
  if (pick_list) {
    pick.emplace();
    std::string_view rest = *pick_list;
    // Empty pieces are skipped, so `a, ,b` gives a and b. The piece after the last comma is
    // handled before the loop ends.
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view word = text::trim(rest.substr(0, comma), text::Blanks::Unicode);
      if (!word.empty()) pick->insert(std::string(word));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  const fs::path graph = settings::graph_path();
  Attempt done;
  for (int retries = 0;; ++retries) {
    // The version must be read before the rows. A write landing between the two reads then makes
    // this version stale and the commit conflicts; in the other order, old rows would carry the
    // new version and overwrite that write.
    auto version = backlog::version(graph);
    if (!version) {
      err_line("Error: graph version unreadable: " + version.error().message());
      return 2;
    }
    auto conn = backlog::read_connection(graph);
    if (!conn) {
      err_line("Error: graph unreadable: " + conn.error().message());
      return 2;
    }
    auto exported = backlog::export_rows(*conn);
    if (!exported) {
      err_line("Error: graph unreadable: " + exported.error().message());
      return 2;
    }
    graph_store::Rows rows = std::move(*exported);
    graph_store::apply_defaults(rows, false);
    // Every attempt validates afresh against the very rows it commits.
    Validation v = validate_proposal(*proposal, rows);
    // The errors come from the whole proposal, before the pick, so an unsound entry that was not
    // picked still leads to exit code 3.
    Json cleaned = pick ? filter_pick(v.cleaned, *pick) : v.cleaned;
    Attempt a;
    a.errors = std::move(v.errors);
    int64_t deps = 0, prios = 0, deferred = 0;
    // The index points into `rows`, so edits through it change the rows to be committed. Rows must
    // not be added or removed while these pointers are in use.
    std::unordered_map<std::string, Json*> index;
    for (Json& r : rows)
      if (const std::string* id = text_at(r, "id")) index[*id] = &r;
    auto row_of = [&](const Json& e, const char* key) -> Json* {
      const std::string* id = text_at(e, key);
      if (!id) return nullptr;
      auto it = index.find(*id);
      return it == index.end() ? nullptr : it->second;
    };
    for (const Json& d : cleaned["dependencies"]) {
      const std::string* from = text_at(d, "from");
      Json* row = row_of(d, "to");
      if (!from || !row) continue;
      Json list = Json::array();
      if (auto b = row->find("blocked_by"); b != row->end() && b->is_array()) list = *b;
      bool held = false;
      for (const Json& x : list) held = held || (x.is_string() && x.get_ref<const std::string&>() == *from);
      // An edge already present is neither added nor counted, so applying the same edge again
      // reports 0 dependencies.
      if (held) continue;
      list.push_back(*from);
      (*row)["blocked_by"] = std::move(list);
      ++deps;
    }
    for (const Json& p : cleaned["priority_changes"]) {
      Json* row = row_of(p, "id");
      auto to = p.find("to");
      if (!row || to == p.end()) continue;
      // The move is recorded before the row is overwritten, as `from` needs the old priority; a
      // row without one gives null.
      Json move = Json::object();
      move["id"] = *text_at(p, "id");
      auto was = row->find("priority");
      move["from"] = was == row->end() ? Json(nullptr) : *was;
      move["to"] = *to;
      a.moves.push_back(std::move(move));
      (*row)["priority"] = *to;
      ++prios;
    }
    for (const Json& d : cleaned["defer"]) {
      Json* row = row_of(d, "id");
      const std::string* reason = text_at(d, "reason");
      if (!row || !reason) continue;
      (*row)["status"] = "deferred";
      (*row)["completed_at"] = nullptr;
      (*row)["deferred_at"] = time_text::now_rfc3339_like();
      (*row)["deferred_reason"] = *reason;
      // A deferral for another reason must clear the kind, or a row that expired earlier would
      // keep that mark.
      if (expiry_reason(*reason)) (*row)["deferred_kind"] = "expired";
      else row->erase("deferred_kind");
      ++deferred;
    }
    a.applied = Json::object();
    a.applied["dependencies"] = deps;
    a.applied["priority_changes"] = prios;
    // Duplicate groups are only counted; no row is changed for them.
    a.applied["duplicates_flagged"] = cleaned["duplicates"].size();
    a.applied["deferred"] = deferred;
    graph_store::MutateRequest req;
    req.rows = std::move(rows);
    req.expected_version = *version;
    if (const auto& rival = apply_before_commit()) rival();
    auto committed = graph_store::locked_mutate_with_hook(graph, std::move(req), std::chrono::seconds(30), nullptr);
    if (committed) {
      done = std::move(a);
      break;
    }
    // Only a version conflict is worth another pass, since fresh rows can resolve it. Any other
    // failure ends the command at once.
    if (committed.error().kind == graph_store::StoreError::Kind::VersionConflict && retries < kAttempts - 1) continue;
    err_line("Error: apply could not commit: " + committed.error().message());
    return 2;
  }
  emit_triage_applied(done.applied, done.moves, proposed_count(*proposal), done.errors.size());
  for (const auto& e : done.errors) err_line(e);
  Json report = Json::object();
  report["applied"] = done.applied;
  report["dropped_due_to_validation"] = done.errors.size();
  echo_json(report);
  return done.errors.empty() ? 0 : 3;
}

}  // namespace jiv::backlog::triage_cli
