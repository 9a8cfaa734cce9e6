/*
 * Serializes the records to JSON, as compact text appended to a caller's string or as a Json tree.
 * The public append_json and to_value overloads go through text_of or value_of, which make a fresh
 * writer and call the emit overload for the record. That emit opens an object, writes its members
 * through helpers such as put, opt and list, and recurses into nested records. The writers hold
 * the nesting state, so each begin call needs its matching end, and inside an object a key call
 * must come before each value.
 */
#include "board/backlog_model/records.h"

#include <cmath>
#include <concepts>
#include <vector>

namespace jiv::backlog_model {
namespace {

// Each record is described once, as a walk over a writer; the text writer and the
// value writer walk the same description, so their keys, order and omissions agree.

class TextWriter {
 public:
  // Holds a reference, so the string must outlive the writer; text already in it is kept.
  explicit TextWriter(std::string& out) : out_(out) {}
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(const char* k) {
    comma();
    json_text::append_compact_string(out_, k, false);
    out_ += ':';
    // Tells the next comma call that a value follows its key, so no separator goes between them.
    after_key_ = true;
  }
  void str(const std::string& s) {
    comma();
    json_text::append_compact_string(out_, s, false);
  }
  void null() {
    comma();
    out_ += "null";
  }
  void boolean(bool b) {
    comma();
    out_ += b ? "true" : "false";
  }
  void u64(std::uint64_t n) {
    comma();
    out_ += std::to_string(n);
  }
  void i64(std::int64_t n) {
    comma();
    out_ += std::to_string(n);
  }
  void f64(double d) {
    comma();
    // Goes through Json so that a number is formatted by the same code as one inside a value tree.
    json_text::append_compact(out_, Json(d), false);
  }
  void value(const Json& v) {
    comma();
    json_text::append_compact(out_, v, false);
  }

 private:
  void open(char c) {
    // The separator belongs to the enclosing level, so it must be settled before the new level is
    // pushed.
    comma();
    out_ += c;
    first_.push_back(true);
  }
  void close(char c) {
    out_ += c;
    // Uncovers the enclosing level, whose flag was already cleared when this container was opened,
    // so the next sibling gets a comma.
    first_.pop_back();
  }
  // Called before every key, value and opening bracket. For {"name":"ada","level":2} the first key
  // finds the flag true and clears it, each value uses up after_key_, and the second key finds the
  // flag false and writes the comma.
  void comma() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    // A value at the top level has no siblings and takes no separator.
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
  std::string& out_;
  // One flag per open container, innermost last: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// Builds the tree bottom-up: an open container sits on a stack and is attached to its parent only
// when it ends. The result is ready once the outermost container has been closed.
class ValueWriter {
 public:
  void begin_object() { push(Json::object()); }
  void end_object() { pop(); }
  void begin_array() { push(Json::array()); }
  void end_array() { pop(); }
  void key(const char* k) { key_ = k; }
  void str(const std::string& s) { put(Json(s)); }
  void null() { put(Json(nullptr)); }
  void boolean(bool b) { put(Json(b)); }
  void u64(std::uint64_t n) { put(Json(n)); }
  void i64(std::int64_t n) { put(Json(n)); }
  void f64(double d) { put(Json(d)); }
  void value(const Json& v) { put(v); }
  // Moves the result out, so call it once, after the walk.
  Json take() { return std::move(root_); }

