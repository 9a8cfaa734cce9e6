/*
 * Writes loop-check events to journals and reads earlier ones back to work out how often the same
 * situation has fired. While a FireEvents object lives, new events are held in thread-local state
 * and written in one batch per journal when the outermost object ends; outside one they are
 * written at once. Journal reads are kept for the same span and dropped for a journal that is
 * written to. Events still held are therefore not visible to reads made during the fire. The
 * counting functions work on the joined row text that loop_check_rows returns.
 */
#include "loopcheck/engine/fire_history.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text/top_fields.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "journal/event_store/append.h"
#include "loopcheck/engine/holds.h"
#include "os/env/env.h"

namespace jiv::loopcheck::fire_history {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The line is already serialized, so its timestamp is the time the event was raised, not the time
// it was flushed.
struct Held {
  fs::path journal;
  std::string type;
  std::string line;
};

// What one fire has read from a journal.
struct Read {
  fs::path journal;
  std::vector<std::string> types;
  std::optional<std::string> session_id;
  TypedLines rows;
};

// Holds the state of the fire in progress on this thread. Depth counts nested FireEvents, and only
// the return to zero flushes and clears the rest.
struct Scope {
  int depth = 0;
  std::vector<Held> held;
  std::vector<Read> reads;
  // Journals whose import has already succeeded in this fire. Writing to a journal drops its kept
  // reads but leaves this entry, so the import is not repeated.
  std::vector<fs::path> imported;
};

// Being per thread, a FireEvents holds back only events raised on its own thread, and it has to
// end on the thread where it began.
thread_local Scope g_scope;

// The precision arguments are needed because a string_view need not end in a null character.
void report_write_failure(std::string_view type, const fs::path& journal, std::string_view error) {
  std::fprintf(stderr, "loop-check: failed to write event %.*s to %s: %.*s\n", static_cast<int>(type.size()),
               type.data(), paths::display_lossy(journal).c_str(), static_cast<int>(error.size()), error.data());
}

// Builds one journal line and stamps it with the current time. The ordered JSON type keeps the
// members in the order they are set here.
std::optional<std::string> envelope(std::string_view type, const Json& data) {
  Json ev = Json::object();
  ev["ts"] = time_text::now_rfc3339_ms();
  ev["type"] = std::string(type);
  ev["source"] = "hook";
  ev["data"] = data;
  try {
    // The replace handler turns invalid UTF-8 into the replacement character; the default handler
    // would throw and lose the event.
    return ev.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    std::fprintf(stderr, "loop-check: failed to serialize event %.*s\n", static_cast<int>(type.size()), type.data());
    return std::nullopt;
  }
}

// A journal the fire writes to is read afresh afterwards.
void forget_reads(const fs::path& journal) {
  auto& reads = g_scope.reads;
  reads.erase(std::remove_if(reads.begin(), reads.end(),
                             [&](const Read& r) { return paths::components_equal(r.journal, journal); }),
              reads.end());
}

// A failed append is reported on stderr and goes no further, so callers cannot tell. The kept
// reads are dropped first, whether or not the append succeeds.
void write_now(const fs::path& journal, std::string_view type, const std::string& line) {
  forget_reads(journal);
  auto r = event_store::append_envelope(journal, line);
  if (!r) report_write_failure(type, journal, r.error().message());
}

// One transaction per journal; a batch refused as a whole goes in one by one so
// that each event that cannot be written is named.
void flush(std::vector<Held> held) {
  // Lists journals by first appearance. Events held for A, B, A become a batch of two for A, then
  // one for B, with the order inside each journal kept.
  std::vector<fs::path> order;
  for (const auto& h : held) {
    bool seen = false;
    for (const auto& j : order) seen = seen || paths::components_equal(j, h.journal);
    if (!seen) order.push_back(h.journal);
  }
  for (const auto& journal : order) {
    // These pointers refer into held, which must not change until the loop is done.
    std::vector<const Held*> mine;
    std::vector<std::string> lines;
    for (const auto& h : held)
      if (paths::components_equal(h.journal, journal)) {
        mine.push_back(&h);
        lines.push_back(h.line);
      }
    forget_reads(journal);
    if (event_store::append_envelopes(journal, lines)) continue;
    for (const Held* h : mine) write_now(h->journal, h->type, h->line);
  }
}

// A missing member and one that is not a string both give an empty text, so a caller that must
// tell them apart has to check the type itself.
std::string str_at(const nlohmann::json& j, const char* ptr) {
  auto p = nlohmann::json::json_pointer(ptr);
  if (!j.contains(p)) return {};
  const auto& v = j.at(p);
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool is_session_row(const nlohmann::json& j, std::string_view session_id) {
  if (!j.is_object()) return false;
  auto t = j.find("type");
  if (t == j.end() || !t->is_string() || t->get<std::string>() != "loop_check") return false;
  auto p = nlohmann::json::json_pointer("/data/session_id");
  return j.contains(p) && j.at(p).is_string() && j.at(p).get<std::string>() == session_id;
}

// The members of a fire row that the prior-fire count weighs, read from its
// line without building the document (a long session has many rows): the same
// answers is_session_row and str_at give on the parsed row.
struct RowFields {
  bool session_row = false, fp_read_failed = false;
  std::string fingerprint, ts;
};

// Follows nesting with a depth and a stack of object-or-array flags. In
// {"type":"loop_check","data":{"session_id":"s"}} the type is judged at depth 1; opening data sets
// in_data_ and depth 2, where session_id is compared; closing it returns to depth 1 and clears
// in_data_.
class RowFieldsReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RowFieldsReader(std::string_view session_id) : session_id_(session_id) {}

  // Moves the collected texts out, so it can be called only on a reader that is being given up.
  RowFields fields() && {
    RowFields out;
    out.session_row = top_object_ && type_ok_ && session_ok_;
    out.fp_read_failed = failed_;
    out.fingerprint = std::move(fingerprint_);
    out.ts = std::move(ts_);
    return out;
  }

  bool null() override { return scalar(nullptr, nullptr); }
  bool boolean(bool b) override { return scalar(nullptr, &b); }
  bool number_integer(number_integer_t) override { return scalar(nullptr, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr, nullptr); }
  bool string(string_t& v) override { return scalar(&v, nullptr); }
  bool binary(binary_t&) override { return scalar(nullptr, nullptr); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Deeper keys are not copied. The old key_ then does no harm, because values below depth 2
    // fail both at_top() and at_data().
    if (depth_ <= 2) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    top_object_ = false;
    return false;
  }

 private:
  // The depth test comes first, so back() is not called on an empty stack.
  bool at_top() const { return depth_ == 1 && objects_.back(); }
  bool at_data() const { return depth_ == 2 && in_data_ && objects_.back(); }

  // A member of the top object or of its data object; a later duplicate key
  // replaces an earlier one, as in the parsed document.
  bool scalar(const std::string* s, const bool* b) {
    if (at_top()) {
      // Assigns instead of only setting, so a later duplicate "type" with another value, or one
      // that is no string, turns the match off again.
      if (key_ == "type") type_ok_ = s && *s == "loop_check";
      if (key_ == "ts") ts_ = s ? *s : std::string();
      // A new "data" value discards what an earlier one supplied, even if the new one is null or a
      // number.
      if (key_ == "data") forget_data();
    } else if (at_data()) {
      if (key_ == "session_id") session_ok_ = s && *s == session_id_;
      if (key_ == "fingerprint") fingerprint_ = s ? *s : std::string();
      if (key_ == "fp_read_failed") failed_ = b && *b;
    }
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) top_object_ = object;
    // A container is neither string nor boolean, so "fingerprint":[1] clears the fingerprint. For
    // "data" this step forgets the old members, so it has to run before the new object is entered.
    if (at_top() || at_data()) scalar(nullptr, nullptr);
    // Has to run before the push and the depth change, because at_top() must still describe the
    // enclosing level.
    if (at_top() && key_ == "data") in_data_ = object;
    objects_.push_back(object);
    ++depth_;
    return true;
  }
  bool close() {
    objects_.pop_back();
    --depth_;
    // Only a return to the top level ends the data object; closing something nested inside it
    // leaves the flag alone.
    if (depth_ == 1) in_data_ = false;
    return true;
  }
  void forget_data() {
    session_ok_ = failed_ = false;
    fingerprint_.clear();
  }

