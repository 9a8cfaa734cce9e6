/*
 * Picks an epic for a task or feature that has no parent, and words the outcome as printable
 * lines. `resolve` first sets aside nodes that need no link, then ranks epics by relatedness and
 * takes the top one only when `clear_best` accepts it. Otherwise `team_or_orphan` tries the epic
 * named by the team scope before falling back to suggestions or an orphan result. The rows are
 * only read here: the chosen target comes back in a `Resolution`, which `receipt_lines` turns into
 * text. The orphan checks are a separate path that walks parent links upward through a caller's
 * lookup.
 */
#include "backlog/autolink/autolink.h"

#include <set>

#include <fmt/format.h>

#include "base/text/text.h"
#include "graph/nodes/node_ref.h"
#include "graph/writes/edge_guards.h"
#include "graph/writes/workflows.h"
#include "home/paths/paths.h"
#include "registry/identity/session_ambient.h"
#include "registry/row/registry_doc.h"
#include "registry/self/self_identity.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"

namespace jiv::backlog::autolink {

using json_text::Json;

namespace {

// A clear epic scores at least this and leads the next one by at least the margin.
constexpr double kLinkScore = 0.55;
constexpr double kLinkLead = 0.2;
// Must stay at two or more, since `clear_best` needs the runner-up to measure the lead; it also
// caps how many suggestions a receipt lists.
constexpr std::size_t kCandidates = 3;

// The pointer refers into `row`, so it is good only while that row is alive and unchanged. Null
// covers a non-object row, a missing key and a non-string value alike.
const std::string* str(const Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool is_type(const Json& row, std::string_view type) {
  const std::string* t = str(row, "type");
  return t && *t == type;
}

bool leaf(const Json& row) { return is_type(row, "task") || is_type(row, "feature"); }

// Only a boolean true counts; a string or number under this key leaves the node unmarked. Callers
// test `leaf` first, which already turns away rows that are not objects.
bool orphan_ok(const Json& row) {
  auto it = row.find("orphan_ok");
  return it != row.end() && it->is_boolean() && it->get<bool>();
}

bool live_epic(const Json& row) { return row.is_object() && is_type(row, "epic") && !is_retired(row); }

// Folds absent and blank values into one empty result, so callers need a single test.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(text::trim(*v, text::Blanks::Unicode));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

// A row with a missing or unrecognised status counts as live, because the match is exact.
bool is_retired(const Json& row) {
  const std::string* s = str(row, "status");
  return s && (*s == "done" || *s == "deferred" || *s == "superseded");
}

Resolution resolve(const Json& node, const std::vector<Json>& rows, const std::optional<std::string>& team_scope) {
  Resolution r;
  r.kind = "exempt";
  if (!leaf(node) || orphan_ok(node)) return r;
  // An empty parent string is treated as no parent, so such a node can still be linked.
  if (const std::string* parent = str(node, "parent"); parent && !parent->empty()) {
    r.reason = "parent already set";
    return r;
  }
  auto candidates = relatedness::epic_candidates(node, rows, kCandidates);
  if (!candidates.empty()) {
    if (clear_best(candidates)) {
      r.kind = "linked";
      r.target = candidates[0].id;
      r.reason = candidates[0].reason;
      r.score = candidates[0].score;
      // The move comes last because it empties the vector that the id, reason and score above are
      // read from.
      r.candidates = std::move(candidates);
      return r;
    }
    return team_or_orphan(node, rows, team_scope, candidates);
  }
  // Nothing related was found, but one live epic is enough to try the team scope. With none at all
  // the node stays exempt and so gets no receipt.
  for (const Json& row : rows)
    if (live_epic(row)) return team_or_orphan(node, rows, team_scope, {});
  r.reason = "no epics in graph";
  return r;
}

bool clear_best(const std::vector<relatedness::Candidate>& candidates) {
  if (candidates.empty()) return false;
  const double best = candidates[0].score;
  // A lone candidate is measured against zero, so 0.55 by itself links, while 0.70 followed by
  // 0.55 leads by only 0.15 and does not.
  const double second = candidates.size() > 1 ? candidates[1].score : 0.0;
  // Compared as computed: 0.60 over 0.40 leads by just under 0.2 and is not clear.
  return best >= kLinkScore && best - second >= kLinkLead;
}

Resolution team_or_orphan(const Json& node, const std::vector<Json>& rows, const std::optional<std::string>& team_scope,
                          const std::vector<relatedness::Candidate>& candidates) {
  // A scope passed in wins even when it is empty: the session lookup is then skipped and no team
  // epic is tried.
  const std::optional<std::string> scope = team_scope ? team_scope : current_team_scope();
  if (scope && !scope->empty())
    if (auto epic = team_epic_from_scope(*scope, rows))
      if (auto at = node_ref::find_node_index(rows, *epic)) {
        const Json& epic_row = rows[*at];
        const std::string* node_id = str(node, "id");
        const std::string* epic_id = str(epic_row, "id");
        // If either guard objects, the team link is dropped without an error and control falls
        // through to the suggest or orphan result.
        if (!node_ref::would_exceed_epic_depth(rows, node, epic_row) &&
            !workflows::would_create_cycle(rows, node_id ? *node_id : "", epic_id ? *epic_id : "")) {
          Resolution r;
          r.kind = "team";
          r.target = epic_id ? *epic_id : *epic;
          r.reason = "filing session team scope";
          return r;
        }
      }
  Resolution r;
  if (!candidates.empty()) {
    r.kind = "suggest";
    r.candidates = candidates;
  } else {
    r.kind = "orphan";
  }
  return r;
}

// Blank pieces are dropped before counting, so " E1 , " names the single id E1, while "E1,E2" is
// ambiguous and yields none.
std::optional<std::string> team_epic_from_scope(std::string_view scope, const std::vector<Json>& rows) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at <= scope.size()) {
    const std::size_t comma = scope.find(',', at);
    std::string_view piece = text::trim(scope.substr(at, comma == std::string_view::npos ? std::string_view::npos
                                                                                          : comma - at),
                                        text::Blanks::Unicode);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  if (pieces.size() != 1) return std::nullopt;
  // The first row with the id settles it: if that row is retired or not an epic the answer is
  // none, even if a later row repeats the id.
  for (const Json& row : rows)
    if (const std::string* id = str(row, "id"); id && *id == pieces[0])
      return live_epic(row) ? std::optional<std::string>(pieces[0]) : std::nullopt;
  return std::nullopt;
}

// Each step that fails, from identity to registry read, decode and row lookup, ends in an empty
// result, which `team_or_orphan` treats as having no team.
std::optional<std::string> current_team_scope() {
  const paths::AgentsHome home = paths::AgentsHome::from_env();
  auto self = spawn_context::resolve_self_identity(spawn_context::process_env_lookup(), home);
  const auto harness = trimmed(self.harness);
  const auto session = trimmed(self.session_id);
  if (!harness || !session) return std::nullopt;
  const auto path = home.registry_json();
  auto doc = registry_store::read(path);
  if (!doc) return std::nullopt;
  auto decoded = state::decode_registry_value(path, std::move(*doc));
  if (!decoded) return std::nullopt;
  const state::RegistryEntry* row = decoded->registry.find_by_session(*harness, *session);
  if (!row) return std::nullopt;
  // `row` points into `decoded`, which dies on return, so the result has to hold its own copy of
  // the scope.
  return row->role_scope;
}

// The walk starts at the parent, so the row's own type is never considered, and a retired epic
// still counts as an ancestor. A missing parent row ends it with false.
bool has_epic_ancestor(const Json& row, const RowLookup& find) {
  const std::string* parent = str(row, "parent");
  if (!parent) return false;
  std::set<std::string> seen;
  std::string at = *parent;
  for (;;) {
    // Stops endless walks: with A under B and B under A, starting from A visits B, then A, then
    // meets B again and gives up.
    if (!seen.insert(at).second) return false;
    const Json* found = find(at);
    if (!found) return false;
    if (is_type(*found, "epic")) return true;
    const std::string* next = str(*found, "parent");
    if (!next) return false;
    at = *next;
  }
}

bool has_epic_ancestor(const Json& row, const std::map<std::string, Json>& by_id) {
  return has_epic_ancestor(row, [&by_id](std::string_view id) -> const Json* {
    auto it = by_id.find(std::string(id));
    return it == by_id.end() ? nullptr : &it->second;
  });
}

// The cheap tests on the row itself run first, so the walk up the parents happens only for live,
// unmarked leaves.
bool is_orphan(const Json& row, const RowLookup& find) {
  return leaf(row) && !orphan_ok(row) && !is_retired(row) && !has_epic_ancestor(row, find);
}

bool is_orphan(const Json& row, const std::map<std::string, Json>& by_id) {
  return leaf(row) && !orphan_ok(row) && !is_retired(row) && !has_epic_ancestor(row, by_id);
}

std::string title(const std::vector<Json>& rows, std::string_view id) {
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    auto rid = row.find("id");
    if (rid == row.end() || !rid->is_string() || rid->get_ref<const std::string&>() != id) continue;
    auto t = row.find("title");
    if (t != row.end() && t->is_string() && !t->get_ref<const std::string&>().empty()) return t->get<std::string>();
    // Later rows with the same id are not consulted, so an untitled first match shows the id.
    break;
  }
  return std::string(id);
}

// An exempt resolution matches no branch and gives an empty list, so callers must accept having
// nothing to print.
std::vector<std::string> receipt_lines(const Resolution& r, std::string_view id, const std::vector<Json>& rows) {
  const std::string target = r.target.value_or("");
  if (r.kind == "team")
    return {fmt::format("rollup: team-linked {0} -> {1} \"{2}\" (filing session team scope); undo: jiv backlog "
                        "update {0} --parent null",
                        id, target, title(rows, target))};
  if (r.kind == "linked")
    return {fmt::format("rollup: auto-linked {0} -> {1} \"{2}\" (score {3:.2f}); undo: jiv backlog update {0} "
                        "--parent null",
                        id, target, title(rows, target), r.score)};
  if (r.kind == "orphan")
    return {fmt::format(
        "rollup: no mission edge (orphan); mark deliberate with: jiv backlog update {} --orphan-ok \"<reason>\"", id)};
  if (r.kind == "suggest") {
    std::vector<std::string> out{fmt::format("rollup: no clear mission edge for {}; candidates:", id)};
    // Scores are rounded for display only: a candidate at 0.546 prints as 0.55 yet was below the
    // linking threshold.
    for (const auto& c : r.candidates)
      out.push_back(fmt::format("  {:.2f}  {}  \"{}\"  -> jiv backlog update {} --parent {}", c.score, c.id,
                                title(rows, c.id), id, c.id));
    return out;
  }
  return {};
}

}  // namespace jiv::backlog::autolink
