/*
 * Evaluates a table of rules when an agent session stops, and answers the hook with JSON on
 * stdout. The hook payload, the session transcript and a per-session cursor file tell which turn
 * is ending and which journal events are new. Rows for the stop itself are checked once per call,
 * the other rows against the new events, and a row fires when its named predicates hold. A firing
 * is written back to the same journal, which a later stop reads as the ledger of what already
 * fired. The caller then starts the operator notices and prints at most one blocking decision.
 */
#include "hooks/rules/event_rules.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "evidence/scrape/scrape.h"
#include "home/paths/paths.h"
#include "hooks/core/payload.h"
#include "hooks/rules/internal/compiled_rows.h"
#include "journal/event_store/query.h"
#include "os/safe_read/safe_read.h"
#include "plans/decision_trace/decision_trace.h"
#include "registry/identity/identity.h"

extern char** environ;

namespace jiv::embedded {
extern const std::string_view event_rules_toml;
}

namespace jiv::event_rules {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using agents_config::ConfigValue;

namespace {

// 30 minutes (30 * 60 * 1000). It bounds the turn when no user turn can be dated, and the first
// journal read when there is no cursor time.
constexpr int64_t kLookBackMs = 1800000;
constexpr int64_t kDayMs = 86400000;
// How many times one stop rule may block under one trace key before the stop is let through.
constexpr size_t kBlockCap = 3;
constexpr size_t kTranscriptCap = 64u << 20;

// Returns a pointer into v, so it is valid only while v lives unchanged. A missing key and a step
// through a non-object both give null.
const Json* at(const Json& v, std::initializer_list<const char*> path) {
  const Json* cur = &v;
  for (const char* k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// A value of another type counts as missing. Comparing the result with an optional therefore needs
// no null check: an absent field is simply unequal to "user" or "route".
std::optional<std::string> str_at(const Json& v, std::initializer_list<const char*> path) {
  const Json* p = at(v, path);
  if (!p || !p->is_string()) return std::nullopt;
  return p->get<std::string>();
}

// A failed query and one without matches both return an empty list; pass ok to tell them apart.
// Lines that do not parse are dropped. With no since, the query has no lower time bound.
std::vector<Json> journal_events(const fs::path& journal, std::vector<std::string> types, std::optional<int64_t> since,
                                 bool* ok = nullptr) {
  std::vector<Json> out;
  auto q = event_store::EventQuery::of_types(std::move(types));
  q.since_ms = since;
  auto rows = event_store::query_events(journal, q);
  if (ok) *ok = static_cast<bool>(rows);
  if (!rows) return out;
  for (const auto& r : *rows) {
    auto v = json_text::parse(r.line);
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

// Accepts two transcript shapes: a top-level type "user", or a payload whose role is "user". In
// the first shape, isMeta set to true rejects the row at once.
bool is_user_turn(const Json& row) {
  if (str_at(row, {"type"}) == std::optional<std::string>("user")) {
    const Json* meta = at(row, {"isMeta"});
    return !(meta && meta->is_boolean() && meta->get<bool>());
  }
  return str_at(row, {"payload", "role"}) == std::optional<std::string>("user");
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// True for a line that starts with "Approval:", or for an open question together with at least two
// numbered options. "Pick one?\n1. red\n2) blue" has one ask and two options, so it holds; the
// same question with one option does not.
bool last_message_decision_ask(std::string_view msg) {
  std::string_view rest = msg;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = text::trim(line, text::Blanks::Unicode);
    if (line.size() >= 9 && line.substr(0, 9) == "Approval:") return true;
  }
  if (msg.empty() || asks_in(msg).empty()) return false;
  int options = 0;
  size_t p = 0;
  while (p < msg.size()) {
    // A number has to open the message or follow a blank, so the digit in "v2. " starts no option.
    bool starts = (p == 0 || ascii_space(msg[p - 1])) && msg[p] >= '0' && msg[p] <= '9';
    if (starts) {
      size_t q = p;
      while (q < msg.size() && msg[q] >= '0' && msg[q] <= '9') ++q;
      // The mark must be followed by a blank, which keeps decimals such as "3.5" from counting.
      if (q + 1 < msg.size() && (msg[q] == ')' || msg[q] == '.') && ascii_space(msg[q + 1])) {
        ++options;
        // Resumes on the blank after the mark, so a number right behind it can still start an
        // option.
        p = q + 1;
        continue;
      }
    }
    ++p;
  }
  return options >= 2;
}

// The first three predicates work from ctx alone; the rest need an event and are false without
// one. An unknown name is false too, which predicate() turns into true under "not:".
bool raw_predicate(const Ctx& ctx, std::string_view name, const Json* ev) {
  if (name == "promoted") return decision_trace::actor_kind_in(ctx.agents_home, ctx.handle, "hook") == "lead";
  if (name == "last_message_decision_ask") return last_message_decision_ask(ctx.last_assistant_message);
  if (name == "turn_filed_question") {
    for (const auto& e : journal_events(ctx.journal, {"operator_question", "decision_span"}, ctx.since_ms)) {
      // A route decision counts as filing a question, as long as this session is the actor. The
      // other span kinds do not, including those written when a rule fires.
      bool counts = str_at(e, {"type"}) == std::optional<std::string>("operator_question") ||
                    str_at(e, {"data", "span_kind"}) == std::optional<std::string>("route");
      if (counts && actor_is_session(ctx.handle, e)) return true;
    }
    return false;
  }
  if (!ev) return false;
  if (name == "route_self") return str_at(*ev, {"data", "route"}) == std::optional<std::string>("self");
  if (name == "reversible") {
    auto r = str_at(*ev, {"data", "context", "reversible"});
    // The length test spares the copy for other values. "YES" and "Yes" pass, while "yes " with a
    // trailing blank does not.
    if (!r || r->size() != 3) return false;
    std::string low = *r;
    for (auto& c : low) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    return low == "yes";
  }
  if (name == "why_user_set") {
    auto w = str_at(*ev, {"data", "why_user"});
    return w && !text::trim(*w, text::Blanks::Unicode).empty();
  }
  if (name == "has_recommendation") {
    const Json* r = at(*ev, {"data", "context", "recommendation"});
    return r && r->is_object() && !r->empty();
  }
  if (name == "actor_is_session") return actor_is_session(ctx.handle, *ev);
  if (name == "class_user_only") {
    auto parent = str_at(*ev, {"data", "trace", "parent_span_id"});
    if (!parent) return false;
    // Searched without a time bound, because the parent span may be older than this turn. The
    // first event with that span id settles the answer, and a parent without a class gives false.
    for (const auto& e : journal_events(ctx.journal, {"decision_span"}, std::nullopt)) {
      if (str_at(e, {"data", "trace", "span_id"}) != parent) continue;
      auto cls = str_at(e, {"data", "class"});
      return cls &&
             (*cls == "law-change" || *cls == "irreversible" || *cls == "public-surface" || *cls == "money-security");
    }
    return false;
  }
  return false;
}

// What a predicate costs to answer: the payload and the event are in hand, a
// journal predicate runs a query, and "promoted" loads the whole registry.
int cost_of(std::string_view name) {
  // A negated predicate costs as much to answer as the plain one, so the prefix is dropped before
  // the lookup.
  if (name.substr(0, 4) == "not:") name.remove_prefix(4);
  if (name == "promoted") return 2;
  if (name == "turn_filed_question" || name == "class_user_only") return 1;
  return 0;
}

}  // namespace

// An empty list holds. The cost loop has to cover every value cost_of can return: a predicate
// costed above 2 would not be asked and would pass as true.
bool all_hold(const Ctx& ctx, const std::vector<std::string>& when, const nlohmann::ordered_json* event) {
  // Every predicate only reads, so their conjunction does not depend on the
  // order they are asked in: the cheap ones go first, and a stop whose last
  // message asks nothing never opens the registry.
  for (int cost = 0; cost <= 2; ++cost)
    for (const auto& w : when)
      if (cost_of(w) == cost && !predicate(ctx, w, event)) return false;
  return true;
}

namespace {

// Supplies the full stops itself, so the table's texts should come without one at the end.
std::string fire_message(const Row& r) {
  return "rule " + r.id + ": " + r.what + ". Why: " + r.why + ". Do instead: " + r.instead + ".";
}

std::optional<int64_t> signed_decimal(std::string_view t) {
  return text::parse_decimal<int64_t>(t, text::DecimalForm{true, true, false});
}

// Leaves the record that ledger_rows reads back: rule, matched_event and the span kind. Renaming
// one of them on one side would make past firings look new. If the span cannot be written, the
// error goes to stderr and the caller still returns its fire.
void write_fire_span(const Ctx& ctx, const std::string& kind, const std::string& rule, const std::string& matched,
                     Json attrs, const std::string& trace_id, const std::optional<std::string>& parent,
                     const std::string& comms) {
  attrs["rule"] = rule;
  attrs["matched_event"] = matched;
  decision_trace::Trace t;
  t.trace_id = trace_id;
  t.span_id = decision_trace::new_span_id();
  t.parent_span_id = parent;
  t.actor_session = ctx.handle;
  t.actor_kind = decision_trace::actor_kind_in(ctx.agents_home, ctx.handle, "hook");
  t.comms = comms;
  if (auto err = decision_trace::emit_span_to(ctx.journal, kind, t, attrs))
    std::fprintf(stderr, "event_rules: %s span skipped: %s\n", rule.c_str(), err->c_str());
}

}  // namespace

Result<std::vector<Row>, std::string> parse_table() { return parse_table_text(embedded::event_rules_toml); }

// Built on the first call and kept for the life of the process, so references to the rows stay
// valid. Row order matters to run_hook, which prints the first blocking fire.
const std::vector<Row>& table() {
  // The build checked the shipped table with the same reader and compiled it in.
  static const std::vector<Row> rows = [] {
    std::vector<Row> out;
    out.reserve(compiled::kRowCount);
    for (std::size_t i = 0; i < compiled::kRowCount; ++i) {
      const compiled::CompiledRow& c = compiled::kRows[i];
      Row r;
      r.id = c.id;
      r.event = c.event;
      r.when.assign(c.when, c.when + c.when_count);
      r.action = c.action;
      r.what = c.what;
      r.why = c.why;
      r.instead = c.instead;
      r.default_on = c.default_on;
      out.push_back(std::move(r));
    }
    return out;
  }();
  return rows;
}

// The handle must already be canonical, since only the event's side is converted here. Either the
// asker or the trace's actor is enough for a match.
bool actor_is_session(std::string_view handle, const Json& ev) {
  const Json* data = at(ev, {"data"});
  if (!data || !data->is_object()) return false;
  if (auto a = str_at(ev, {"data", "asker"}); a && identity::canonical_handle(*a) == handle) return true;
  if (auto a = str_at(ev, {"data", "trace", "actor_session"}); a && identity::canonical_handle(*a) == handle)
    return true;
  return false;
}

// "not:" inverts the final answer, including a false that came from a missing event. On a stop
// row, where event is null, "not:route_self" therefore holds.
bool predicate(const Ctx& ctx, std::string_view name, const Json* event) {
  bool negate = false;
  if (name.size() >= 4 && name.substr(0, 4) == "not:") {
    name.remove_prefix(4);
    negate = true;
  }
  bool raw = raw_predicate(ctx, name, event);
  return negate ? !raw : raw;
}

// Collects the trimmed lines that end in a question mark, in their original case. "Ship it?\nWhich
// one? Tell me." yields just "Ship it?", because the second line ends in a full stop.
std::vector<std::string> asks_in(std::string_view t) {
  std::vector<std::string> out;
  while (!t.empty()) {
    auto nl = t.find('\n');
    std::string_view line = text::trim(t.substr(0, nl), text::Blanks::Unicode);
    t = nl == std::string_view::npos ? std::string_view{} : t.substr(nl + 1);
    if (line.empty() || line.back() != '?') continue;
    std::string low(line);
    for (auto& c : low) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    // "Nothing needs you?"-style lines report that no ask is open.
    if (low.find("nothing needs you") != std::string::npos || low.find("nothing for you") != std::string::npos)
      continue;
    out.emplace_back(line);
  }
  return out;
}

// The object's own timestamp wins over nested ones; after that the search goes depth first in key
// order. Arrays are not entered. The string is returned unchecked, so the caller has to parse it.
std::optional<std::string> find_timestamp(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  if (auto it = v.find("timestamp"); it != v.end() && it->is_string()) return it->get<std::string>();
  for (auto it = v.begin(); it != v.end(); ++it)
    if (auto t = find_timestamp(it.value())) return t;
  return std::nullopt;
}

// A journal at /a/events.jsonl and the handle s1 give /a/event-rules/s1.cursor. Sessions have
// separate cursors because each reads the shared journal at its own pace.
fs::path cursor_path(const fs::path& journal, std::string_view handle) {
  fs::path dir = journal.has_parent_path() ? journal.parent_path() : fs::path(".");
  return dir / "event-rules" / ((handle.empty() ? std::string("anon") : std::string(handle)) + ".cursor");
}

// Reads the decision spans of the whole journal, since a rule may have fired long before this
// turn. The tuple holds rule, matched event and span kind, in that order.
std::vector<std::tuple<std::string, std::string, std::string>> ledger_rows(const fs::path& journal) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (const auto& e : journal_events(journal, {"decision_span"}, std::nullopt)) {
    auto rule = str_at(e, {"data", "rule"});
    auto matched = str_at(e, {"data", "matched_event"});
    if (!rule || !matched) continue;
    out.emplace_back(*rule, *matched, str_at(e, {"data", "span_kind"}).value_or(""));
  }
  return out;
}

fs::path project_journal(const fs::path& hook_dir) {
  // Question intake and every hook journal into the repository space's events.jsonl:
  // the rules watch that same journal, never a second one nothing writes.
  return paths::events_path(hook_dir);
}

std::vector<Fire> eval_stop(const fs::path& hook_dir, std::string_view payload_text, event_store::ThenWrite then) {
  return eval_stop_in(hook_dir, project_journal(hook_dir), paths::AgentsHome::from_env().path(), payload_text, then);
}

// The work behind eval_stop, with the journal and agents home passed in. The order matters: the
// turn's start and trace key must be in ctx before a predicate runs, and the cursor is saved after
// the rules have seen the new events.
std::vector<Fire> eval_stop_in(const fs::path& hook_dir, const fs::path& journal, const fs::path& agents_home,
                               std::string_view payload_text, event_store::ThenWrite then) {
  std::vector<Fire> fires;
  Json payload = hook::parse_payload(payload_text);
  std::string session_id = hook::str_field(payload, "session_id");
  // Without a session there is no handle to match actors or name a cursor, so nothing is read or
  // written.
  if (session_id.empty()) return fires;
  Ctx ctx;
  ctx.handle = identity::canonical_handle(session_id);
  ctx.last_assistant_message = hook::str_field(payload, "last_assistant_message");
  ctx.journal = journal;
  ctx.agents_home = agents_home;
  std::string turn_id = hook::str_field(payload, "turn_id");
  const auto now = static_cast<int64_t>(time_text::now_epoch_ms());
  std::optional<int64_t> turn_time;
  std::string transcript = hook::str_field(payload, "transcript_path");
  if (!transcript.empty()) {
    if (auto text = safe_read::read_regular_tail(transcript, kTranscriptCap)) {
      std::string_view all = *text;
      size_t end = all.size();
      // Walks the lines from the end to find the latest user turn that can be dated. For
      // "a\nbc\n", end goes 5, 4, 1, 0 and the lines come out as "", "bc", "a". Setting end to the
      // newline's own index keeps it out of the next line.
      while (end > 0 && !turn_time) {
        size_t start = all.rfind('\n', end - 1);
        size_t from = start == std::string_view::npos ? 0 : start + 1;
        std::string_view line = all.substr(from, end - from);
        end = start == std::string_view::npos ? 0 : start;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A cheap filter before the JSON parse: is_user_turn needs the word "user" in the row.
        if (line.find("user") == std::string_view::npos) continue;
        auto row = json_text::parse(line);
        if (!row || !is_user_turn(*row)) continue;
        auto ts = find_timestamp(*row);
        if (!ts) continue;
        auto tp = time_text::parse_rfc3339(*ts);
        if (!tp) continue;
        turn_time = std::chrono::duration_cast<std::chrono::milliseconds>(tp->time_since_epoch()).count();
      }
    }
  }
  ctx.since_ms = turn_time ? *turn_time : now - kLookBackMs;
  // Names the turn for the block cap: the payload's turn id, else the user turn's time, else the
  // day. In the last case 1700000000000 / 86400000 gives "b19675", and all stops of that day share
  // one count.
  std::string turn_key = !turn_id.empty() ? turn_id
                         : turn_time      ? "t" + std::to_string(*turn_time)
                                          : "b" + std::to_string(now / kDayMs);
  ctx.trace_key = "stop:" + ctx.handle + ":" + turn_key;
  (void)hook_dir;

  fs::path cursor = cursor_path(journal, ctx.handle);
  int64_t cur_seq = 0;
  std::optional<int64_t> cur_ts;
  // The file holds a sequence number and a time, as in "42 1700000000000". If it is missing or
  // unreadable, the sequence starts at 0 and the time stays unset, which selects the 30-minute
  // window below.
  if (auto t = safe_read::read_regular(cursor, 4096)) {
    std::vector<std::string_view> parts;
    std::string_view rest = *t;
    while (!rest.empty()) {
      rest = text::trim(rest);
      if (rest.empty()) break;
      size_t sp = 0;
      while (sp < rest.size() && !std::isspace(static_cast<unsigned char>(rest[sp]))) ++sp;
      parts.push_back(rest.substr(0, sp));
      rest = rest.substr(sp);
    }
    if (!parts.empty()) cur_seq = signed_decimal(parts[0]).value_or(0);
    if (parts.size() > 1) cur_ts = signed_decimal(parts[1]);
  }
  std::vector<std::pair<event_store::EventRow, Json>> fresh;
  {
    auto q = event_store::EventQuery::of_types({"decision_span", "operator_question"});
    // The time narrows the query; the sequence test below decides what is new.
    q.since_ms = cur_ts ? *cur_ts : now - kLookBackMs;
    // The rules' first read of the journal; the later ones go through the
    // connection it leaves in the hook's keep-open scope.
    if (auto rows = event_store::query_events(journal, q, then))
      for (auto& r : *rows)
        if (r.seq > cur_seq && (r.type == "decision_span" || r.type == "operator_question")) {
          auto v = json_text::parse(r.line);
          // A line that does not parse is kept as a null value. The rules skip it, yet its
          // sequence number still moves the cursor past it.
          fresh.emplace_back(r, v ? std::move(*v) : Json());
        }
  }
  // Takes the highest sequence number and the time belonging to it, whatever order the rows arrive
  // in. With no new events the old position stays, and a first run records the current time.
  int64_t next_seq = cur_seq;
  int64_t next_ts = cur_ts.value_or(now);
  for (const auto& [row, v] : fresh)
    if (row.seq >= next_seq) {
      next_seq = row.seq;
      next_ts = row.ts_ms;
    }

  // A boolean under the row's id switches that row on or off; a value of another type leaves the
  // row's default in force.
  std::optional<ConfigValue> overrides = agents_config::config_value_deep(hook_dir, {"event_rules"});
  // Loaded when a row first needs it and then reused, so a stop where no row gets that far skips
  // the full journal read. Firings recorded later in this call are not added to it.
  std::optional<std::vector<std::tuple<std::string, std::string, std::string>>> ledger;
  auto ledger_now = [&]() -> const std::vector<std::tuple<std::string, std::string, std::string>>& {
    if (!ledger) ledger = ledger_rows(journal);
    return *ledger;
  };
  for (const auto& row : table()) {
    bool on = row.default_on;
    if (overrides && overrides->as_table())
      if (const ConfigValue* o = overrides->get(row.id); o && o->as_bool()) on = *o->as_bool();
    if (!on) continue;
    if (row.event == "stop") {
      if (!all_hold(ctx, row.when, nullptr)) continue;
      size_t n = 0;
      for (const auto& [rule, matched, kind] : ledger_now())
        if (rule == row.id && matched == ctx.trace_key && kind == "block") ++n;
      // Keeps a rule from holding the session forever. With 0, 1 or 2 earlier blocks it fires, and
      // the third block carries cap_reached; with 3 on record the stop passes.
      if (n >= kBlockCap) continue;
      Json extra = Json::object();
      if (n == kBlockCap - 1) extra["cap_reached"] = true;
      write_fire_span(ctx, "block", row.id, ctx.trace_key, extra, "none", std::nullopt, "chat");
      fires.push_back(Fire{row.id, fire_message(row), std::nullopt, "block"});
      continue;
    }
    if (row.event != "decision_span:route" && row.event != "operator_question") continue;
    for (const auto& [erow, ev] : fresh) {
      if (ev.is_null()) continue;
      if (row.event == "decision_span:route" &&
          str_at(ev, {"data", "span_kind"}) != std::optional<std::string>("route"))
        continue;
      if (row.event == "operator_question" && erow.type != "operator_question") continue;
      if (!all_hold(ctx, row.when, &ev)) continue;
      auto span = str_at(ev, {"data", "trace", "span_id"});
      // The span id is the key under which a firing is remembered. An event without one could not
      // be recognised next time, so it is passed over.
      if (!span) continue;
      bool seen = false;
      // Any kind of firing counts here, unlike the block count above. This keeps a rule from
      // repeating on a span when a lost cursor brings old events back.
      for (const auto& [rule, matched, kind] : ledger_now()) seen = seen || (rule == row.id && matched == *span);
      if (seen) continue;
      std::string trace_id = str_at(ev, {"data", "trace", "trace_id"}).value_or("none");
      std::string comms = str_at(ev, {"data", "trace", "comms"}).value_or("");
      if (comms != "question" && comms != "mail") comms = "chat";
      if (row.action == "nudge") {
        // The new span joins the matched event's trace and has that event as its parent.
        write_fire_span(ctx, "nudge", row.id, *span, Json::object(), trace_id, *span, comms);
        fires.push_back(Fire{row.id, fire_message(row), std::nullopt, "nudge"});
      } else if (row.action == "notify") {
        // The body names who decided and gives the command that overturns exactly this span. An
        // event without an actor is put down to the stopping session.
        std::string actor = str_at(ev, {"data", "trace", "actor_session"}).value_or(ctx.handle);
        std::string rec = str_at(ev, {"data", "recommendation"}).value_or("none");
        std::string body = actor + " decided " + trace_id + " itself: " + rec +
                           ". Reverse with jiv inbox decide --overturns " + *span + " --authority operator.";
        write_fire_span(ctx, "notify", row.id, *span, Json::object(), trace_id, *span, comms);
        fires.push_back(Fire{row.id, fire_message(row),
                             Fire::Notice{"event rule " + row.id, body, std::string("jiv inbox outstanding")},
                             "notify"});
      }
    }
  }
  // Written when there was no cursor time or the position moved. Events whose predicates did not
  // hold are passed as well and are not tried again at the next stop. A failed write is tolerated:
  // the events are read again and the ledger filters those that fired.
  if (!cur_ts || cur_seq < next_seq) {
    std::error_code ec;
    fs::create_directories(cursor.parent_path(), ec);
    if (FILE* f = std::fopen(cursor.c_str(), "w")) {
      std::fprintf(f, "%lld %lld\n", static_cast<long long>(next_seq), static_cast<long long>(next_ts));
      std::fclose(f);
    }
  }
  return fires;
}

// Starts the command with an argument vector and no shell, so title and body need no quoting.
void notify_operator(const Fire::Notice& n) {
  std::string jiv = scrape::jiv_bin();
  std::vector<std::string> argv = {jiv, "inbox", "notify"};
  if (n.pointer) {
    argv.push_back("--pointer");
    argv.push_back(*n.pointer);
  }
  argv.push_back(n.title);
  argv.push_back(n.body);
  std::vector<char*> args;
  // These pointers refer to the strings in argv, which must not change or go away until the spawn
  // call has returned.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child gets its own standard streams, because this process's stdout carries the hook's JSON
  // answer and must hold nothing else.
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  // Not waited for: the notice must never hold the hook, and the child outlives it.
  int rc = posix_spawnp(&pid, jiv.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number instead of setting errno. Once the child has started,
  // its own failure goes unseen here.
  if (rc != 0)
    std::fprintf(stderr, "jiv-agents: operator notice skipped (%s inbox notify): %s\n", jiv.c_str(), std::strerror(rc));
}

// Returns 2 for bad arguments and 0 in all other cases; a block is told through the JSON on
// stdout, not through the exit code.
int run_hook(const std::vector<std::string>& args) {
  std::optional<std::string> event;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--event") {
      // A trailing --event without a value clears the event and so ends in the usage error below.
      event = i + 1 < args.size() ? std::optional<std::string>(args[++i]) : std::nullopt;
      continue;
    }
    std::fprintf(stderr, "jiv-agents hook rules: unknown argument %s\n", args[i].c_str());
    return 2;
  }
  if (event != std::optional<std::string>("stop")) {
    std::fprintf(stderr, "jiv-agents hook rules: only --event stop is wired\n");
    return 2;
  }
  std::string text = hook::read_stdin_text();
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) dir = ".";
  std::error_code ec2;
  auto canon = fs::canonical(dir, ec2);
  if (!ec2) dir = canon;
  auto fires = eval_stop(dir, text);
  // Notices go out first, because the loop below returns at its first blocking fire.
  for (const auto& f : fires)
    if (f.notice) notify_operator(*f.notice);
  for (const auto& f : fires) {
    // A nudge is also answered as a block, so that its text reaches the session. Further fires are
    // not printed, though their spans were submitted to the journal.
    if (f.action == "block" || f.action == "nudge") {
      Json o = Json::object();
      o["decision"] = "block";
      o["reason"] = f.message;
      // With the default handler, dump throws on invalid UTF-8; replace substitutes the bad bytes
      // so that an answer still gets out.
      std::printf("%s\n", o.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
      return 0;
    }
  }
  // An empty object carries no decision, which is also the answer when notices were the only
  // fires.
  std::printf("{}\n");
  return 0;
}

}  // namespace jiv::event_rules