  std::string_view session_id_;
  std::string key_, fingerprint_, ts_;
  std::vector<bool> objects_;
  int depth_ = 0;
  bool top_object_ = false, type_ok_ = false, session_ok_ = false, failed_ = false, in_data_ = false;
};

const std::string kNoText;

// The same members read from a row of the plain shape this system writes, in
// one pass over views of its text: a long session's history is read on every
// fire, and the reader above allocates for every key and string of every row.
RowFields plain_row_fields(const json_text::PlainDoc& doc, std::string_view session_id) {
  using Doc = json_text::PlainDoc;
  RowFields out;
  if (doc.node(Doc::kRoot).kind != Doc::Node::Object) return out;
  if (const auto* ts = doc.string_member(Doc::kRoot, "ts")) out.ts = Doc::text_of(*ts);
  const auto* type = doc.string_member(Doc::kRoot, "type");
  bool session_ok = false;
  if (auto data = doc.member(Doc::kRoot, "data"); data && doc.node(*data).kind == Doc::Node::Object) {
    if (const auto* fp = doc.string_member(*data, "fingerprint")) out.fingerprint = Doc::text_of(*fp);
    // Only a bare true sets the flag; false, null and numbers leave it unset, as in the other
    // reader.
    if (auto failed = doc.member(*data, "fp_read_failed"))
      out.fp_read_failed = doc.node(*failed).kind == Doc::Node::Other && doc.node(*failed).raw == "true";
    if (const auto* sid = doc.string_member(*data, "session_id")) session_ok = Doc::text_is(*sid, session_id);
  }
  out.session_row = type && Doc::text_is(*type, "loop_check") && session_ok;
  return out;
}

