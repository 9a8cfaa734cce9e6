/*
 * Turns JSON requests into typed records and carries out node edits on the graph store. Record
 * decoders give `visit` a table of member names and converters that write straight into the record
 * being built. Writes hand an edit function to `framed`, which runs it on the store's rows; the
 * edit leaves its node in a slot and returns false to refuse. A refusal is therefore a successful
 * call with `success` false, while an error Result comes out of the `mutate` frame. Status changes
 * go through the patch planner on the rows, before the remaining fields are applied to a decoded
 * node.
 */
#include "backlog/api_writes/api_writes.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "backlog/node_ids/node_ids.h"
#include "backlog/patch/patch.h"
#include "base/json_text/strict.h"
#include "base/time_text/time_text.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::api_writes {

namespace fs = std::filesystem;
using model::Node;
using Rows = graph_store::Rows;

namespace {

using Msg = std::string;

// Names both the type found and the type wanted: 5 where text is needed gives "invalid type:
// integer `5`, expected a string".
std::string wrong(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_text::found_word(v), expected);
}

// One member's conversion; members a record does not know go to `other`.
using Member = std::function<Result<void, Msg>(const Json&)>;
// `take` writes through references captured from the record under construction, so a Field must
// not be used after that record is gone.
struct Field {
  std::string_view name;
  Member take;
};

// Walks the request's members, not the table, so the converter of an absent member is never called
// and its slot keeps its default. A failing converter ends the walk with earlier members already
// stored; the decoders then return the error and drop the half-filled record.
Result<void, Msg> visit(const Json& v, std::string_view record, const std::vector<Field>& fields,
                        const std::function<void(const std::string&, const Json&)>& other = {}) {
  // Null, arrays and plain values stop here, before any member is looked at: null for a create
  // gives "invalid type: null, expected struct NodeCreateInput".
  if (!v.is_object()) return Err(wrong(v, fmt::format("struct {}", record)));
  for (const auto& [key, value] : v.items()) {
    auto f = std::find_if(fields.begin(), fields.end(), [&](const Field& x) { return x.name == key; });
    if (f == fields.end()) {
      // Without `other`, an unknown name is skipped whatever its value, so
      // {"id":"a","title":"t","titel":5} still decodes.
      if (other) other(key, value);
      continue;
    }
    JIV_TRY(f->take(value));
  }
  return {};
}

// The order of the list decides which name is reported. A session record of {"session_id":"s"}
// lacks both `phase` and `harness`, and the answer names `phase`.
Result<void, Msg> required(std::initializer_list<std::pair<std::string_view, bool>> seen) {
  for (const auto& [name, have] : seen)
    if (!have) return Err(fmt::format("missing field `{}`", name));
  return {};
}

// Nothing is coerced: a number or boolean is refused, not turned into its text.
Result<std::string, Msg> as_text(const Json& v) {
  if (!v.is_string()) return Err(wrong(v, "a string"));
  return v.get<std::string>();
}

// An optional text: null is the same as absent.
Member opt_text(std::optional<std::string>& slot) {
  // The lambda holds a reference to the slot, so the record has to stay in place until `visit`
  // returns.
  return [&slot](const Json& v) -> Result<void, Msg> {
    if (v.is_null()) {
      // Since null ends as an empty optional, an update cannot clear a field with it:
      // {"project":null} leaves the stored project alone, and on its own counts as an empty
      // update.
      slot.reset();
      return {};
    }
    JIV_ASSIGN_OR_RETURN(auto s, as_text(v));
    slot = std::move(s);
    return {};
  };
}

// A required text: null is a value of the wrong type.
Member req_text(std::string& slot, bool& seen) {
  // `seen` is set only once the text is accepted, and an empty string counts as present;
  // `node_create` does its own check for an empty id.
  return [&slot, &seen](const Json& v) -> Result<void, Msg> {
    JIV_ASSIGN_OR_RETURN(auto s, as_text(v));
    slot = std::move(s);
    seen = true;
    return {};
  };
}

// An empty array gives a list that is present but has no elements, which stays distinct from null
// or an absent member.
Member opt_list(std::optional<std::vector<std::string>>& slot) {
  return [&slot](const Json& v) -> Result<void, Msg> {
    if (v.is_null()) {
      slot.reset();
      return {};
    }
    JIV_ASSIGN_OR_RETURN(auto l, decode_string_list(v));
    slot = std::move(l);
    return {};
  };
}

