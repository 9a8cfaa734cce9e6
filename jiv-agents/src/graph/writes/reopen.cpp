/*
 * Takes a done node back into open work and looks up nodes that sit only in the archive.
 * reopen_statuses walks the parent chain and reads the plans; its map is then an input of
 * reopen_node, so the change itself reads no plan. The change clears the node first, then
 * cascade_reopen_parents goes up through the ancestors the close cascade had closed. A node
 * missing from the map falls back to "idea". The outcome goes into the caller's report, which must
 * outlive the change.
 */
#include "graph/writes/reopen.h"

#include <set>

#include "backlog/ready/plan_rung.h"
#include "base/time_text/time_text.h"
#include "graph/store/archive_read.h"
#include "graph/writes/close.h"
#include "graph/writes/internal/row_text.h"
#include "graph/writes/workflows.h"

namespace jiv::backlog::workflows {

namespace fs = std::filesystem;

namespace {

using writes_internal::kBuiltinIdPrefix;
using writes_internal::kMaxChainLevels;
using writes_internal::row_of;
using writes_internal::text_at;

// The rung a plan's front matter gives, read natively: a plan still at "idea",
// without a rung, or unreadable returns its node to ideas; any further rung to ready.
std::string status_of_rung(std::string_view rung) {
  return rung == "idea" || rung == "none" || rung == "unreadable" ? "idea" : "ready";
}

}  // namespace

ReopenStatuses reopen_statuses(const Rows& rows, std::string_view id) {
  ReopenStatuses out;
  std::map<std::string, std::string> by_plan;
  std::set<std::string> visited;
  std::string at(id);
  // The insert fails on an id seen before, so a loop ends: n, p, g, top and back to n gives four
  // entries and stops.
  while (!at.empty() && visited.insert(at).second) {
    const Json* row = row_of(rows, at);
    if (!row) break;
    std::string status = "idea";
    if (const std::string* plan = text_at(*row, "plan_path")) {
      auto cached = by_plan.find(*plan);
      if (cached == by_plan.end())
        cached = by_plan.emplace(*plan, status_of_rung(backlog_ready::plan_rung(*row))).first;
      status = cached->second;
    }
    out[at] = status;
    const std::string* parent = text_at(*row, "parent");
    if (!parent) break;
    at = *parent;
  }
  return out;
}

// The start node is neither checked nor changed here; the walk begins at its parent, and the
// caller clears the node itself.
ReopenCascade cascade_reopen_parents(Rows& rows, std::string_view id, const ReopenStatuses& statuses) {
  ReopenCascade out;
  const Json* self = row_of(rows, id);
  if (!self) return out;
  const std::string* first = text_at(*self, "parent");
  if (!first) return out;
  std::string parent = *first;
  // The level limit bounds a long chain. A loop ends sooner, because an ancestor reopened earlier
  // no longer has a completion time when the walk meets it again.
  for (int level = 0; level < kMaxChainLevels; ++level) {
    Json* row = row_of(rows, parent);
    if (!row || !truthy_field(*row, "completed_at")) break;
    // The prefix with its colon is 12 characters long, so a note of just "auto-closed", 11
    // characters, counts as the ancestor's own close.
    const std::string* note = text_at(*row, "completion_note");
    // Only a close the cascade made is undone with the child.
    if (note && note->size() > 11 && note->rfind("auto-closed:", 0) == 0) {
      auto st = statuses.find(parent);
      clear_completion_fields(*row, "child " + std::string(id) + " reopened",
                              st == statuses.end() ? "idea" : st->second);
      out.reopened.push_back(parent);
      const std::string* next = text_at(*row, "parent");
      if (!next) break;
      parent = *next;
      continue;
    }
    out.warned.push_back(parent);
    Json warning = Json::object();
    // The warning names the nearest reopened node below: with n, p and g reopened under top it
    // says g, and with no ancestor reopened it says n.
    warning["child"] = out.reopened.empty() ? std::string(id) : out.reopened.back();
    warning["at"] = time_text::isoformat(time_text::now());
    (*row)["reopen_warning"] = std::move(warning);
    break;
  }
  return out;
}

std::optional<Json> archived_entry(const fs::path& graph_path, std::string_view reference) {
  const fs::path dir = graph_path.parent_path();
  if (dir.empty()) return std::nullopt;
  auto read = graph_store::read_archive_raw(dir / "graph-archive.json");
  // A missing archive, an unreadable one and one of another kind all look the same to the caller:
  // no entry.
  if (!read || read->kind != graph_store::ArchiveRead::Kind::Entries) return std::nullopt;
  if (const Json* exact = row_of(read->entries, reference)) return *exact;
  // Only a reference of 3 to 10 characters that starts with the built-in prefix may match by
  // prefix; any other has to be an exact id.
  if (reference.size() < 3 || reference.size() > 10 || reference.substr(0, kBuiltinIdPrefix.size()) != kBuiltinIdPrefix)
    return std::nullopt;
  const Json* hit = nullptr;
  for (const auto& e : read->entries)
    if (const std::string* eid = text_at(e, "id"); eid && eid->rfind(reference, 0) == 0) {
      // A second match makes the reference ambiguous, so neither entry is returned: ab-9999 fits
      // both ab-99990000 and ab-99991111.
      if (hit) return std::nullopt;
      hit = &e;
    }
  return hit ? std::optional<Json>(*hit) : std::nullopt;
}

std::string archived_since(const Json& row) {
  if (const std::string* c = text_at(row, "completed_at")) return *c;
  if (const std::string* u = text_at(row, "updated")) return *u;
  return "unknown";
}

backlog::ChangeFn reopen_node(std::string id, std::string reason, ReopenStatuses statuses, ReopenReport& report) {
  return [id = std::move(id), reason = std::move(reason), statuses = std::move(statuses),
          &report](Rows& rows) -> Result<bool, backlog::DbError> {
    report = ReopenReport{};
    Json* row = row_of(rows, id);
    if (!row) {
      report.not_found = true;
      return false;
    }
    // Checked again under the lock: a second reopen racing this one changes nothing.
    if (!truthy_field(*row, "completed_at")) {
      report.not_done = true;
      return false;
    }
    auto st = statuses.find(id);
    clear_completion_fields(*row, reason, st == statuses.end() ? "idea" : st->second);
    ReopenCascade cascade = cascade_reopen_parents(rows, id, statuses);
    report.cascade = std::move(cascade.reopened);
    report.warned = std::move(cascade.warned);
    // Set only on the path that reopened the node, so an empty `node_id` means nothing was
    // changed.
    report.node_id = id;
    return true;
  };
}

backlog::ChangeFn recompute_rows() {
  // No row is touched; the answer alone decides whether the store writes, and an empty graph
  // answers false.
  return [](Rows& rows) -> Result<bool, backlog::DbError> { return !rows.empty(); };
}

}  // namespace jiv::backlog::workflows