// Uses the quick reader when it accepts the line, and the SAX reader otherwise. A line that
// neither can parse gives empty fields with session_row false, so the caller skips it. The caller
// passes in doc so that one object serves many rows.
RowFields row_fields(std::string_view line, std::string_view session_id, json_text::PlainDoc& doc) {
  if (doc.read(line)) return plain_row_fields(doc, session_id);
  RowFieldsReader reader(session_id);
  if (!nlohmann::json::sax_parse(line, &reader)) return {};
  return std::move(reader).fields();
}

// Rows are stored oldest first, so the lines are collected and then walked backwards. The callback
// returns false to stop the walk.
template <class F>
void each_row_newest_first(const std::string& rows, std::string_view session_id, F&& f) {
  std::vector<std::string_view> lines;
  std::string_view rest = rows;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // A cheap text search that spares parsing rows of other sessions. The id could also occur
    // elsewhere in a line, so is_session_row still has to confirm it.
    if (it->find(session_id) == std::string_view::npos) continue;
    auto j = nlohmann::json::parse(*it, nullptr, false);
    if (j.is_discarded() || !is_session_row(j, session_id)) continue;
    if (!f(j)) return;
  }
}


// Returns false when the text is too short, so callers can test a range without checking the
// length first.
bool all_of_class(std::string_view s, size_t from, size_t n, int (*pred)(int)) {
  if (s.size() < from + n) return false;
  for (size_t i = from; i < from + n; ++i)
    if (!pred(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

int is_lower_hex(int c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }
int is_lower_alpha(int c) { return c >= 'a' && c <= 'z'; }

}  // namespace

FireEvents::FireEvents() { ++g_scope.depth; }

// An inner object only lowers the count. The outermost one writes what is held, then drops reads
// and import marks so that the next fire starts afresh.
FireEvents::~FireEvents() {
  if (--g_scope.depth > 0) return;
  // The exchange leaves the shared list empty before any writing starts, so flush works on its own
  // copy.
  flush(std::exchange(g_scope.held, {}));
  g_scope.reads.clear();
  g_scope.imported.clear();
}

// Returns the lines of the wanted types, fetching only when no kept read covers them. The flag
// given to fetch asks for an import as well; outside a fire it is always true and nothing is kept.
// A failed fetch passes its error on and is not remembered.
Result<std::vector<std::string>, std::string> read_once_per_fire(
    const fs::path& journal, const std::vector<std::string>& types, const std::optional<std::string>& session_id,
    const std::function<Result<TypedLines, std::string>(bool import)>& fetch) {
  auto lines_of = [&](const TypedLines& rows) {
    std::vector<std::string> out;
    // No types asked for is no filter: every event of the journal.
    for (const auto& [type, line] : rows)
      if (types.empty() || std::find(types.begin(), types.end(), type) != types.end()) out.push_back(line);
    return out;
  };
  if (g_scope.depth == 0) {
    auto rows = fetch(true);
    if (!rows) return tl::make_unexpected(rows.error());
    return lines_of(*rows);
  }
  // The session id has to match exactly: a read without one does not serve a request that has one.
  // On types, a kept read of {a, b} serves a request for {b}, but not one for {b, c}.
  for (const auto& r : g_scope.reads) {
    if (!paths::components_equal(r.journal, journal) || r.session_id != session_id) continue;
    // An unfiltered read covers every later one; an unfiltered ask only such a read.
    const bool covered = r.types.empty() || (!types.empty() && std::all_of(types.begin(), types.end(), [&](const std::string& t) {
                                               return std::find(r.types.begin(), r.types.end(), t) != r.types.end();
                                             }));
    if (covered) return lines_of(r.rows);
  }
  const bool imported = std::any_of(g_scope.imported.begin(), g_scope.imported.end(),
                                    [&](const fs::path& j) { return paths::components_equal(j, journal); });
  auto rows = fetch(!imported);
  if (!rows) return tl::make_unexpected(rows.error());
  // Marked only after success, so a failed first read is tried again with the import.
  if (!imported) g_scope.imported.push_back(journal);
  // Has to be computed before the next line moves the rows into the kept read.
  auto out = lines_of(*rows);
  g_scope.reads.push_back({journal, types, session_id, std::move(*rows)});
  return out;
}

// Serializes before choosing between holding and writing, so an event that cannot be serialized is
// reported at once and dropped.
void append_loop_event(const fs::path& journal, std::string_view type, const Json& data) {
  auto line = envelope(type, data);
  if (!line) return;
  if (g_scope.depth > 0) {
    g_scope.held.push_back({journal, std::string(type), std::move(*line)});
    return;
  }
  write_now(journal, type, *line);
}

void emit_to_both(const fs::path& project, const fs::path& global, std::string_view type, const Json& data) {
  append_loop_event(project, type, data);
  // When both paths name the same journal, the event is written once.
  if (!paths::components_equal(project, global)) append_loop_event(global, type, data);
}

Result<void, std::string> emit_to_both_checked(const fs::path& project, const fs::path& global,
                                               std::string_view type, const Json& data) {
  // The caller acts on whether this lands, so it is written now, after what the
  // fire holds, keeping each journal's order.
  flush(std::exchange(g_scope.held, {}));
  // A failure on the project journal is only reported on stderr; the returned result speaks for
  // the global journal alone. If the two are the same, this step is skipped and the write below
  // covers both.
  if (!paths::components_equal(project, global))
    if (auto line = envelope(type, data)) write_now(project, type, *line);
  // Builds the line again, so the two copies of the event may carry slightly different timestamps.
  auto line = envelope(type, data);
  if (!line) return tl::make_unexpected("failed to serialize event " + std::string(type));
  forget_reads(global);
  auto r = event_store::append_envelope(global, *line);
  if (!r)
    return tl::make_unexpected("failed to write event " + std::string(type) + " to " + paths::display_lossy(global) +
                               ": " + r.error().message());
  return {};
}

// Joins the parts with bars, for example "abc|open|green|none". A missing review and one spelled
// "none" give the same fingerprint.
std::string make_fingerprint(std::string_view head, std::string_view pr_state, std::string_view ci,
                             const std::optional<std::string>& review) {
  return std::string(head) + "|" + std::string(pr_state) + "|" + std::string(ci) + "|" + review.value_or("none");
}

// Distinguishes nullopt, when the journal could not be read, from an empty text, when it holds no
// matching rows.
std::optional<std::string> loop_check_rows(const fs::path& journal, const std::string& session_id) {
  auto lines = review_findings::event_lines_of(journal, {"loop_check"}, session_id);
  if (!lines) return std::nullopt;
  std::string out;
  for (const auto& l : *lines) {
    if (!out.empty()) out.push_back('\n');
    out += l;
  }
  return out;
}

// Counts the session's fires and the run of latest ones that share a fingerprint. With now at 1000
// s, a minimum gap of 300 s and matching rows at 900, 650 and 300 s, the first is only 100 s back
// and is passed over, the next two each lie 350 s before their reference, so the streak is 2 and
// the span 700 s.
PriorFires read_prior_fires(const std::optional<std::string>& rows, std::string_view session_id,
                            const std::optional<std::string>& current_fp, std::int64_t now_ms,
                            std::int64_t min_gap_secs) {
  PriorFires out;
  if (!rows || rows->empty()) return out;
  // One pass over the session's rows, newest first: each row is read once,
  // counted, and weighed for the streak until the streak ends.
  std::int64_t reference_ms = now_ms;
  std::optional<std::int64_t> oldest;
  std::vector<std::string_view> lines;
  std::string_view rest = *rows;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  bool streak_open = true;
  json_text::PlainDoc doc;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find(session_id) == std::string_view::npos) continue;
    const auto row = row_fields(*it, session_id, doc);
    if (!row.session_row) continue;
    ++out.total;
    // The total above still counts these rows. A row whose fingerprint could not be read neither
    // extends the streak nor ends it.
    if (!streak_open || row.fp_read_failed) continue;
    if (!out.last_fingerprint && !row.fingerprint.empty()) out.last_fingerprint = row.fingerprint;
    // Without a current fingerprint, rows are compared with the newest one recorded. Until one is
    // found the reference is empty, so a row with an empty fingerprint matches it.
    const std::string& reference = current_fp ? *current_fp : out.last_fingerprint ? *out.last_fingerprint : kNoText;
    if (row.fingerprint != reference) {
      streak_open = false;
      continue;
    }
    auto ts = event_store::parse_rfc3339_ms(row.ts);
    // A row without a usable time cannot be measured; it is left out of the streak but does not
    // end it.
    if (!ts) continue;
    std::int64_t gap = (reference_ms - *ts) / 1000;
    // A negative gap means the row is stamped at least a second after its reference, as when the
    // clock was set back; it counts instead of being treated as too close.
    if (gap >= min_gap_secs || gap < 0) {
      ++out.streak;
      // Moves only when a row is counted, so a burst of quick fires is measured from the last
      // counted one and not from its neighbour.
      reference_ms = *ts;
      oldest = *ts;
    }
  }
  if (oldest) {
    std::int64_t span = (now_ms - *oldest) / 1000;
    // An oldest row stamped after now would give a negative span; it becomes 0.
    out.span_secs = span < 1 ? 0 : span;
  }
  return out;
}