 private:
  void push(Json v) {
    stack_.push_back(std::move(v));
    // Saves the key this container will be stored under, because keys written inside it overwrite
    // key_. The two stacks grow and shrink together.
    keys_.push_back(key_);
  }
  void pop() {
    Json v = std::move(stack_.back());
    stack_.pop_back();
    // Restores the container's own key. After a card's lead has written name and level, key_ holds
    // "level"; this brings back "lead" so the object lands under the right name.
    key_ = keys_.back();
    keys_.pop_back();
    // Must follow the pops, so that put sees the parent on top of the stack, or an empty stack for
    // the root.
    put(std::move(v));
  }
  // Files a finished value in one of three places: as the root when nothing is open, at the end of
  // an open array, or under the pending key of an open object.
  void put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().is_array()) {
      stack_.back().push_back(std::move(v));
    } else {
      // Appends without looking for an existing key. This keeps the members in writing order, and
      // it means an emit must write each key only once.
      json_text::members(stack_.back()).emplace_back(key_, std::move(v));
    }
  }
  std::vector<Json> stack_;
  std::vector<std::string> keys_;
  // The pending key; arrays ignore it.
  std::string key_;
  Json root_;
};

// Declared ahead so that the list writer finds every record's walk.
template <class W>
void emit(W& w, const Lead& v);
template <class W>
void emit(W& w, const Card& v);
template <class W>
void emit(W& w, const Cell& v);
template <class W>
void emit(W& w, const Lane& v);
template <class W>
void emit(W& w, const ColumnTotal& v);
template <class W>
void emit(W& w, const StatusTotal& v);
template <class W>
void emit(W& w, const Stats& v);
template <class W>
void emit(W& w, const EpicRef& v);
template <class W>
void emit(W& w, const Facets& v);
template <class W>
void emit(W& w, const Unavailable& v);
template <class W>
void emit(W& w, const Link& v);
template <class W>
void emit(W& w, const Query& v);
template <class W>
void emit(W& w, const Board& v);
template <class W>
void emit(W& w, const Note& v);
template <class W>
void emit(W& w, const SessionView& v);
template <class W>
void emit(W& w, const Pr& v);
template <class W>
void emit(W& w, const NodeView& v);

template <class W>
void put(W& w, const char* k, const std::string& v) {
  w.key(k);
  w.str(v);
}

template <class W>
void put(W& w, const char* k, std::uint64_t v) {
  w.key(k);
  w.u64(v);
}

// Only a real bool: a pointer or a number must not fall into it.
template <class W, class B>
requires std::same_as<B, bool>
void put(W& w, const char* k, B v) {
  // A bool argument matches this overload exactly, so it is not widened to 0 or 1 by the
  // std::uint64_t one.
  w.key(k);
  w.boolean(v);
}

// Keeps the key and writes null when the value is absent, so readers find the same keys on every
// record; omit is the counterpart that drops the key.
template <class W>
void opt(W& w, const char* k, const std::optional<std::string>& v) {
  w.key(k);
  if (v)
    w.str(*v);
  else
    w.null();
}

// A key left out when absent.
template <class W>
void omit(W& w, const char* k, const std::optional<std::string>& v) {
  if (!v) return;
  w.key(k);
  w.str(*v);
}

template <class W>
void strings(W& w, const char* k, const std::vector<std::string>& v) {
  w.key(k);
  w.begin_array();
  for (const auto& s : v) w.str(s);
  w.end_array();
}

template <class W, class T>
void list(W& w, const char* k, const std::vector<T>& v) {
  w.key(k);
  w.begin_array();
  // Overload resolution picks the emit for T, so an element type needs its own emit declared
  // above.
  for (const auto& x : v) emit(w, x);
  w.end_array();
}

template <class W>
void emit(W& w, const Lead& v) {
  w.begin_object();
  put(w, "name", v.name);
  put(w, "level", std::uint64_t{v.level});
  w.end_object();
}

template <class W>
void emit(W& w, const Card& v) {
  w.begin_object();
  put(w, "id", v.id);
  opt(w, "slug", v.slug);
  put(w, "title", v.title);
  put(w, "column", v.column);
  put(w, "order", v.order);
  w.key("rank");
  // JSON has no infinity or NaN, so a rank that is not finite is written as null, just like an
  // absent one.
  if (v.rank && std::isfinite(*v.rank))
    w.f64(*v.rank);
  else
    w.null();
  opt(w, "priority", v.priority);
  opt(w, "size", v.size);
  opt(w, "status", v.status);
  opt(w, "project", v.project);
  opt(w, "parent", v.parent);
  opt(w, "kind", v.kind);
  strings(w, "tags", v.tags);
  put(w, "blocked", v.blocked);
  put(w, "claimed", v.claimed);
  w.key("lead");
  if (v.lead)
    emit(w, *v.lead);
  else
    w.null();
  put(w, "live", v.live);
  opt(w, "created_at", v.created_at);
  opt(w, "completed_at", v.completed_at);
  opt(w, "updated_at", v.updated_at);
  put(w, "child_count", v.child_count);
  opt(w, "parent_title", v.parent_title);
  strings(w, "session_ids", v.session_ids);
  put(w, "encounters", v.encounters);
  put(w, "encounters_operator", v.encounters_operator);
  w.end_object();
}

template <class W>
void emit(W& w, const Cell& v) {
  w.begin_object();
  put(w, "column", v.column);
  // Written as stored, not counted from the cards, so whoever fills the cell must set it.
  put(w, "total", v.total);
  list(w, "cards", v.cards);
  w.end_object();
}

template <class W>
void emit(W& w, const Lane& v) {
  w.begin_object();
  put(w, "key", v.key);
  put(w, "title", v.title);
  list(w, "cells", v.cells);
  w.end_object();
}

template <class W>
void emit(W& w, const ColumnTotal& v) {
  w.begin_object();
  put(w, "column", v.column);
  put(w, "total", v.total);
  w.end_object();
}

template <class W>
void emit(W& w, const StatusTotal& v) {
  w.begin_object();
  put(w, "status", v.status);
  put(w, "total", v.total);
  w.end_object();
}

template <class W>
void emit(W& w, const Stats& v) {
  w.begin_object();
  list(w, "open", v.open);
  list(w, "statuses", v.statuses);
  list(w, "totals", v.totals);
  w.key("flow");
  // Already a Json value, so it is embedded unchanged.
  w.value(v.flow);
  w.end_object();
}

template <class W>
void emit(W& w, const EpicRef& v) {
  w.begin_object();
  put(w, "id", v.id);
  opt(w, "title", v.title);
  w.end_object();
}

template <class W>
void emit(W& w, const Facets& v) {
  w.begin_object();
  strings(w, "projects", v.projects);
  list(w, "epics", v.epics);
  strings(w, "leads", v.leads);
  strings(w, "priorities", v.priorities);
  strings(w, "sizes", v.sizes);
  strings(w, "statuses", v.statuses);
  strings(w, "kinds", v.kinds);
  strings(w, "tags", v.tags);
  w.end_object();
}

template <class W>
void emit(W& w, const Unavailable& v) {
  w.begin_object();
  put(w, "feature", v.feature);
  put(w, "reason", v.reason);
  w.end_object();
}

template <class W>
void emit(W& w, const Link& v) {
  w.begin_object();
  put(w, "id", v.id);
  opt(w, "title", v.title);
  opt(w, "column", v.column);
  opt(w, "status", v.status);
  w.end_object();
}

template <class W>
void emit(W& w, const Query& v) {
  w.begin_object();
  put(w, "lanes", std::string(lanes_name(v.lanes)));
  // The key is written only for the list view; a query without it is a kanban one.
  if (v.view == View::list) {
    put(w, "view", std::string("list"));
  }
  strings(w, "project", v.project);
  strings(w, "epic", v.epic);
  strings(w, "status", v.status);
  strings(w, "priority", v.priority);
  strings(w, "size", v.size);
  strings(w, "lead", v.lead);
  // Written as kind, although from_pairs reads this filter from the key type.
  strings(w, "kind", v.kind);
  strings(w, "tag", v.tag);
  opt(w, "q", v.q);
  // Left out when absent, whereas q just above becomes null.
  omit(w, "sort", v.sort);
  put(w, "all", v.all);
  w.end_object();
}

template <class W>
void emit(W& w, const Board& v) {
  w.begin_object();
  put(w, "schema", v.schema);
  w.key("version");
  if (v.version)
    w.i64(*v.version);
  else
    w.null();
  put(w, "backend", v.backend);
  put(w, "scope", v.scope);
  w.key("query");
  emit(w, v.query);
  // Nests through Lane, Cell and Card down to Lead, each level handled by its own emit on the same
  // writer.
  list(w, "lanes", v.lanes);
  w.key("stats");
  emit(w, v.stats);
  w.key("facets");
  emit(w, v.facets);
  list(w, "unavailable", v.unavailable);
  strings(w, "errors", v.errors);
  // Absent search keys drop the key entirely, unlike version, which stays as null.
  if (v.search_keys) {
    w.key("search_keys");
    w.value(*v.search_keys);
  }
  w.end_object();
}

template <class W>
void emit(W& w, const Note& v) {
  w.begin_object();
  opt(w, "ts", v.ts);
  put(w, "text", v.text);
  opt(w, "kind", v.kind);
  // From here on absent fields vanish. A note with only the text "only" comes out as
  // {"ts":null,"text":"only","kind":null}.
  omit(w, "author", v.author);
  omit(w, "comment_id", v.comment_id);
  omit(w, "reply_to", v.reply_to);
  omit(w, "state", v.state);
  omit(w, "state_ref", v.state_ref);
  omit(w, "agent_name", v.agent_name);
  omit(w, "model", v.model);
  omit(w, "working_node", v.working_node);
  omit(w, "source_session_id", v.source_session_id);
  w.end_object();
}

template <class W>
void emit(W& w, const SessionView& v) {
  w.begin_object();
  opt(w, "phase", v.phase);
  opt(w, "harness", v.harness);
  opt(w, "session_id", v.session_id);
  opt(w, "model", v.model);
  opt(w, "started_at", v.started_at);
  opt(w, "ended_at", v.ended_at);
  opt(w, "agent", v.agent);
  put(w, "action", v.action);
  opt(w, "reason", v.reason);
  opt(w, "command", v.command);
  w.end_object();
}

template <class W>
void emit(W& w, const Pr& v) {
  w.begin_object();
  put(w, "number", v.number);
  opt(w, "url", v.url);
  opt(w, "merge_status", v.merge_status);
  w.end_object();
}

template <class W>
void emit(W& w, const NodeView& v) {
  w.begin_object();
  w.key("card");
  emit(w, v.card);
  w.key("details");
  // The key is always written, so absent details and details that hold null look the same to a
  // reader.
  w.value(v.details ? *v.details : Json(nullptr));
  w.key("current_state");
  w.value(v.current_state);
  opt(w, "plan_path", v.plan_path);
  opt(w, "cwd", v.cwd);
  opt(w, "difficulty", v.difficulty);
  // The kind and the two times below are the view's own fields, written in addition to those
  // inside card.
  opt(w, "kind", v.kind);
  opt(w, "created_at", v.created_at);
  opt(w, "completed_at", v.completed_at);
  opt(w, "origin", v.origin);
  opt(w, "origin_evidence", v.origin_evidence);
  list(w, "children", v.children);
  list(w, "contained", v.contained);
  list(w, "blocked_by", v.blocked_by);
  list(w, "blocks", v.blocks);
  list(w, "related", v.related);
  list(w, "parent", v.parent);
  list(w, "sessions", v.sessions);
  list(w, "prs", v.prs);
  list(w, "notes", v.notes);
  w.key("decisions");
  // Decisions are raw Json values with no emit overload, so the array is written by hand instead
  // of through list.
  w.begin_array();
  for (const auto& d : v.decisions) w.value(d);
  w.end_array();
  list(w, "unavailable", v.unavailable);
  w.end_object();
}

// Each call starts a writer with no open level, so no comma is put before the record. A caller
// appending several records in a row must write the separators itself.
template <class T>
void text_of(std::string& out, const T& v) {
  TextWriter w(out);
  emit(w, v);
}

template <class T>
Json value_of(const T& v) {
  ValueWriter w;
  emit(w, v);
  return w.take();
}

}  // namespace

