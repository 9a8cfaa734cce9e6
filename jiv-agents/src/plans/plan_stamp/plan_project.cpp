/*
 * Writes the state of graph nodes into the frontmatter of their plan documents. A call widens the
 * requested ids, then gives each id that has a row and an existing document a private copy of that
 * row, filled with derived links, roll-up counts and a wave. The copy then goes to project_node,
 * which locks and reads the document, lets three helpers edit its fields in memory and writes only
 * if one of them reports a change. In the copy an absent key leaves the document's field alone,
 * while a null usually removes it, so the copy must be complete before it is projected.
 */
#include "plans/plan_stamp/plan_project.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/text/text.h"
#include "plans/plan_doc/codec.h"
#include "plans/plan_doc/lock.h"
#include "plans/plan_doc/stamps.h"
#include "plans/plan_doc/status.h"
#include "plans/plan_stamp/plan_stamp.h"

namespace jiv::plan_doc::project {

namespace fs = std::filesystem;
using codec::BlockList;
using codec::Fields;
using codec::InlineList;
using codec::Scalar;
using codec::Value;
using json_text::Json;
using node_accessors::py_str;
using node_accessors::s_field;

namespace {

// Bounds the wait for one document's lock; after that the document is skipped with a warning, so a
// busy plan cannot hang the caller.
constexpr auto kLockWait = std::chrono::seconds(2);

// The first row wins when an id repeats. The result points into `rows`, so it holds only while
// that vector is unchanged.
const Json* first_row(const std::vector<Json>& rows, const std::string& id) {
  for (const Json& r : rows)
    if (r.is_object() && s_field(r, "id") == id) return &r;
  return nullptr;
}

std::optional<fs::path> absolute_plan(const std::string& plan_path, const std::optional<fs::path>& root) {
  fs::path p(plan_path);
  if (p.is_absolute()) return p;
  if (!root) return std::nullopt;
  return *root / p;
}

// The error_code overload does not throw, so a path that is missing or cannot be examined simply
// counts as no regular file.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Keeps insertion order. The result tells whether `id` was new, which with_parent_fields uses to
// drop repeats.
bool add_once(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) != list.end()) return false;
  list.push_back(id);
  return true;
}

// Removes every field with `key`; a change only when one was there.
bool remove_key(Fields& fields, std::string_view key) {
  if (!fields.contains_key(key)) return false;
  fields.remove(key);
  return true;
}

// Lets both list styles be compared by their items; null means the value is not a list. The
// pointer is into `v`.
const std::vector<std::string>* list_items(const Value& v) {
  if (auto* l = std::get_if<InlineList>(&v)) return &l->items;
  if (auto* l = std::get_if<BlockList>(&v)) return &l->items;
  return nullptr;
}

// Returns false when the same text is already there, which is what lets a repeated projection skip
// the write. A list under `key` is replaced by the scalar.
bool set_scalar(Fields& fields, const std::string& key, const std::string& text) {
  if (const Value* v = fields.find(key))
    if (auto* s = std::get_if<Scalar>(v); s && s->text == text) return false;
  fields.insert(key, Scalar{text});
  return true;
}

// Equal items count as unchanged in either style, so a block list of a and b keeps its layout.
// Different items are written as an inline list.
bool set_list(Fields& fields, const std::string& key, std::vector<std::string> items) {
  if (const Value* v = fields.find(key))
    if (auto* have = list_items(*v); have && *have == items) return false;
  fields.insert(key, InlineList{std::move(items)});
  return true;
}