// Reports pr_state and ci of the session's newest row. Each falls back to "none" when it is
// missing or no string, while an empty string is kept as it is.
std::pair<std::string, std::string> read_last_row_fields(const std::optional<std::string>& rows,
                                                         std::string_view session_id) {
  std::pair<std::string, std::string> out{"none", "none"};
  if (!rows) return out;
  each_row_newest_first(*rows, session_id, [&](const nlohmann::json& j) {
    std::string pr = str_at(j, "/data/pr_state"), ci = str_at(j, "/data/ci");
    auto is_str = [&](const char* p) {
      auto ptr = nlohmann::json::json_pointer(p);
      return j.contains(ptr) && j.at(ptr).is_string();
    };
    out = {is_str("/data/pr_state") ? pr : "none", is_str("/data/ci") ? ci : "none"};
    // Stops after the first match, which is the newest row.
    return false;
  });
  return out;
}

// Falls back to 300 seconds both when the variable is unset and when its text does not parse.
std::int64_t min_fire_gap_secs() {
  auto v = env::var("JIV_LOOPCHECK_MIN_FIRE_GAP_SECS");
  if (!v) return 300;
  auto n = text::parse_decimal<std::int64_t>(text::trim(*v), text::DecimalForm{true, true, false});
  return n.value_or(300);
}

