/*
 * Gathers journal rows, escalation pages and lane lines into one sorted list of attention items,
 * and writes such lists as JSON. `project` reduces the journal to the newest row of each question,
 * drops closed questions and pages that are not open, marks answered items and sorts. Question
 * rows and pages both end in the same readiness check, which fills `missing` and `ready`.
 * `attach_reach` is a separate step for a finished list, as it needs the registry. For output, one
 * set of emit templates describes the records and drives either a value builder or a text
 * appender.
 */
#include "needs/attention/attention.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/digest/short_hash.h"
#include "base/text/text.h"
#include "needs/escalation/escalation.h"
#include "registry/row/registry_doc.h"

namespace jiv::attention {

namespace {

// Whitespace alone counts as blank, so a field filled with spaces is still reported as missing.
bool blank(const std::optional<std::string>& v) { return !v || text::trim(*v).empty(); }

// Accepts a null pointer, so the result of a lookup can be passed on unchecked. A value of another
// type reads as absent and is not converted.
std::optional<std::string> string_at(const Json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Looks at the row itself and not under `data`. That suits `type` and `ts`, where `data_first`
// would let a payload member of the same name win.
std::optional<std::string> top_string(const Json& row, const char* key) {
  if (!row.is_object()) return std::nullopt;
  auto v = row.find(key);
  return v == row.end() ? std::nullopt : string_at(&*v);
}

// A null or non-object parent gives none, which lets the callers read key after key without first
// testing the parent.
std::optional<std::string> member_string(const Json* obj, const char* key) {
  if (!obj || !obj->is_object()) return std::nullopt;
  auto v = obj->find(key);
  return v == obj->end() ? std::nullopt : string_at(&*v);
}

// Elements that are not strings are dropped and the rest keep their order; a value that is not a
// list gives an empty result.
std::vector<std::string> strings_of(const Json* list) {
  std::vector<std::string> out;
  if (list && list->is_array())
    for (const auto& e : *list)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// A non-negative JSON integer, cut to its low 32 bits.
std::optional<std::uint32_t> count_of(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  // An integer set from a signed type in code is stored as signed even when it is not negative, so
  // it misses the test above and is taken here. -1, 2.5 and the string "2" all give none.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Has to run after the item's other fields are filled, because `problems` reads them as they
// stand. A later change to the item does not update either result.
void finish_readiness(AttentionItem& item) {
  item.missing = problems(item);
  item.ready = item.missing.empty();
}

// Pages hold unset fields as empty strings, while items use absent optionals, which the writers
// leave out.
std::optional<std::string> unless_empty(const std::string& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

// A member under `data` wins over one of the same name on the row, even when its value is null or
// of an unexpected type; the row is then not consulted. The pointer leads into `row`, so it must
// not outlive it.
const Json* data_first(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  if (auto d = row.find("data"); d != row.end() && d->is_object())
    if (auto v = d->find(key); v != d->end()) return &*v;
  if (auto v = row.find(key); v != row.end()) return &*v;
  return nullptr;
}

namespace {

// Each record's JSON form is described once (the emit functions below) and
// walked by one of two writers: one builds a JSON value, the other appends the
// compact text at once, for a list too long to build as a value first.
class ValueWriter {
 public:
  // Moves the root out, so it is meant to be called once, after the outermost `end`.
  Json take() { return std::move(root_); }
  void begin_object(const char* key) { open(key, Json::object()); }
  void begin_array(const char* key) { open(key, Json::array()); }
  // The value already sits inside its parent, so closing it only drops the pointer.
  void end() { stack_.pop_back(); }
  void text(const char* key, const std::string& v) { put(key, Json(v)); }
  void flag(const char* key, bool v) { put(key, Json(v)); }
  void count(const char* key, std::uint32_t v) { put(key, Json(v)); }
  void texts(const char* key, const std::vector<std::string>& v) { put(key, Json(v)); }

 private:
  // Only the innermost open value is written to, so the places of the outer
  // ones stay where they are until it is ended.
  Json& put(const char* key, Json v) {
    // With nothing open, the value becomes the root and its key is ignored. Otherwise a key means
    // that the parent is an object, and a null key that it is an array.
    if (stack_.empty()) return root_ = std::move(v);
    Json& parent = *stack_.back();
    if (key) return parent[key] = std::move(v);
    parent.push_back(std::move(v));
    return parent.back();
  }
  void open(const char* key, Json v) { stack_.push_back(&put(key, std::move(v))); }
  Json root_;
  std::vector<Json*> stack_;
};

// Appends to the caller's string as it goes. `closers_` and `first_` are parallel stacks with one
// entry per open object or array: the character that ends it, and whether it is still empty. An
// `end` without a matching begin would read from empty stacks.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}
  void begin_object(const char* key) { open(key, '{', '}'); }
  void begin_array(const char* key) { open(key, '[', ']'); }
  void end() {
    out_ += closers_.back();
    closers_.pop_back();
    first_.pop_back();
  }
  void text(const char* key, const std::string& v) {
    separate(key);
    json_text::append_compact_string(out_, v, false);
  }
  void flag(const char* key, bool v) {
    separate(key);
    out_ += v ? "true" : "false";
  }
  void count(const char* key, std::uint32_t v) {
    separate(key);
    out_ += std::to_string(v);
  }
  void texts(const char* key, const std::vector<std::string>& v) {
    // Going through `begin_array` lets the usual bookkeeping place the commas; an empty vector
    // writes `[]`.
    begin_array(key);
    for (const auto& s : v) text(nullptr, s);
    end();
  }

 private:
  // Runs before a value is written and decides on the comma. In `{"n":1,"text":"a"}` the first
  // member finds the flag true, writes no comma and clears it; the second finds it false and
  // writes one. At the root no container is open, so there is neither flag nor comma.
  void separate(const char* key) {
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
    if (key) {
      json_text::append_compact_string(out_, key, false);
      out_ += ':';
    }
  }
  void open(const char* key, char opener, char closer) {
    // Has to come before the pushes: the comma and key belong to the enclosing container, while
    // the new entry starts out as still empty.
    separate(key);
    out_ += opener;
    closers_.push_back(closer);
    first_.push_back(true);
  }
  std::string& out_;
  std::string closers_;
  std::vector<bool> first_;
};

// An absent value writes no member at all, rather than a null.
template <class W>
void put(W& w, const char* key, const std::optional<std::string>& v) {
  if (v) w.text(key, *v);
}

// An empty list is left out. Where it must show, the caller uses `texts` directly, as is done for
// `missing`.
template <class W>
void put(W& w, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) w.texts(key, v);
}

template <class W>
void emit(W& w, const char* key, const Asker& a) {
  w.begin_object(key);
  w.text("handle", a.handle);
  put(w, "session_id", a.session_id);
  put(w, "harness", a.harness);
  put(w, "rank", a.rank);
  // Unknown and false are both left out, so a reader sees this member only when it is true.
  if (a.live && *a.live) w.flag("live", true);
  put(w, "reach", a.reach);
  w.end();
}

template <class W>
void emit(W& w, const char* key, const Recommendation& r) {
  w.begin_object(key);
  w.count("option", r.option);
  w.text("why", r.why);
  put(w, "downside", r.downside);
  w.end();
}

template <class W>
void emit(W& w, const char* key, const ItemOption& opt) {
  w.begin_object(key);
  w.count("n", opt.n);
  w.text("text", opt.text);
  put(w, "next", opt.next);
  put(w, "pros", opt.pros);
  put(w, "cons", opt.cons);
  w.end();
}

// The text form lists members in the order of these calls, so moving a line changes the output.
template <class W>
void emit(W& w, const char* key, const AttentionItem& item) {
  w.begin_object(key);
  put(w, "recovery_batch", item.recovery_batch);
  w.text("id", item.id);
  w.text("kind", item.kind);
  w.text("title", item.title);
  put(w, "body", item.body);
  w.text("project", item.project);
  w.text("priority", item.priority);
  w.text("created_at", item.created_at);
  put(w, "deadline", item.deadline);
  put(w, "on_silence", item.on_silence);
  put(w, "class", item.class_);
  put(w, "blocks", item.blocks);
  put(w, "subject", item.subject);
  if (item.asker) emit(w, "asker", *item.asker);
  put(w, "node", item.node);
  put(w, "blocked_because", item.blocked_because);
  put(w, "options_rationale", item.options_rationale);
  if (item.recommendation) emit(w, "recommendation", *item.recommendation);
  if (!item.options.empty()) {
    w.begin_array("options");
    for (const auto& opt : item.options) emit(w, nullptr, opt);
    w.end();
  }
  put(w, "unknowns", item.unknowns);
  put(w, "reversible", item.reversible);
  put(w, "cost_if_wrong", item.cost_if_wrong);
  put(w, "meanwhile", item.meanwhile);
  // `ready` and `missing` are written even when false or empty, unlike the optional members around
  // them.
  w.flag("ready", item.ready);
  w.texts("missing", item.missing);
  w.text("state", item.state);
  if (item.settled) w.flag("settled", true);
  w.end();
}

template <class W>
void emit(W& w, const char* key, const Answered& a) {
  w.begin_object(key);
  w.text("id", a.id);
  w.text("title", a.title);
  put(w, "asker", a.asker);
  w.text("answer", a.answer);
  put(w, "rung", a.rung);
  put(w, "outcome", a.outcome);
  w.text("at", a.at);
  w.end();
}

// Here an empty list still writes `[]`. With a null key this makes the outermost array of both
// JSON forms.
template <class W, class T>
void emit(W& w, const char* key, const std::vector<T>& list) {
  w.begin_array(key);
  for (const auto& e : list) emit(w, nullptr, e);
  w.end();
}

template <class T>
Json value_of(const T& record) {
  ValueWriter w;
  emit(w, nullptr, record);
  return w.take();
}

}  // namespace

Json to_json(const Asker& a) { return value_of(a); }
Json to_json(const Recommendation& r) { return value_of(r); }
Json to_json(const ItemOption& o) { return value_of(o); }
Json to_json(const AttentionItem& item) { return value_of(item); }
Json to_json(const Answered& a) { return value_of(a); }
Json to_json(const std::vector<AttentionItem>& items) { return value_of(items); }
Json to_json(const std::vector<Answered>& answers) { return value_of(answers); }

// Keeps what `out` already holds, so a list can be placed inside a larger text.
void append_json(std::string& out, const std::vector<AttentionItem>& items) {
  TextWriter w(out);
  emit(w, nullptr, items);
}

// Numbers the options from 1 by their place, the same counting `problems` uses for the recommended
// option.
std::vector<ItemOption> options_from_escalation(const std::vector<escalation::EscalationOption>& options) {
  std::vector<ItemOption> out;
  out.reserve(options.size());
  for (std::size_t i = 0; i < options.size(); ++i)
    out.push_back(ItemOption{static_cast<std::uint32_t>(i + 1), options[i].text, unless_empty(options[i].next), {}, {}});
  return out;
}

// Takes plain strings and objects. An element of another type still becomes an option, with no
// text, so later ones keep their positions and `problems` can name the gap: `["a", 5, "c"]` gives
// options 1, 2 and 3, the second without text.
std::vector<ItemOption> options_from_json(const Json& elements) {
  std::vector<ItemOption> out;
  if (!elements.is_array()) return out;
  std::uint32_t position = 0;
  for (const auto& e : elements) {
    ++position;
    ItemOption opt;
    opt.n = position;
    if (e.is_string()) {
      opt.text = e.get<std::string>();
    } else if (e.is_object()) {
      auto n = e.find("n");
      // A given `n` replaces the position for this option only. `[{"n":7}, "b"]` gives 7 and then
      // 2, because the count goes on by place.
      if (auto given = count_of(n == e.end() ? nullptr : &*n)) opt.n = *given;
      opt.text = member_string(&e, "text").value_or("");
      opt.next = member_string(&e, "next");
      auto pros = e.find("pros");
      opt.pros = strings_of(pros == e.end() ? nullptr : &*pros);
      auto cons = e.find("cons");
      opt.cons = strings_of(cons == e.end() ? nullptr : &*cons);
    }
    out.push_back(std::move(opt));
  }
  return out;
}

// Priorities compare as plain text: "high" comes first because h sorts before n, so a new priority
// name would take its alphabetical place. Within one priority the later `created_at` comes first,
// and an empty one, as on lane items, comes last. The id settles ties, so the order does not
// depend on the input's.
bool item_before(const AttentionItem& a, const AttentionItem& b) {
  if (a.priority != b.priority) return a.priority < b.priority;
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.id < b.id;
}

bool answer_before(const Answered& a, const Answered& b) { return a.at > b.at; }

void sort_items(std::vector<AttentionItem>& items) {
  // An item is large: the order is found on positions, and each item then
  // moves once.
  std::vector<std::size_t> order(items.size());
  // After the sort, `order[k]` holds the old position of the item that belongs at place k.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return item_before(items[a], items[b]); });
  std::vector<AttentionItem> sorted;
  sorted.reserve(items.size());
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// Newest first; the stable sort keeps answers with equal times in the order they were given.
void sort_answers(std::vector<Answered>& answers) { std::stable_sort(answers.begin(), answers.end(), answer_before); }

// Lists in a fixed order what an item still lacks. Kinds other than question and pin have no
// demands and give an empty list, which `finish_readiness` reads as ready. A pin stops after the
// four shared checks, while a question goes on to its options, recommendation and the rest.
std::vector<std::string> problems(const AttentionItem& item) {
  std::vector<std::string> out;
  const bool question = item.kind == "question";
  if (!question && item.kind != "pin") return out;
  if (!item.asker || text::trim(item.asker->handle).empty()) out.emplace_back("missing asker");
  if (blank(item.node)) out.emplace_back("missing node");
  if (blank(item.blocked_because)) out.emplace_back("missing blocked_because");
  if (blank(item.unknowns)) out.emplace_back("missing unknowns");
  if (!question) return out;
  if (item.options.size() < 2) out.emplace_back("fewer than two options");
  // `p` is the option's place counted from 1, not its `n`, so the messages stay unambiguous when
  // numbers repeat.
  for (std::size_t p = 1; p <= item.options.size(); ++p) {
    const auto& opt = item.options[p - 1];
    if (text::trim(opt.text).empty()) out.push_back(fmt::format("option {} has no text", p));
    if (blank(opt.next)) out.push_back(fmt::format("option {} has no next", p));
  }
  if (blank(item.options_rationale)) out.emplace_back("missing options_rationale");
  if (!item.recommendation) {
    out.emplace_back("missing recommendation");
  } else {
    // Checked against the number of options rather than their `n`: with two options, 1 and 2 pass
    // while 0 and 3 are reported.
    if (item.recommendation->option == 0 || item.recommendation->option > item.options.size())
      out.emplace_back("recommendation outside the options");
    if (text::trim(item.recommendation->why).empty()) out.emplace_back("recommendation has no why");
  }
  if (!item.reversible || item.reversible->empty()) out.emplace_back("missing reversible");
  if (item.reversible == "costly" && blank(item.cost_if_wrong)) out.emplace_back("missing cost_if_wrong");
  // Absent and empty values were reported as missing above, so they are skipped here to avoid a
  // second message. The match is exact, so "Yes" counts as unknown.
  if (item.reversible && !item.reversible->empty() && *item.reversible != "yes" && *item.reversible != "no" &&
      *item.reversible != "costly")
    out.push_back("unknown reversible: " + *item.reversible);
  if (blank(item.meanwhile)) out.emplace_back("missing meanwhile");
  return out;
}

// Only the lack of a string `question_id` refuses the row. Other gaps leave their fields unset and
// show up in `missing` through the final readiness check.
std::optional<AttentionItem> item_from_question_row(const Json& row, std::string created_at) {
  auto qid = string_at(data_first(row, "question_id"));
  if (!qid) return std::nullopt;
  const Json* context = data_first(row, "context");
  // A context of another type is treated as absent, so the `ctx` lookups below give none.
  if (context && !context->is_object()) context = nullptr;
  auto ctx = [&](const char* key) { return member_string(context, key); };

  AttentionItem item;
  item.recovery_batch = top_string(row, "_recovery_batch");
  item.id = *qid;
  if (const Json* options = data_first(row, "options")) item.options = options_from_json(*options);
  auto ask = string_at(data_first(row, "ask"));
  // Options make the row a question whatever `ask` holds. Without options a non-empty `ask` makes
  // it a pin; a row with neither stays a question and is then reported for having too few options.
  item.kind = (!item.options.empty() || !ask || ask->empty()) ? "question" : "pin";
  if (auto q = string_at(data_first(row, "question"))) {
    // The title is the first line and the body keeps the whole text. For "Ship it?\r\nDetails" the
    // view is cut at the newline and then loses the carriage return, leaving "Ship it?".
    std::string_view first(*q);
    if (auto nl = first.find('\n'); nl != std::string_view::npos) {
      first = first.substr(0, nl);
      if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    }
    item.title = std::string(first);
    if (!q->empty()) item.body = *q;
  }
  if (auto cwd = string_at(data_first(row, "cwd"))) {
    // Takes the last part of the path: in "/srv/app" the last slash is at 4, so the project is
    // "app". A path without a slash is used whole.
    auto cut = cwd->rfind('/');
    item.project = cut == std::string::npos ? *cwd : cwd->substr(cut + 1);
  }
  item.created_at = std::move(created_at);
  item.deadline = ctx("deadline");
  item.on_silence = ctx("on_silence");
  item.class_ = ctx("class");
  item.blocks = strings_of(data_first(row, "blocks"));
  // Reads `class_` and `blocks`, so it has to follow both assignments; either one raises the
  // priority.
  item.priority = (item.class_ || !item.blocks.empty()) ? "high" : "normal";
  item.subject = string_at(data_first(row, "subject"));
  // The handle decides whether there is an asker. Without it the session, harness, rank and reach
  // are not recorded, even if the row has them.
  if (auto handle = string_at(data_first(row, "asker"))) {
    Asker a;
    a.handle = *handle;
    a.session_id = string_at(data_first(row, "session_id"));
    a.harness = ctx("harness");
    a.rank = ctx("rank");
    a.reach = ctx("reach");
    item.asker = std::move(a);
  }
  item.node = string_at(data_first(row, "node"));
  item.blocked_because = ctx("blocked_because");
  item.options_rationale = ctx("options_rationale");
  if (context) {
    auto rec = context->find("recommendation");
    if (rec != context->end() && rec->is_object()) {
      auto opt = rec->find("option");
      // A recommendation without a usable option number is dropped and later reported as missing.
      // One without a `why` is kept with an empty text, which gets its own message.
      if (auto n = count_of(opt == rec->end() ? nullptr : &*opt))
        item.recommendation = Recommendation{*n, member_string(&*rec, "why").value_or(""), member_string(&*rec, "downside")};
    }
  }
  item.unknowns = ctx("unknowns");
  item.reversible = ctx("reversible");
  item.cost_if_wrong = ctx("cost_if_wrong");
  item.meanwhile = ctx("meanwhile");
  finish_readiness(item);
  return item;
}

// A page becomes a high-priority question whatever it holds. The `note-` prefix is part of the id,
// so an answer has to name that full id to match.
AttentionItem item_from_note(std::string_view stem, const escalation::Escalation& page) {
  AttentionItem item;
  item.id = "note-" + std::string(stem);
  item.kind = "question";
  item.title = page.title;
  item.body = unless_empty(page.decided);
  item.priority = "high";
  item.created_at = page.raised_at;
  item.deadline = unless_empty(page.deadline);
  item.on_silence = unless_empty(page.on_silence);
  item.class_ = unless_empty(page.class_);
  // The page's node serves twice, as the item's own node and as the one thing it blocks.
  if (page.node) item.blocks.push_back(*page.node);
  if (!page.raised_by.empty()) item.asker = Asker{page.raised_by, {}, {}, {}, {}, {}};
  item.node = page.node;
  item.blocked_because = unless_empty(page.why_now);
  if (page.recommend)
    item.recommendation = Recommendation{static_cast<std::uint32_t>(*page.recommend), page.recommendation, {}};
  item.options = options_from_escalation(page.options);
  finish_readiness(item);
  return item;
}

// The id depends on the text alone: an unchanged entry keeps it from run to run, an edited one
// gets a new id, and equal texts share one.
std::string lane_item_id(std::string_view text) { return fmt::format("mine-{:016x}", digest::fnv1a64(text)); }

std::vector<AttentionItem> project(std::string_view journal_text,
                                   const std::vector<std::pair<std::string, std::string>>& pages,
                                   std::string_view lane_text) {
  // Answers and closings are collected over the whole journal before an item is built, so they
  // count wherever they stand relative to the question's row.
  std::unordered_set<std::string> answered, closed;
  // Each id's newest row, in the order the ids were first seen.
  std::unordered_map<std::string, std::size_t> slot_of;
  std::vector<std::pair<std::string, Json>> newest;
  std::size_t at = 0;
  while (at <= journal_text.size()) {
    std::size_t nl = journal_text.find('\n', at);
    std::string_view line =
        journal_text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // With no newline left, `at` moves one past the size and ends the loop, so a last line without
    // a newline is still read. A text that ends in a newline yields one more empty line, which is
    // skipped below.
    at = nl == std::string_view::npos ? journal_text.size() + 1 : nl + 1;
    line = text::trim(line);
    if (line.empty()) continue;
    // A cheap search that spares most unrelated lines the JSON parse. The first word also matches
    // `operator_question_closed`, so two searches cover three types. A line that merely mentions a
    // word gets through and is sorted out by its `type`.
    if (line.find("operator_question") == std::string_view::npos &&
        line.find("attention_answer") == std::string_view::npos)
      continue;
    auto row = json_text::parse(line);
    if (!row || !row->is_object()) continue;
    auto type = top_string(*row, "type");
    if (!type) continue;
    if (*type == "attention_answer") {
      // A superseded answer is passed over, so it does not mark its item as answered.
      if (auto d = row->find("data"); d != row->end() && d->is_object())
        if (auto s = d->find("superseded"); s != d->end() && s->is_boolean() && s->get<bool>()) continue;
      if (auto id = string_at(data_first(*row, "item_id"))) answered.insert(*id);
    } else if (*type == "operator_question_closed") {
      if (auto id = string_at(data_first(*row, "question_id"))) closed.insert(*id);
    } else if (*type == "operator_question") {
      if (auto id = string_at(data_first(*row, "question_id"))) {
        // `newest.size()` is the slot a new id is about to take. The map copies the id here,
        // before it is moved into `newest`.
        auto [slot, fresh] = slot_of.try_emplace(*id, newest.size());
        if (fresh)
          newest.emplace_back(std::move(*id), std::move(*row));
        else
          newest[slot->second].second = std::move(*row);
      }
    }
  }

  std::vector<AttentionItem> items;
  items.reserve(newest.size());
  for (auto& [id, row] : newest) {
    if (!closed.contains(id)) {
      // The time comes from the newest row, so a question asked again moves up to its later time.
      if (auto item = item_from_question_row(row, top_string(row, "ts").value_or(""))) {
        // An answered item stays in the list with its state changed, whereas a closed one is left
        // out.
        if (answered.contains(item->id)) item->state = "answered";
        items.push_back(std::move(*item));
      }
    }
    // Freed while it is still in the cache rather than all at the end.
    row = Json();
  }
  for (const auto& [stem, page_text] : pages) {
    escalation::Escalation page = escalation::parse(page_text);
    if (page.status != "open") continue;
    AttentionItem item = item_from_note(stem, page);
    if (answered.contains(item.id)) item.state = "answered";
    items.push_back(std::move(item));
  }
  at = 0;
  while (at < lane_text.size()) {
    std::size_t nl = lane_text.find('\n', at);
    std::string_view line = lane_text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? lane_text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    // Only an unchecked box counts, at whatever indent, since leading whitespace is already gone.
    // The marker is six characters long, which is the 6 cut off below.
    if (!line.starts_with("- [ ] ")) continue;
    std::string_view rest = text::trim(line.substr(6));
    // An entry with `-> ` anywhere in its text is left out, as is one with nothing after the box.
    if (rest.empty() || rest.find("-> ") != std::string_view::npos) continue;
    // Lane items are neither matched against the answers nor run through the readiness check, so
    // they keep the record's defaults for both.
    AttentionItem item;
    item.id = lane_item_id(rest);
    item.kind = "mine";
    item.title = std::string(rest);
    item.project = "user";
    item.priority = "normal";
    items.push_back(std::move(item));
  }
  sort_items(items);
  return items;
}

void attach_reach(std::vector<AttentionItem>& items, const state::Registry& registry) {
  for (auto& item : items) {
    // A reach that is already set is left alone, and `live` is then not touched either. An asker
    // the registry does not know, or does not list as alive, also stays as it was, so this step
    // turns `live` on but not off.
    if (!item.asker || item.asker->reach) continue;
    const auto* row = registry.find(item.asker->handle);
    if (!row || row->liveness != "alive") continue;
    item.asker->live = true;
    // Uses the name from the registry row, not the handle the item came with.
    item.asker->reach = "jiv agents attach " + row->name;
  }
}

}  // namespace jiv::attention