// Empty text is not a number here, so a blank `waves` value is not taken for a count.
bool digits_only(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The fixed keys come first, then the extra and cleared ones, each group sorted so the order does
// not depend on the caller's. The groups are copies, so sorting leaves the context untouched, and
// a key named twice is visited once.
std::vector<std::string> node_keys(const NodeContext& context) {
  std::vector<std::string> keys{"priority", "blocks_everything", "blocked_by", "tags", "project", "size", "parent",
                                "parent_slug", "parent_link", "related_links"};
  for (std::vector<std::string> group : {context.extra, context.cleared}) {
    std::sort(group.begin(), group.end());
    for (const auto& k : group) add_once(keys, k);
  }
  return keys;
}

// For the other keys, such as priority, a null in the node says nothing and the document keeps its
// value.
bool is_removed_when_null(std::string_view key) {
  return key == "size" || key == "parent" || key == "parent_slug" || key == "parent_link" || key == "related_links";
}

bool project_node_fields(const Json& copy, Fields& fields, const NodeContext& context) {
  bool changed = false;
  for (const std::string& key : node_keys(context)) {
    // Clearing is checked before the copy is consulted, so it wins even when the node still holds
    // a value for the key.
    if (std::find(context.cleared.begin(), context.cleared.end(), key) != context.cleared.end()) {
      changed |= remove_key(fields, key);
      continue;
    }
    auto it = copy.find(key);
    if (it == copy.end()) continue;
    if (it->is_null()) {
      if (is_removed_when_null(key)) changed |= remove_key(fields, key);
      continue;
    }
    // An empty array is still written, as an empty list; only a null can remove a field here.
    if (it->is_array()) {
      std::vector<std::string> items;
      for (const Json& item : *it) items.push_back(py_str(item));
      changed |= set_list(fields, key, std::move(items));
    } else {
      changed |= set_scalar(fields, key, py_str(*it));
    }
  }
  return changed;
}

// Unlike the node fields, a null removes whichever of these keys it stands under. That is how a
// node that is no longer an epic, or no longer under one, loses its old numbers.
bool project_rollup_fields(const Json& copy, Fields& fields) {
  bool changed = false;
  for (const char* key :
       {"waves_total", "wave", "children_total", "children_done", "children_in_flight", "children_blocked", "progress"}) {
    auto it = copy.find(key);
    if (it == copy.end()) continue;
    if (it->is_null())
      changed |= remove_key(fields, key);
    else
      changed |= set_scalar(fields, key, py_str(*it));
  }
  // Once a wave total is projected, a `waves` scalar that is only a number gives way to it: " 3 "
  // is trimmed and removed, while "x3" stays.
  auto total = copy.find("waves_total");
  if (total != copy.end() && !total->is_null())
    if (const Value* v = fields.find("waves"))
      if (auto* s = std::get_if<Scalar>(v); s && digits_only(text::trim(s->text))) changed |= remove_key(fields, "waves");
  return changed;
}

// Without an override the plan status comes from the forward projection, which may decline to give
// one. With it, a done or superseded plan follows a differing node status: done and in_review are
// taken as they are, anything else becomes design, so a done plan whose node is ready goes to
// design.
bool project_status(const Json& copy, Fields& fields, const fs::path& doc, bool status_override) {
  auto node_status = s_field(copy, "status");
  if (!node_status) return false;
  std::optional<std::string> current;
  if (const Value* v = fields.find("status"))
    if (auto* s = std::get_if<Scalar>(v)) current = s->text;
  const std::string canonical = status::canonical_status(current);
  std::optional<std::string> target;
  if (status_override && (canonical == "done" || canonical == "superseded") && *node_status != canonical) {
    target = (*node_status == "done" || *node_status == "in_review") ? *node_status : std::string("design");
  } else {
    target = status::project_plan_status(current, *node_status);
    if (!target) return false;
    // A plan does not become done by this path while its fields still show unshipped waves.
    if (*target == "done" && stamp::unshipped_waves(fields, doc)) return false;
  }
  // A plan without a scalar status has no `current`, so a target differs from it and is written.
  if (target == current) return false;
  fields.insert("status", Scalar{*target});
  // An existing done_at is kept, so the first completion time survives a later return to done.
  if (*target == "done" && !fields.contains_key("done_at")) fields.insert("done_at", Scalar{now_stamp()});
  return true;
}

}  // namespace