// Accepts two forms: the timestamped one described below, and 36 characters of lowercase hex
// grouped 8-4-4-4-12 by dashes.
bool is_full_run_id(std::string_view id) {
  // 8 digits "T" 6 digits "Z-" up to two letters, digits, "-" 6 hex
  if (id.size() > 17 && all_of_class(id, 0, 8, [](int c) { return std::isdigit(c); }) && id[8] == 'T' &&
      all_of_class(id, 9, 6, [](int c) { return std::isdigit(c); }) && id[15] == 'Z' && id[16] == '-') {
    // For a remainder of "ab12-0f3c9a", i stops at 2 after the letters and digits at 4, which
    // leaves the seven characters "-0f3c9a" for the last check.
    std::string_view rest = id.substr(17);
    size_t i = 0;
    while (i < rest.size() && i < 2 && is_lower_alpha(static_cast<unsigned char>(rest[i]))) ++i;
    size_t digits = i;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    // The letters are optional, but at least one digit is required.
    if (digits == i) return false;
    rest.remove_prefix(digits);
    return rest.size() == 7 && rest[0] == '-' && all_of_class(rest, 1, 6, is_lower_hex);
  }
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !is_lower_hex(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

// Records a run's transition and returns whether it was appended. A refusal does not reach the
// caller as an error: it becomes a transition_rejected event in both journals, which is held like
// other events while a fire is open.
bool observe_shadow_transition(const fs::path& run_log, std::string_view run_id, run_state::RunEvent event,
                               const fs::path& project, const fs::path& global) {
  auto reject = [&](std::string_view kind, const std::string& error, std::optional<run_state::RunState> from) {
    Json d = Json::object();
    d["session_id"] = std::string(run_id);
    d["kind"] = std::string(kind);
    d["event"] = std::string(run_state::word_of(event));
    d["error"] = error;
    d["run_log"] = paths::display_lossy(run_log);
    // Present only for an invalid transition, the one case below that passes a state.
    if (from) d["from"] = std::string(run_state::word_of(*from));
    emit_to_both(project, global, "transition_rejected", d);
  };
  // Checked before the append, so a malformed id does not reach the run log.
  if (!is_full_run_id(run_id)) {
    reject("invalid_run_id", "manifest carries no valid full run id", std::nullopt);
    return false;
  }
  auto r = run_state::append_transition(run_log, run_id, event);
  if (r) return true;
  if (r.error().kind == run_state::RunStateError::Kind::invalid_transition)
    reject("invalid_transition", r.error().message(), r.error().state);
  else
    reject("observer_io", r.error().message(), std::nullopt);
  return false;
}

}  // namespace jiv::loopcheck::fire_history