// The value is kept as raw JSON, so no type error can arise here; an `effort` of 3 is stored as
// the number 3.
Member opt_any(std::optional<Json>& slot) {
  return [&slot](const Json& v) -> Result<void, Msg> {
    if (v.is_null())
      slot.reset();
    else
      slot = v;
    return {};
  };
}

// The number types as the refusal texts name them. Callers see these words, and the tests compare
// the texts whole.
constexpr std::string_view kU64 = "u64";
constexpr std::string_view kI64 = "i64";

}  // namespace

// Order and repeats are kept. The first element that is not text decides the refusal, a null
// element included, and the strings gathered before it are dropped.
Result<std::vector<std::string>, std::string> decode_string_list(const Json& v) {
  if (!v.is_array()) return Err(wrong(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return Err(wrong(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// No member is required, so {} decodes to a filter with none of these members set.
Result<api::NodeFilter, std::string> decode_node_filter(const Json& v) {
  api::NodeFilter f;
  JIV_TRY(visit(v, "NodeFilter",
                {{"id_in", opt_list(f.id_in)},
                 {"project", opt_text(f.project)},
                 {"status_in", opt_list(f.status_in)},
                 {"state_type", opt_text(f.state_type)},
                 {"parent", opt_text(f.parent)},
                 {"label", opt_text(f.label)},
                 {"claimed",
                  [&](const Json& x) -> Result<void, Msg> {
                    if (x.is_null()) {
                      f.claimed.reset();
                      return {};
                    }
                    // The numbers 0 and 1 do not pass for booleans.
                    if (!x.is_boolean()) return Err(wrong(x, "a boolean"));
                    f.claimed = x.get<bool>();
                    return {};
                  }},
                 {"session_id", opt_text(f.session_id)}}));
  return f;
}

// The words are matched with their case, so "Ordinal" is an unknown variant. Any value that is not
// text, an object included, gets the type message.
Result<OrderBy, std::string> decode_order_by(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "ordinal") return OrderBy::ordinal;
    if (s == "created_at") return OrderBy::created_at;
    return Err(fmt::format("unknown variant `{}`, expected `ordinal` or `created_at`", s));
  }
  return Err(wrong(v, "string or map"));
}

// Reads its four members out of the whole parameters object; neighbours such as `op` and `filter`
// are unknown here and passed over. Absent members keep the defaults of Page.
Result<Page, std::string> decode_page(const Json& v) {
  Page p;
  JIV_TRY(visit(v, "Page",
                {{"first",
                  [&](const Json& x) -> Result<void, Msg> {
                    if (x.is_null()) {
                      p.first.reset();
                      return {};
                    }
                    // This test has to come before the next, because `is_number_integer` is also
                    // true for unsigned numbers. The parser stores non-negative integers as
                    // unsigned, so 0 up to 18446744073709551615 end here, -1 falls through to
                    // "invalid value", and 2.5 or "5" to "invalid type".
                    if (x.is_number_unsigned()) {
                      p.first = x.get<std::uint64_t>();
                      return {};
                    }
                    if (x.is_number_integer())
                      return Err(fmt::format("invalid value: integer `{}`, expected {}", x.dump(), kU64));
                    return Err(wrong(x, kU64));
                  }},
                 {"after", opt_text(p.after)},
                 {"include_archived",
                  [&](const Json& x) -> Result<void, Msg> {
                    // Unlike `first` and `after`, this member and `order_by` refuse null; leaving
                    // them out is the way to get the default.
                    if (!x.is_boolean()) return Err(wrong(x, "a boolean"));
                    p.include_archived = x.get<bool>();
                    return {};
                  }},
                 {"order_by", [&](const Json& x) -> Result<void, Msg> {
                    JIV_ASSIGN_OR_RETURN(p.order_by, decode_order_by(x));
                    return {};
                  }}}));
  return p;
}

// Checks only the shape. The status and priority words stay plain text until `node_create` parses
// them, so an unknown word ends as `success` false and not as a decoder message.
Result<NodeCreateInput, std::string> decode_node_create(const Json& v) {
  NodeCreateInput in;
  // Separate flags are needed because an empty string is an accepted value and so cannot stand for
  // "absent".
  bool id = false, title = false;
  JIV_TRY(visit(v, "NodeCreateInput",
                {{"id", req_text(in.id, id)},
                 {"title", req_text(in.title, title)},
                 {"description", opt_text(in.description)},
                 {"status", opt_text(in.status)},
                 {"priority", opt_text(in.priority)},
                 {"project", opt_text(in.project)},
                 {"parent", opt_text(in.parent)},
                 {"plan_path", opt_text(in.plan_path)},
                 {"estimate", opt_text(in.estimate)}}));
  JIV_TRY(required({{"id", id}, {"title", title}}));
  return in;
}

// With no required member, {} decodes; the update writes then answer it without touching the
// store.
Result<NodeUpdateInput, std::string> decode_node_update(const Json& v) {
  NodeUpdateInput in;
  JIV_TRY(visit(v, "NodeUpdateInput",
                {{"title", opt_text(in.title)},
                 {"status", opt_text(in.status)},
                 {"priority", opt_text(in.priority)},
                 {"project", opt_text(in.project)},
                 {"parent", opt_text(in.parent)},
                 {"plan_path", opt_text(in.plan_path)},
                 {"description", opt_text(in.description)},
                 {"estimate", opt_text(in.estimate)}}));
  return in;
}

// Only `body` is required. `reads` is taken as it stands, with no check of its shape.
Result<api::CommentCreateInput, std::string> decode_comment_create(const Json& v) {
  api::CommentCreateInput in;
  bool body = false;
  JIV_TRY(visit(v, "CommentCreateInput",
                {{"body", req_text(in.body, body)},
                 {"kind", opt_text(in.kind)},
                 {"title", opt_text(in.title)},
                 {"author", opt_text(in.author)},
                 {"reply_to", opt_text(in.reply_to)},
                 {"state", opt_text(in.state)},
                 {"state_ref", opt_text(in.state_ref)},
                 {"session_id", opt_text(in.session_id)},
                 {"harness", opt_text(in.harness)},
                 {"agent_name", opt_text(in.agent_name)},
                 {"model", opt_text(in.model)},
                 {"working_node", opt_text(in.working_node)},
                 {"reads", opt_any(in.reads)}}));
  JIV_TRY(required({{"body", body}}));
  return in;
}

Result<api::FindingInput, std::string> decode_finding(const Json& v) {
  api::FindingInput in;
  bool body = false;
  JIV_TRY(visit(v, "FindingInput",
                {{"body", req_text(in.body, body)},
                 {"block_cmd", opt_text(in.block_cmd)},
                 {"block_excerpt", opt_text(in.block_excerpt)},
                 {"source_session_id", opt_text(in.source_session_id)},
                 {"source_harness", opt_text(in.source_harness)}}));
  JIV_TRY(required({{"body", body}}));
  return in;
}

Result<EncounterInput, std::string> decode_encounter(const Json& v) {
  EncounterInput in;
  bool evidence = false;
  JIV_TRY(visit(v, "EncounterInput",
                {{"evidence", req_text(in.evidence, evidence)}, {"session_id", opt_text(in.session_id)}}));
  JIV_TRY(required({{"evidence", evidence}}));
  return in;
}

// Only integers pass for `number`: 12.0 is refused as a floating point value, while -1 decodes.
Result<PullRequestInput, std::string> decode_pull_request(const Json& v) {
  PullRequestInput in;
  bool number = false;
  JIV_TRY(visit(v, "PullRequestInput",
                {{"number",
                  [&](const Json& x) -> Result<void, Msg> {
                    if (x.is_number_unsigned()) {
                      auto n = x.get<std::uint64_t>();
                      // The field is signed, so a larger value could not be held:
                      // 9223372036854775807 fits, and 9223372036854775808 is refused here before
                      // the cast.
                      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                        return Err(fmt::format("invalid value: integer `{}`, expected {}", x.dump(), kI64));
                      in.number = static_cast<std::int64_t>(n);
                    } else if (x.is_number_integer()) {
                      in.number = x.get<std::int64_t>();
                    } else {
                      return Err(wrong(x, kI64));
                    }
                    number = true;
                    return {};
                  }},
                 {"url", opt_text(in.url)},
                 {"note", opt_text(in.note)}}));
  JIV_TRY(required({{"number", number}}));
  return in;
}

Result<model::SessionRecord, std::string> decode_session_record(const Json& v) {
  model::SessionRecord r;
  bool phase = false, harness = false, session = false;
  // This is the one decoder that passes `other`. A misspelt member therefore lands in `extras`
  // instead of being dropped, and `required` still reports the proper name as missing.
  JIV_TRY(visit(
      v, "SessionRecord",
      {{"phase", req_text(r.phase, phase)},
       {"harness", req_text(r.harness, harness)},
       {"session_id", req_text(r.session_id, session)},
       {"started_at", opt_text(r.started_at)},
       {"ended_at", opt_text(r.ended_at)},
       {"ended_by", opt_text(r.ended_by)},
       {"effort", opt_any(r.effort)},
       {"observed_model", opt_any(r.observed_model)},
       {"merge_grant", opt_any(r.merge_grant)}},
      [&](const std::string& key, const Json& value) { r.extras[key] = value; }));
  JIV_TRY(required({{"phase", phase}, {"harness", harness}, {"session_id", session}}));
  return r;
}

// An empty object gives an empty dispatch, and `dispatch_set` treats that the same as being given
// no dispatch at all.
Result<model::Dispatch, std::string> decode_dispatch(const Json& v) {
  model::Dispatch d;
  JIV_TRY(visit(v, "Dispatch",
                {{"verb", opt_text(d.verb)}, {"brief", opt_text(d.brief)}, {"model", opt_text(d.model)}}));
  return d;
}

// The words are case-sensitive. `edge_list` later turns the chosen type into the node list it
// edits.
Result<RelationType, std::string> decode_relation_type(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "blocks") return RelationType::blocks;
    if (s == "related") return RelationType::related;
    if (s == "supersedes") return RelationType::supersedes;
    return Err(fmt::format("unknown variant `{}`, expected one of `blocks`, `related`, `supersedes`", s));
  }
  return Err(wrong(v, "string or map"));
}

// `end_cursor` is present even when there is no cursor, as null, so a caller can count on all
// three keys.
Json page_info_json(const PageInfo& info) {
  Json out = Json::object();
  out["has_next_page"] = info.has_next_page;
  out["has_previous_page"] = info.has_previous_page;
  out["end_cursor"] = info.end_cursor ? Json(*info.end_cursor) : Json(nullptr);
  return out;
}

// ---- Node update input -------------------------------------------------------------

bool NodeUpdateInput::empty() const {
  // Looks at presence, not content: a title of "" is still a change. A field added to the record
  // has to be added here too, or a request holding only that field would be answered as nothing to
  // do.
  return !title && !status && !priority && !project && !parent && !plan_path && !description && !estimate;
}

// Leaves the status out because the callers have already planned it on the rows. It edits `node`
// in place, so a bad priority can fail after the title was set; callers must then discard the
// node. `description` lands in `details` and `estimate` in `size`, the same keys `node_create`
// writes.
Result<void, std::string> NodeUpdateInput::apply(Node& node) const {
  if (title) node.title = *title;
  if (priority) {
    auto p = model::Priority::parse(*priority);
    if (!p) return Err(p.error().message());
    node.priority = *p;
  }
  if (project) node.project = *project;
  if (parent) node.parent = *parent;
  if (plan_path) node.plan_path = *plan_path;
  if (description) node.details = *description;
  if (estimate) node.size = *estimate;
  return {};
}

// ---- Writes ------------------------------------------------------------------------

namespace {

using Edit = std::function<bool(Rows&)>;

// The common frame around one row edit: the result slot is emptied before every
// attempt, so only the committing attempt's node is answered.
template <class T>
Result<Payload<T>, ApiError> framed(const fs::path& graph, std::string_view name, std::optional<T>& slot,
                                   const Edit& edit) {
  // The frame may run this lambda more than once when the store is busy. An edit should therefore
  // work from the rows it is handed and leave no lasting effect outside them but the slot.
  // Returning false keeps its changes to the rows from being written.
  JIV_ASSIGN_OR_RETURN(bool changed, api::mutate(graph, name, [&](Rows& rows) -> Result<bool, DbError> {
                         slot.reset();
                         return edit(rows);
                       }));
  Payload<T> out;
  out.success = changed;
  if (changed) out.node = std::move(slot);
  // Read after the edit has finished, so a committed change is counted in it; another writer may
  // also have moved it on by then.
  out.version = api::fresh_version(graph);
  return out;
}

// The answer for requests settled before the write frame: no node, `success` false, and no retries
// or gate event, since `mutate` is not called.
template <class T>
Payload<T> nothing_done(const fs::path& graph) {
  Payload<T> out;
  out.version = api::fresh_version(graph);
  return out;
}

// The first row whose text id is `id`, byte for byte.
Json* row_of(Rows& rows, std::string_view id) { return graph_store::find_row(rows, id); }

// The one-node edit of the side-record writes: find, decode, change, write back.
Result<NodePayload, ApiError> one_node(const fs::path& graph, std::string_view name, std::string_view id,
                                       const std::function<void(Node&)>& change) {
  std::optional<Node> slot;
  return framed<Node>(graph, name, slot, [&](Rows& rows) {
    // An unknown id and a row that does not decode get the same answer: `success` false and
    // nothing written.
    Json* row = row_of(rows, id);
    if (!row) return false;
    auto node = Node::from_json(*row);
    if (!node) return false;
    // `change` has no way to refuse, so from here on the edit commits even if the node comes out
    // as it was.
    change(*node);
    *row = node->to_json();
    // The move has to follow `to_json`, because it empties the node the row is written from.
    slot = std::move(*node);
    return true;
  });
}

}  // namespace

// Settles the words and the id first, builds the row once outside the frame, and only then adds it
// to the rows. A repeated attempt thus inserts the same row, with the same creation time. The
// status given here is parsed but does not pass through the patch planner, as it does in an
// update.
Result<NodePayload, ApiError> node_create(const fs::path& graph, const NodeCreateInput& input) {
  std::optional<model::Status> status;
  std::optional<model::Priority> priority;
  if (input.status) {
    auto s = model::Status::parse(*input.status);
    if (!s) return nothing_done<Node>(graph);
    status = *s;
  }
  if (input.priority) {
    auto p = model::Priority::parse(*input.priority);
    if (!p) return nothing_done<Node>(graph);
    priority = *p;
  }
  // Ids are never reused: an empty id, or one the legacy archive still holds,
  // creates nothing.
  const fs::path state_dir = graph.parent_path();
  if (input.id.empty() || node_ids::archive_ids_in(state_dir).contains(input.id)) return nothing_done<Node>(graph);

  Json row = Json::object();
  row["id"] = input.id;
  // The title "Hello World" gives the slug "hello-world".
  row["slug"] = graph_store::derive_base_slug(input.title);
  row["title"] = input.title;
  row["type"] = "feature";
  // The row gets the word of the parsed status or priority, not the caller's text; without one it
  // starts at "idea" and "p2".
  row["status"] = std::string(status ? status->word() : "idea");
  row["priority"] = std::string(priority ? priority->word() : "p2");
  row["domain"] = "code";
  row["created_at"] = time_text::isoformat(time_text::now());
  if (input.project) row["project"] = *input.project;
  if (input.parent) row["parent"] = *input.parent;
  if (input.plan_path) row["plan_path"] = *input.plan_path;
  if (input.estimate) row["size"] = *input.estimate;
  if (input.description) row["details"] = *input.description;

  std::optional<Node> slot;
  JIV_ASSIGN_OR_RETURN(auto out, framed<Node>(graph, "node_create", slot, [&](Rows& rows) {
                         // Checked inside the edit, against the very rows the write builds on; a
                         // check made earlier could be out of date if another writer had added the
                         // id.
                         if (row_of(rows, input.id)) return false;
                         // Decoded while the row still has its base slug, so the answer shows that
                         // slug even when the store settles on another one.
                         if (auto n = Node::from_json(row)) slot = std::move(*n);
                         // A slug another row holds would break the store's uniqueness;
                         // an empty one is given a free slug by the store's row pipeline.
                         const std::string& base = row["slug"].get_ref<const std::string&>();
                         // Has to be worked out before the new row is pushed, or that row would
                         // match its own slug. Rows that are not objects, or have no text slug,
                         // cannot clash.
                         bool taken = std::any_of(rows.begin(), rows.end(), [&](const Json& r) {
                           auto it = r.is_object() ? r.find("slug") : r.end();
                           return it != r.end() && it->is_string() && it->get_ref<const std::string&>() == base;
                         });
                         rows.push_back(row);
                         // Blanks only the pushed copy. `row` keeps the base slug, so a further
                         // attempt tests that slug again.
                         if (taken) rows.back()["slug"] = "";
                         return true;
                       }));
  // The minter must never hand this id out again.
  if (out.success) node_ids::register_tombstone(state_dir, input.id);
  return out;
}

Result<NodePayload, ApiError> node_update(const fs::path& graph, std::string_view id, const NodeUpdateInput& input) {
  if (input.empty()) return nothing_done<Node>(graph);
  std::optional<Node> slot;
  return framed<Node>(graph, "node_update", slot, [&](Rows& rows) {
    // The planner changes the rows, so it must run before the node is decoded; a node read earlier
    // would write the old status back. If it refuses, the other fields of the request are dropped
    // as well.
    if (input.status && !patch::plan_status_on_rows(rows, id, *input.status)) return false;
    Json* row = row_of(rows, id);
    if (!row) return false;
    auto node = Node::from_json(*row);
    // An unknown priority ends here with the planned status already on the rows; returning false
    // keeps that from being stored.
    if (!node || !input.apply(*node)) return false;
    *row = node->to_json();
    slot = std::move(*node);
    return true;
  });
}

Result<BatchPayload, ApiError> node_batch_update(const fs::path& graph, const std::vector<std::string>& ids,
                                                 const NodeUpdateInput& input) {
  if (ids.empty() || input.empty()) return nothing_done<std::vector<Node>>(graph);
  // The set drops repeats, so its size can be compared with the number of rows changed: n-c, n-b,
  // n-c makes two wanted ids.
  const std::set<std::string> wanted(ids.begin(), ids.end());
  std::optional<std::vector<Node>> slot;
  return framed<std::vector<Node>>(graph, "node_batch_update", slot, [&](Rows& rows) {
    // The status of each wanted id is planned, in sorted order, before the loop below decodes a
    // row, so the nodes read there carry the new status.
    if (input.status)
      for (const auto& id : wanted)
        if (!patch::plan_status_on_rows(rows, id, *input.status)) return false;
    std::vector<Node> done;
    for (auto& row : rows) {
      const std::string* id = graph_store::entry_id_ref(row);
      if (!id || !wanted.contains(*id)) continue;
      auto node = Node::from_json(row);
      // A wanted row that does not decode is skipped here, and the count below then refuses the
      // batch.
      if (!node) continue;
      if (!input.apply(*node)) return false;
      row = node->to_json();
      done.push_back(std::move(*node));
    }
    // Catches ids without a usable row: with n-c and n-zz wanted and only n-c stored, one is done
    // against two wanted, and the edit to n-c is given up too.
    if (done.size() != wanted.size()) return false;
    slot = std::move(done);
    return true;
  });
}

Result<NodePayload, ApiError> node_delete(const fs::path& graph, std::string_view id) {
  std::optional<Node> slot;
  return framed<Node>(graph, "node_delete", slot, [&](Rows& rows) {
    bool decoded = false;
    // Removes every row with this id, not just the first, and the slot keeps the last one that
    // decoded. If none decoded, the edit returns false and the removal is not stored. Rows that
    // refer to the id are not touched here.
    std::erase_if(rows, [&](const Json& row) {
      const std::string* rid = graph_store::entry_id_ref(row);
      if (!rid || *rid != id) return false;
      if (auto n = Node::from_json(row)) {
        slot = std::move(*n);
        decoded = true;
      }
      return true;
    });
    return decoded;
  });
}

Result<NodePayload, ApiError> dispatch_set(const fs::path& graph, std::string_view id,
                                           const std::optional<model::Dispatch>& dispatch) {
  // The old dispatch is never merged: setting only a verb drops the earlier brief and model, and
  // no dispatch writes an empty one.
  return one_node(graph, "dispatch_set", id, [&](Node& n) { n.dispatch = dispatch.value_or(model::Dispatch{}); });
}

Result<NodePayload, ApiError> label_mutation(const fs::path& graph, std::string_view id, std::string_view label,
                                             bool add) {
  return one_node(graph, add ? "label_add" : "label_remove", id, [&](Node& n) {
    // Makes sure there is a list to edit. `value_or` copies the old tags before `emplace` replaces
    // them, and a node without tags gets an empty list, so even a removal leaves `tags` present.
    auto& tags = n.tags.emplace(n.tags.value_or(std::vector<std::string>{}));
    if (add) {
      if (std::find(tags.begin(), tags.end(), label) == tags.end()) tags.emplace_back(label);
    } else {
      std::erase(tags, label);
    }
  });
}

Result<NodePayload, ApiError> session_append(const fs::path& graph, std::string_view id,
                                             const model::SessionRecord& row) {
  return one_node(graph, "session_append", id, [&](Node& n) {
    // Records are not compared, so appending the same one twice stores it twice.
    if (!n.sessions) n.sessions.emplace();
    n.sessions->push_back(row);
  });
}

Result<NodePayload, ApiError> encounter_create(const fs::path& graph, std::string_view id,
                                               const EncounterInput& input) {
  return one_node(graph, "encounter_create", id, [&](Node& n) {
    model::Encounter e;
    // Taken inside the edit, so a repeated attempt stamps its own time, unlike the row of
    // `node_create`.
    e.created_at = time_text::isoformat(time_text::now());
    e.evidence = input.evidence;
    e.session_id = input.session_id;
    if (!n.encounters) n.encounters.emplace();
    n.encounters->push_back(std::move(e));
  });
}

Result<NodePayload, ApiError> pull_request_attach(const fs::path& graph, std::string_view id,
                                                  const PullRequestInput& input) {
  return one_node(graph, "pull_request_attach", id, [&](Node& n) {
    model::PullRequest pr;
    pr.number = input.number;
    pr.url = input.url;
    pr.note = input.note;
    // The first pull request fills the primary place and later ones queue behind it, with no check
    // for repeats: attaching 12, 13 and 13 gives 12 as primary and two entries for 13.
    if (!n.primary_pr) {
      n.primary_pr = std::move(pr);
      return;
    }
    if (!n.additional_prs) n.additional_prs.emplace();
    n.additional_prs->push_back(std::move(pr));
  });
}

Result<NodePayload, ApiError> edge_list(const fs::path& graph, std::string_view id, std::string_view other,
                                        RelationType type, bool create) {
  return one_node(graph, create ? "relation_create" : "relation_delete", id, [&](Node& n) {
    // The edge is kept on node `id` alone. For `blocks` it goes into `blocked_by`, so `other` is
    // the one that blocks `id`. `other` is never looked up and need not exist.
    auto& slot = type == RelationType::blocks    ? n.relations.blocked_by
                 : type == RelationType::related ? n.relations.related
                                                 : n.relations.supersedes;
    auto& list = slot.emplace(slot.value_or(std::vector<std::string>{}));
    if (create) {
      if (std::find(list.begin(), list.end(), other) == list.end()) list.emplace_back(other);
    } else {
      // Removes every copy; an absent id leaves the list as it was, and the write still commits.
      std::erase(list, other);
    }
  });
}

// `node` is always present, and null when nothing was written, so callers can read it without
// testing for the key.
Json reply_json(const NodePayload& p) {
  Json out = Json::object();
  out["success"] = p.success;
  out["node"] = p.node ? p.node->to_json() : Json(nullptr);
  out["version"] = p.version;
  return out;
}

// A refused batch answers null for `node`, not an empty array, which keeps it apart from a list of
// nodes.
Json reply_json(const BatchPayload& p) {
  Json out = Json::object();
  out["success"] = p.success;
  if (p.node) {
    Json arr = Json::array();
    for (const auto& n : *p.node) arr.push_back(n.to_json());
    out["node"] = std::move(arr);
  } else {
    out["node"] = nullptr;
  }
  out["version"] = p.version;
  return out;
}

}  // namespace jiv::backlog::api_writes