std::vector<std::string> expand_repaint_targets(const std::vector<Json>& rows, const std::vector<std::string>& targets) {
  std::map<std::string, const Json*> by_id;
  std::map<std::string, std::vector<std::string>> children;
  for (const Json& r : rows) {
    auto id = s_field(r, "id");
    if (!id) continue;
    by_id[*id] = &r;
    if (auto parent = s_field(r, "parent")) children[*parent].push_back(*id);
  }
  auto parent_of = [&](const std::string& id) -> std::optional<std::string> {
    auto it = by_id.find(id);
    return it == by_id.end() ? std::nullopt : s_field(*it->second, "parent");
  };
  std::vector<std::string> out;
  for (const auto& t : targets)
    if (!t.empty()) add_once(out, t);
  // The loop runs over a snapshot because `out` grows inside it. That keeps the iteration valid
  // and stops the widening from spreading: the target C1 brings its parent, siblings and
  // grandparent, but not its parent's siblings.
  const std::vector<std::string> given = out;
  for (const auto& t : given) {
    auto parent = parent_of(t);
    if (!parent) continue;
    // The parent is added even if no row carries its id; project_graph_nodes later passes over ids
    // without a row.
    add_once(out, *parent);
    if (auto kids = children.find(*parent); kids != children.end())
      for (const auto& k : kids->second) add_once(out, k);
    if (auto grand = parent_of(*parent)) add_once(out, *grand);
  }
  return out;
}

std::optional<std::string> doc_stem_for_id(const std::string& id, const std::vector<Json>& rows,
                                           const std::optional<fs::path>& root, StemCache& cache) {
  // A cached miss is a hit too, so a node without a document is looked up once per cache.
  if (auto hit = cache.find(id); hit != cache.end()) return hit->second;
  std::optional<std::string> stem;
  if (const Json* row = first_row(rows, id))
    if (auto plan_path = s_field(*row, "plan_path"))
      if (auto path = absolute_plan(*plan_path, root)) {
        fs::path resolved = codec::resolve_plan_path(*path);
        std::string s = resolved.stem().string();
        // The stem ends up in link text inside a JSON string, so one that is not valid UTF-8
        // counts as a miss.
        if (regular_file(resolved) && text::valid_utf8(s)) stem = s;
      }
  cache.emplace(id, stem);
  return stem;
}

void with_parent_fields(Json& copy, const std::vector<Json>& rows,
                        const std::map<std::string, std::optional<std::string>>& slugs,
                        const std::optional<fs::path>& root, StemCache& cache) {
  auto parent = s_field(copy, "parent");
  // Starting from null makes a node without a parent drop its old slug and link. The two are then
  // filled independently, so a parent without a document still gives its slug.
  copy["parent_slug"] = nullptr;
  copy["parent_link"] = nullptr;
  if (parent) {
    if (auto it = slugs.find(*parent); it != slugs.end() && it->second) copy["parent_slug"] = *it->second;
    if (auto stem = doc_stem_for_id(*parent, rows, root, cache))
      copy["parent_link"] = fmt::format("[[{}|{}]]", *stem, *parent);
  }
  Json links = Json::array();
  if (auto related = copy.find("related"); related != copy.end() && related->is_array()) {
    std::vector<std::string> seen;
    for (const Json& r : *related) {
      // The type test must come first, since get<std::string> needs a string. Other values and
      // repeated ids are skipped.
      if (!r.is_string() || !add_once(seen, r.get<std::string>())) continue;
      const std::string id = r.get<std::string>();
      if (auto stem = doc_stem_for_id(id, rows, root, cache)) links.push_back(fmt::format("[[{}|{}]]", *stem, id));
    }
  }
  // Null rather than an empty array, so that project_node_fields removes the field instead of
  // writing an empty list.
  copy["related_links"] = links.empty() ? Json(nullptr) : links;
}