const char* lanes_name(LanesBy lanes) {
  switch (lanes) {
    case LanesBy::epic:
      return "epic";
    case LanesBy::none:
      return "none";
    case LanesBy::project:
      // Leaves the switch for the shared return below, which also gives a value outside the
      // enumerators a name. With no default label, compilers can warn when a new enumerator is not
      // handled.
      break;
  }
  return "project";
}

const char* view_name(View view) { return view == View::list ? "list" : "kanban"; }

// These overloads are the way in from other files, since the templates above are local to this
// one. A new record needs its emit, an overload here and its declaration in the header; to_text
// then works for it as well.
void append_json(std::string& out, const Card& v) { text_of(out, v); }
void append_json(std::string& out, const Lead& v) { text_of(out, v); }
void append_json(std::string& out, const Cell& v) { text_of(out, v); }
void append_json(std::string& out, const Lane& v) { text_of(out, v); }
void append_json(std::string& out, const ColumnTotal& v) { text_of(out, v); }
void append_json(std::string& out, const StatusTotal& v) { text_of(out, v); }
void append_json(std::string& out, const Stats& v) { text_of(out, v); }
void append_json(std::string& out, const EpicRef& v) { text_of(out, v); }
void append_json(std::string& out, const Facets& v) { text_of(out, v); }
void append_json(std::string& out, const Unavailable& v) { text_of(out, v); }
void append_json(std::string& out, const Link& v) { text_of(out, v); }
void append_json(std::string& out, const Query& v) { text_of(out, v); }
void append_json(std::string& out, const Board& v) { text_of(out, v); }
void append_json(std::string& out, const Note& v) { text_of(out, v); }
void append_json(std::string& out, const SessionView& v) { text_of(out, v); }
void append_json(std::string& out, const Pr& v) { text_of(out, v); }
void append_json(std::string& out, const NodeView& v) { text_of(out, v); }

// Only some records have a tree form; Board, Query and Stats, for example, are written as text
// only.
Json to_value(const Card& v) { return value_of(v); }
Json to_value(const Lead& v) { return value_of(v); }
Json to_value(const Link& v) { return value_of(v); }
Json to_value(const Facets& v) { return value_of(v); }
Json to_value(const EpicRef& v) { return value_of(v); }
Json to_value(const Unavailable& v) { return value_of(v); }
Json to_value(const Note& v) { return value_of(v); }
Json to_value(const SessionView& v) { return value_of(v); }
Json to_value(const Pr& v) { return value_of(v); }
Json to_value(const NodeView& v) { return value_of(v); }

}  // namespace jiv::backlog_model
