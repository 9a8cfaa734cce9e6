/*
 * Applies one parsed update command to a single node row in the in-memory set of rows.
 * apply_mutators runs the steps in a fixed order, and the steps edit the row in place or hand back
 * a Refusal, which stops the run and carries a message and a code. Edits made before a refusal
 * stay in the rows, since nothing here rolls them back, and the claim store calls in step_lock act
 * outside the rows altogether. Order matters: later steps see what earlier ones wrote, while
 * checks that need the old values read a copy taken at the start. Messages that don't stop the run
 * are gathered as notes in the outcome.
 */
#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "backlog/update_cli/update_cli.h"
#include "backlog/update_cli/row_text.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/holder_identity.h"
#include "claims/store/lease.h"
#include "graph/keeper/graph_keeper_links.h"
#include "graph/nodes/fields.h"
#include "graph/nodes/node_ref.h"
#include "graph/store/graph_store.h"
#include "graph/writes/edge_guards.h"
#include "registry/identity/session_ambient.h"

namespace jiv::backlog::update_cli {

namespace {

using namespace detail;  // NOLINT

// 7,200,000 ms is two hours; step_lock asks for this lifetime when it acquires a claim.
constexpr std::int64_t kClaimTtlMs = 7'200'000;

// True only when the option was given and its text counts as null. An absent option gives false,
// so callers can tell "clear this field" from "leave it alone".
bool loose_null(const std::optional<std::string>& v) { return v && !null_if(*v); }




// A missing key or a value that isn't an array reads as an empty list. Entries that aren't strings
// are skipped, so a step that writes the list back drops them from the row.
std::vector<std::string> string_entries(const Json& row, const char* key) {
  std::vector<std::string> out;
  auto it = row.find(key);
  if (it == row.end() || !it->is_array()) return out;
  for (const Json& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

Json array_of(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Turns a resolver's plain error text into a Refusal with code 1, so the call can sit inside
// JIV_TRY. The out parameter is written only on success.
Result<void, Refusal> resolved(Result<std::string, std::string> r, std::string& out) {
  if (!r) return Err(refused(r.error(), 1));
  out = std::move(*r);
  return {};
}

// Resolves every reference before calling set_related, so one bad reference refuses the update
// with no link changed. A lone "null" passes an empty list; "null" among other pieces is resolved
// like any other reference.
Result<void, Refusal> step_related(Rows& rows, const std::string& id, const UpdateArgs& a) {
  if (a.related.empty()) return {};
  const std::vector<std::string> pieces = parse_list(a.related);
  std::vector<std::string> wanted;
  if (!(pieces.size() == 1 && pieces[0] == "null"))
    for (const std::string& p : pieces) {
      std::string canonical;
      JIV_TRY(resolved(node_ref::resolve_asserted_id(p, rows, "--related", id), canonical));
      wanted.push_back(std::move(canonical));
    }
  auto set = graph_keeper::set_related(rows, id, wanted);
  if (!set) return Err(refused(set.error().message(), 1));
  return {};
}

// A full list replaces the stored one and returns at once, so the add and remove options have no
// effect beside it. Otherwise the stored list is edited: [A, B] with C added and A removed becomes
// [B, C].
Result<void, Refusal> step_blockers(Json& row, const Rows& rows, const std::string& id, const UpdateArgs& a) {
  if (a.blocked_by) {
    std::vector<std::string> list;
    // Drops repeats and keeps the first-seen order. The test has to come before the move, which
    // empties b.
    for (std::string& b : parse_list(*a.blocked_by))
      if (!contains(list, b)) list.push_back(std::move(b));
    if (auto bad = node_ref::validate_blockers(list, rows, id)) return Err(refused(*bad, 2));
    row["blocked_by"] = array_of(list);
    return {};
  }
  if (a.add_blockers.empty() && a.remove_blockers.empty()) return {};
  const std::vector<std::string> added = parse_list(a.add_blockers), removed = parse_list(a.remove_blockers);
  // Only the added ids are validated. Removed ids are just matched as text, so a blocker whose
  // node no longer exists can still be taken off.
  if (auto bad = node_ref::validate_blockers(added, rows, id)) return Err(refused(*bad, 2));
  std::vector<std::string> list = string_entries(row, "blocked_by");
  for (const auto& b : added)
    if (!contains(list, b)) list.push_back(b);
  // Removal runs after adding, so an id named in both options ends up absent.
  std::erase_if(list, [&](const std::string& b) { return contains(removed, b); });
  row["blocked_by"] = array_of(list);
  return {};
}

// Setting a holder goes through the claim store and leaves the row untouched here. Clearing
// releases any recorded claim first and then nulls the row's lock fields, so a failed release
// leaves those fields as they were.
Result<void, Refusal> step_lock(Json& row, const std::string& id, const UpdateArgs& a) {
  if (!a.locked_by) return {};
  const std::string key = "node:" + id;
  const std::optional<std::string> wanted = null_if(*a.locked_by);
  if (!wanted) {
    auto [state, record] = claims::status(key, std::nullopt);
    if (record) {
      // Without a session id this is the empty string, which matches no named holder, so a live or
      // suspect claim is then refused. A claim in any other state is released whoever holds it.
      const std::string me = claims::resolve_identity().session_id.value_or("");
      const bool alive = state == claims::ClaimState::Live || state == claims::ClaimState::Suspect;
      if (alive && record->holder != me)
        return Err(refused(fmt::format("error: {} is held by live claim holder '{}'. Release it first: jiv agents "
                                       "claim release node:{} --holder {}",
                                       id, record->holder, id, record->holder),
                           3));
      auto released = claims::release(key, record->holder, std::nullopt, std::nullopt);
      if (!released) return Err(refused("error: claim release failed: " + released.error(), 2));
    }
    for (const char* k : {"locked_by", "locked_at", "locked_by_harness", "locked_by_harness_session"}) row[k] = nullptr;
    return {};
  }
  claims::AcquireOpts opts;
  opts.ttl_ms = kClaimTtlMs;
  opts.reason = "locked-by stamp";
  const auto session = spawn_context::session_identity_ambient(static_cast<std::uint32_t>(::getpid()));
  // The pid put on the claim is the one found for the session, looked up from this process. When
  // none is found the flag says so, and this process's own pid is not used in its place.
  if (session.found && session.pid) opts.pid = static_cast<std::int32_t>(*session.pid);
  else opts.pid_unavailable = true;
  auto outcome = claims::acquire_with_session_witness(key, *wanted, opts, nullptr);
  if (auto* other = std::get_if<claims::HeldByOther>(&outcome.value))
    return Err(refused(fmt::format("error: {} is held by '{}'. To hold it: jiv agents claim acquire node:{} --holder "
                                   "{} (after the other holder releases), or clear that claim.",
                                   id, other->holder, id, *wanted),
                       3));
  if (auto* e = std::get_if<claims::AcquireOutcome::Error>(&outcome.value)) return Err(refused(e->message, 2));
  return {};
}

// Binds a plan to the node, refusing with code 2 when another node already holds it. With force
// the binding goes ahead and the conflict is reported as a note.
Result<void, Refusal> step_plan(Json& row, const Rows& rows, const std::string& id, const UpdateArgs& a,
                                const PassThrough& in, std::vector<std::string>& notes) {
  if (!a.plan_path) return {};
  if (loose_null(a.plan_path)) {
    row["plan_path"] = nullptr;
    return {};
  }
  const std::string& plan = *a.plan_path;
  if (auto other = graph_store::plan_path_owner_conflict(rows, id, plan)) {
    if (!a.force)
      return Err(refused(fmt::format("error: plan {} is already the delivery unit of {}\n"
                                     "  a plan is one PR is one node; binding it to {} would arm both\n"
                                     "  to record that {} ships inside that PR: jiv backlog decompose ... \"adopt\": "
                                     "[\"{}\"]\n"
                                     "  to repoint deliberately: --force",
                                     plan, *other, id, id, id),
                         2));
    notes.push_back(fmt::format(
        "note: plan {} is also held by {}; binding {} anyway (--force). Both will dispatch and cost independently.", plan,
        *other, id));
  }
  row["plan_path"] = plan;
  // The plan's size only fills a gap: a non-empty stored size is kept. An explicit size option is
  // applied later in apply_mutators and so overrides this one.
  if (in.plan_size) {
    auto size = text_at(row, "size");
    if (!size || size->empty()) row["size"] = *in.plan_size;
  }
  return {};
}

// Adds an entry, or merges into the first one with the same number. For example, a stored entry 7
// with a note "x", added again with a new url and no note, takes the new url and keeps "x".
void step_add_pr(Json& row, const UpdateArgs& a, const PassThrough& in) {
  const std::int64_t number = integer_text_value(trimmed(*a.add_pr)).value_or(0);
  Json list = Json::array();
  if (auto it = row.find("additional_prs"); it != row.end() && it->is_array()) list = *it;
  Json entry = Json::object();
  entry["number"] = number;
  if (a.add_pr_url) entry["url"] = *a.add_pr_url;
  else if (in.derived.added_pr_url) entry["url"] = *in.derived.added_pr_url;
  else entry["url"] = nullptr;
  if (a.add_pr_note) entry["note"] = *a.add_pr_note;
  bool merged = false;
  for (Json& e : list) {
    auto n = e.is_object() ? e.find("number") : e.end();
    if (!e.is_object() || n == e.end() || !is_i64(*n) || n->get<std::int64_t>() != number) continue;
    // Copies key by key instead of replacing the entry, so keys the new entry lacks survive.
    for (auto& [k, v] : entry.items()) e[k] = v;
    merged = true;
    break;
  }
  if (!merged) list.push_back(std::move(entry));
  row["additional_prs"] = std::move(list);
}

// Drops every entry with the number, where step_add_pr updates only the first. Entries that aren't
// objects or have no integer number are kept, and a missing list is written as an empty one.
void step_remove_pr(Json& row, const UpdateArgs& a) {
  const std::int64_t number = integer_text_value(trimmed(*a.remove_pr)).value_or(0);
  Json kept = Json::array();
  if (auto it = row.find("additional_prs"); it != row.end() && it->is_array())
    for (const Json& e : *it) {
      auto n = e.is_object() ? e.find("number") : e.end();
      if (e.is_object() && n != e.end() && is_i64(*n) && n->get<std::int64_t>() == number) continue;
      kept.push_back(e);
    }
  row["additional_prs"] = std::move(kept);
}

Result<void, Refusal> step_tags(Json& row, const UpdateArgs& a) {
  if (a.tags.empty() && a.untags.empty()) return {};
  std::vector<std::string> add, drop;
  // Both lists are normalized before the row is touched, so an invalid tag in either one refuses
  // the update with the stored tags intact.
  for (auto [from, to] : {std::pair{&a.tags, &add}, std::pair{&a.untags, &drop}})
    for (const std::string& t : *from) {
      auto n = fields::normalize_tag(t);
      if (!n) return Err(refused("Error: " + n.error().text, 1));
      to->push_back(std::move(*n));
    }
  std::vector<std::string> tags = string_entries(row, "tags");
  for (const auto& t : add)
    if (!contains(tags, t)) tags.push_back(t);
  // Removal comes last, so a tag both added and removed ends up absent.
  std::erase_if(tags, [&](const std::string& t) { return contains(drop, t); });
  row["tags"] = array_of(tags);
  return {};
}

// Whether the node stays in container `c` under the parent `start` names.
bool keeps_container(const Rows& rows, std::optional<std::string> current, const std::string& c) {
  // Climbs the parent links from the start node. If F's parent is E and c is E, the first pass
  // moves from F to E and the second returns true. The visited set stops a loop in the links, and
  // the cap of 64 bounds the climb; an empty start gives false at once.
  std::set<std::string> visited;
  while (current) {
    if (*current == c) return true;
    if (visited.contains(*current) || visited.size() >= 64) return false;
    visited.insert(*current);
    auto i = node_ref::find_node_index(rows, *current);
    if (!i) return false;
    current = text_at(rows[*i], "parent");
  }
  return false;
}

// Moves the node under a new parent or clears it. If the node was held in a container that the new
// parent chain doesn't reach, it is released from it first.
Result<void, Refusal> step_parent(Rows& rows, std::size_t index, const std::string& id, const Json& stored,
                                  const UpdateArgs& a, std::optional<std::string>& set_parent) {
  if (!a.parent) return {};
  const std::optional<std::string> wanted = null_if(*a.parent);
  if (auto container = text_at(stored, "contained_in")) {
    std::optional<std::string> start;
    if (wanted)
      if (auto i = node_ref::find_node_index(rows, *wanted)) start = text_at(rows[*i], "id");
    if (!keeps_container(rows, start, *container))
      if (auto err = node_ref::release_contained(rows, id)) return Err(refused(*err, 1));
  }
  // Taken only now because release_contained works on the rows; the reference should not be held
  // across that call.
  Json& row = rows[index];
  if (!wanted) {
    row["parent"] = nullptr;
    return {};
  }
  auto found = node_ref::find_node_index(rows, *wanted);
  if (!found) return Err(refused(fmt::format("Error: parent node {} not found", *wanted), 1));
  const std::string parent = id_of(rows[*found]);
  // Records the parent's own stored id, not the text given, so that apply_mutators can compare it
  // with the old parent.
  set_parent = parent;
  if (node_ref::would_create_cycle(rows, id, parent))
    return Err(refused(fmt::format("Error: setting parent of {} to {} would create a cycle", id, parent), 1));
  // The type option has already been written to the row by this point, so a node becoming an epic
  // in the same command is checked as an epic.
  if (node_ref::would_exceed_epic_depth(rows, Json(row), rows[*found]))
    return Err(refused(fmt::format("Error: parenting epic {} under {} would exceed the 2-level cap (mission -> epic -> "
                                   "leaf); an epic may nest only under a top-level mission",
                                   id, parent),
                       1));
  row["parent"] = parent;
  return {};
}

// A value as its JSON text would quote it.
std::string json_quoted(std::string_view s) { return json_text::compact_dumps(Json(std::string(s)), false); }

std::optional<std::int64_t> plain_integer(std::string_view s) {
  return integer_text_value(s);
}

}  // namespace

// Runs all the steps on rows[index]. Where an option and a value derived in PassThrough both
// exist, the option wins, even when it clears the field.
Result<MutatorOutcome, Refusal> apply_mutators(Rows& rows, std::size_t index, const UpdateArgs& a,
                                               const PassThrough& in) {
  // Must be a copy: later steps compare against the old number, priority, note, container and
  // parent after the live row has changed.
  const Json stored = rows[index];
  const std::string id = id_of(stored);
  MutatorOutcome out;
  // Fetches the row afresh at each use, so no reference is kept across steps that take the rows as
  // mutable.
  auto row = [&]() -> Json& { return rows[index]; };

  JIV_TRY(step_related(rows, id, a));
  if (a.source_node) {
    if (*a.source_node == "null") {
      row()["source_node_id"] = nullptr;
    } else {
      std::string canonical;
      JIV_TRY(resolved(node_ref::resolve_asserted_id(*a.source_node, rows, "--source-node", id), canonical));
      row()["source_node_id"] = canonical;
    }
  }
  JIV_TRY(step_blockers(row(), rows, id, a));
  JIV_TRY(step_lock(row(), id, a));
  if (a.locked_by_harness || a.locked_by_harness_session)
    return Err(refused("error: --locked-by-harness/--locked-by-harness-session are retired: the claim store owns the "
                       "harness stamp. Re-acquire with `jiv agents claim acquire node:<id> --holder <id>`, which "
                       "captures it.",
                       3));
  // Anything other than "true", in any letter case, stores false.
  if (a.has_brief) row()["has_brief"] = ascii_lower(*a.has_brief) == "true";
  JIV_TRY(step_plan(row(), rows, id, a, in, out.notes));

  const bool stored_numbered = stored.contains("pr_number") && is_i64(stored["pr_number"]);
  if (a.pr_number) {
    if (loose_null(a.pr_number)) row()["pr_number"] = nullptr;
    else row()["pr_number"] = integer_text_value(trimmed(*a.pr_number)).value_or(0);
  } else if (in.derived.number_from_url) {
    row()["pr_number"] = *in.derived.number_from_url;
  }
  // Reported only when the row goes from no integer number to having one: null to 41 sets it, 41
  // to 42 does not.
  if (!stored_numbered && row().contains("pr_number") && is_i64(row()["pr_number"])) out.newly_numbered = id;
  if (a.pr_url) row()["pr_url"] = loose_null(a.pr_url) ? Json(nullptr) : Json(*a.pr_url);
  else if (in.derived.pr_url) row()["pr_url"] = *in.derived.pr_url;

  if (a.batch) row()["batch"] = loose_null(a.batch) ? Json(nullptr) : Json(*a.batch);
  if (a.orphan_ok) {
    if (loose_null(a.orphan_ok)) row()["orphan_ok"] = nullptr;
    else if (trimmed(*a.orphan_ok).empty()) return Err(refused("Error: --orphan-ok needs a reason (or 'null' to clear)", 2));
    else row()["orphan_ok"] = *a.orphan_ok;
  }
  {
    // These views point into the strings held by the arguments, which outlive the call.
    std::optional<std::string_view> verb, brief;
    if (a.dispatch_verb) verb = *a.dispatch_verb;
    if (a.dispatch_brief) brief = *a.dispatch_brief;
    auto warnings = fields::apply_dispatch_overrides(row(), verb, brief);
    if (!warnings) return Err(refused(warnings.error().text, 2));
    for (auto& w : *warnings) out.notes.push_back(std::move(w));
  }
  if (a.priority) row()["priority"] = *a.priority;
  if (a.blocks_everything) {
    // A priority given in this command counts before the stored one. With no priority in either
    // place the optional is empty, which also differs from "p0", so the update is refused.
    std::optional<std::string> effective = a.priority ? a.priority : text_at(stored, "priority");
    if (effective != "p0") {
      std::string shown = "None";
      if (auto it = stored.find("priority"); it != stored.end())
        shown = it->is_string() ? "'" + it->get<std::string>() + "'" : json_text::compact_dumps(*it, false);
      return Err(refused(
          fmt::format("Error: --blocks-everything acknowledges p0; pass --priority p0 too (node priority is {})", shown),
          2));
    }
    row()["blocks_everything"] = true;
  }
  if (a.project) row()["project"] = *a.project;
  if (a.cwd) row()["cwd"] = abs_expand(*a.cwd);
  else if (in.project_root) row()["cwd"] = *in.project_root;
  if (a.title) {
    const std::string t = trimmed(*a.title);
    if (t.empty()) return Err(refused("Error: --title cannot be empty or whitespace-only", 1));
    row()["title"] = t;
  }
  if (in.details) {
    // Text from a file is stored as it is, so a file holding just the word null is not taken as a
    // request to clear the field.
    if (in.details_from_file) row()["details"] = *in.details;
    else row()["details"] = loose_null(in.details) ? Json(nullptr) : Json(*in.details);
  }
  if (a.domain) row()["domain"] = *a.domain;
  if (a.size) row()["size"] = loose_null(a.size) ? Json(nullptr) : Json(ascii_upper(*a.size));
  if (a.difficulty) {
    std::optional<std::string> wanted;
    if (!loose_null(a.difficulty)) {
      auto d = fields::normalize_difficulty(*a.difficulty);
      if (!d) return Err(refused("jiv backlog update: " + d.error().text, 2));
      wanted = std::move(*d);
    }
    // The view refers to wanted, which must stay alive until the write below. It stays empty when
    // the option asks for null.
    std::optional<std::string_view> w;
    if (wanted) w = *wanted;
    fields::write_canonical_difficulty(row(), w, "update", time_text::isoformat(time_text::now()), "change");
  }
  if (a.model) row()["model"] = loose_null(a.model) ? Json(nullptr) : Json(*a.model);
  if (a.type) row()["type"] = *a.type;
  if (a.is_public) row()["public"] = *a.is_public;
  if (a.acknowledge_collisions) row()["collisions_acknowledged"] = array_of(parse_list({*a.acknowledge_collisions}));
  if (a.completion_note) {
    if (loose_null(a.completion_note)) {
      row()["completion_note"] = nullptr;
    } else if (const std::string note = trimmed(*a.completion_note); !note.empty()) {
      // Appends to the old note instead of replacing it: "merged" followed by "docs" gives "merged
      // + docs". A blank new note leaves the stored one alone.
      const std::string before = trimmed(text_at(stored, "completion_note").value_or(""));
      row()["completion_note"] = before.empty() ? note : before + " + " + note;
    }
  }
  if (a.add_pr) step_add_pr(row(), a, in);
  if (a.remove_pr) step_remove_pr(row(), a);
  if (a.caused_by) {
    if (loose_null(a.caused_by)) {
      row()["caused_by"] = nullptr;
    } else {
      auto i = node_ref::find_node_index(rows, *a.caused_by);
      if (!i) return Err(refused(fmt::format("Error: --caused-by node {} not found", *a.caused_by), 1));
      // Uses the found row's own id, so the self-reference test doesn't depend on how the node was
      // written on the command line.
      const std::string cause = id_of(rows[*i]);
      if (cause == id) return Err(refused("Error: --caused-by cannot reference the node itself", 1));
      row()["caused_by"] = cause;
    }
  }
  if (a.fixes_pr) {
    auto n = plain_integer(*a.fixes_pr);
    if (!n) return Err(refused(fmt::format("Error: --fixes-pr {} is not a number", json_quoted(*a.fixes_pr)), 2));
    // Zero clears the field; text that gives no integer is refused above.
    row()["fixes_pr"] = *n == 0 ? Json(nullptr) : Json(*n);
  }
  if (a.reverted) row()["reverted"] = *a.reverted;
  JIV_TRY(step_tags(row(), a));
  std::optional<std::string> set_parent;
  JIV_TRY(step_parent(rows, index, id, stored, a, set_parent));
  // Covers a change of type with no new parent, where step_parent returns before its own depth
  // check.
  if (a.type && *a.type == "epic")
    if (auto parent = text_at(row(), "parent"))
      if (auto i = node_ref::find_node_index(rows, *parent))
        if (node_ref::would_exceed_epic_depth(rows, Json(row()), Json(rows[*i])))
          return Err(refused(fmt::format("Error: making {} an epic under {} would exceed the 2-level cap (mission -> "
                                         "epic -> leaf); an epic may nest only under a top-level mission",
                                         id, *parent),
                             1));
  // Left empty only when the node had no parent or was assigned the same one again. It is filled
  // when the parent was cleared or replaced, and also when no parent option was given.
  if (auto before = text_at(stored, "parent"); before && (!set_parent || *before != *set_parent))
    out.previous_parent = before;
  return out;
}

}  // namespace jiv::backlog::update_cli