bool project_node(const Json& copy, const fs::path& doc, const NodeContext& context,
                  std::vector<std::string>& warnings) {
  // Under the lock a stamp holds too, so neither writes back fields the other changed.
  auto held = lock::PlanDocLock::acquire(doc, kLockWait);
  if (!held) {
    warnings.push_back(fmt::format("warning: plan projection skipped, cannot read {}: {}", doc.string(), held.error()));
    return false;
  }
  auto read = codec::read_plan_file(doc);
  if (!read) {
    warnings.push_back(
        fmt::format("warning: plan projection skipped, cannot read {}: {}", doc.string(), read.error().message()));
    return false;
  }
  Fields& fields = read->fields;
  bool changed = project_node_fields(copy, fields, context);
  changed |= project_rollup_fields(copy, fields);
  // Status goes last and sees the fields as the two steps before left them, which is also what the
  // unshipped-wave check reads.
  changed |= project_status(copy, fields, read->path, context.status_override);
  if (!changed) return false;
  write_or_warn(read->path, fields, read->body, warnings);
  return true;
}

Projection project_graph_nodes(const std::vector<Json>& rows, const std::vector<std::string>& targets,
                               const std::optional<fs::path>& root, const std::optional<NodeFields>& extra,
                               const std::optional<std::string>& status_override,
                               const std::optional<NodeFields>& cleared) {
  Projection out;
  const std::vector<std::string> ids = expand_repaint_targets(rows, targets);
  if (ids.empty()) return out;
  std::map<std::string, std::optional<std::string>> slugs;
  for (const Json& r : rows)
    if (r.is_object()) slugs[s_field(r, "id").value_or("")] = s_field(r, "slug");
  StemCache cache;
  for (const std::string& id : ids) {
    const Json* row = first_row(rows, id);
    if (!row) continue;
    auto plan_path = s_field(*row, "plan_path");
    if (!plan_path || plan_path->empty()) continue;
    auto path = absolute_plan(*plan_path, root);
    if (!path) {
      out.warnings.push_back(fmt::format("warning: plan projection skipped for {}: relative plan_path with no root", id));
      continue;
    }
    fs::path resolved = codec::resolve_plan_path(*path);
    if (!regular_file(resolved)) continue;

    // Derived values go into the copy only, so roll-ups and waves of later ids are still computed
    // from the unchanged rows.
    Json copy = *row;
    with_parent_fields(copy, rows, slugs, root, cache);
    const char* rollup_keys[] = {"children_total", "children_done", "children_in_flight", "children_blocked",
                                 "progress", "waves_total"};
    if (s_field(*row, "type") == "epic") {
      auto r = rollup::compute_rollup(id, rows);
      copy["children_total"] = std::to_string(r.total);
      copy["children_done"] = std::to_string(r.done);
      copy["children_in_flight"] = std::to_string(r.in_flight);
      copy["children_blocked"] = std::to_string(r.blocked);
      copy["progress"] = r.progress;
      // Waves count from 0, so a highest wave of 2 gives a total of 3, and an epic without
      // children gets 0.
      copy["waves_total"] = std::to_string(rollup::compute_waves(id, rows).highest + 1);
    } else {
      for (const char* k : rollup_keys) copy[k] = nullptr;
    }
    // The null stays, and removes the field, unless the parent is an epic whose wave computation
    // includes this node.
    copy["wave"] = nullptr;
    if (auto parent = s_field(*row, "parent")) {
      const Json* parent_row = first_row(rows, *parent);
      if (parent_row && s_field(*parent_row, "type") == "epic") {
        auto waves = rollup::compute_waves(*parent, rows);
        if (auto w = waves.wave.find(id); w != waves.wave.end()) copy["wave"] = std::to_string(w->second);
      }
    }

    // Built afresh for each id, so extra keys, cleared keys and the override reach only the node
    // they name and not the relatives added by the widening.
    NodeContext context;
    if (extra && extra->first == id) context.extra = extra->second;
    if (cleared && cleared->first == id) context.cleared = cleared->second;
    context.status_override = status_override && *status_override == id;
    if (project_node(copy, resolved, context, out.warnings)) ++out.rewritten;
  }
  return out;
}

}  // namespace jiv::plan_doc::project
