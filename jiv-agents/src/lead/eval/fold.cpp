/*
 * Turns a session transcript in JSON lines into numbered windows, and these into one JSON record.
 * fold_transcript makes a single pass: a compaction boundary opens a new window, and a counted row
 * is booked on the newest one through account_tool_use, classify and refusal_notes, which also add
 * to lists shared by the whole Fold. Per-window activity is finished only after the last row, so
 * the record must be rendered from a fold that has returned. Subagent files are totalled apart by
 * fold_subagents. A missing or wrongly typed member counts as absent, while malformed JSON or an
 * unreadable file ends the fold with an error.
 */
#include "lead/eval/fold.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "evidence/provenance/bus_index.h"
#include "evidence/provenance/turns.h"
#include "feed/operator_witness/operator_witness.h"
#include "intel/meters/refusal_rate.h"
#include "lead/eval/projections.h"
#include "session/compaction/compaction.h"

namespace jiv::lead_eval {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using session_activity::Tokens;

// Size of the stream buffer, not a limit on a row: getline grows its string as far as a line
// needs.
constexpr std::size_t kReadBuffer = 8192;

// Null both for a value that is no object and for an absent key, so lookups can be chained on rows
// of unknown shape. The pointer aims into obj, which must outlive it.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A member of another type counts as missing. The type test has to come before get_ref, which
// throws on a mismatch.
const std::string* str_member(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// Milliseconds since the epoch of an RFC 3339 text; none when it does not parse.
std::optional<std::int64_t> epoch_ms(std::string_view ts) {
  if (ts.empty()) return std::nullopt;
  const auto tp = time_text::parse_rfc3339(ts);
  if (!tp) return std::nullopt;
  // floor rounds towards the past, where a plain cast would round towards zero; the two differ for
  // fractions before 1970.
  return std::chrono::floor<std::chrono::milliseconds>(tp->time_since_epoch()).count();
}

std::string where(const fs::path& path, std::size_t line) { return path.string() + ":" + std::to_string(line) + ": "; }

// A file read a line at a time through a fixed buffer.
class LineReader {
 public:
  // The buffer is set before open, since a file stream that is already open may ignore it.
  explicit LineReader(const fs::path& path) {
    in_.rdbuf()->pubsetbuf(buffer_, sizeof buffer_);
    in_.open(path, std::ios::binary);
  }
  bool is_open() const { return in_.is_open(); }
  // False at the end or on a read error; `failed` tells them apart.
  bool next(std::string& line) {
    // A last line without a newline is still delivered, because getline fails at the end only when
    // nothing was left to extract.
    if (!std::getline(in_, line)) return false;
    return true;
  }
  // Reaching the end sets the eof and fail bits but not the bad bit, which marks an I/O error.
  bool failed() const { return in_.bad(); }

 private:
  // Declared ahead of in_ so that it is destroyed after it; the stream keeps a pointer to this
  // array.
  char buffer_[kReadBuffer];
  std::ifstream in_;
};

std::string open_error() {
  return std::error_code(errno, std::generic_category()).message();
}

// Maps a turn's provenance to its key in by_class. None means no class from here: for an unknown
// origin classify decides by the submit index, and harness turns other than a stop hook or loop
// wakeup stay uncounted.
std::optional<std::string> turn_class(const provenance::Provenance& p) {
  using provenance::HarnessKind;
  using provenance::Origin;
  using provenance::RelayKind;
  switch (p.origin) {
    case Origin::Operator:
      return "operator";
    case Origin::Keepalive:
      return "keepalive";
    case Origin::Relay:
      switch (p.relay) {
        case RelayKind::JivMail: return "relay_jiv_mail";
        case RelayKind::TeammateMessage: return "relay_teammate_message";
        case RelayKind::CrossSession: return "relay_cross_session";
        case RelayKind::TaskNotification: return "relay_task_notification";
        case RelayKind::BusRow: return "relay_bus_row";
        case RelayKind::NativePeer: return "relay_native_peer";
      }
      return std::nullopt;
    case Origin::Harness:
      if (p.harness == HarnessKind::StopHook) return "harness_stop_hook";
      if (p.harness == HarnessKind::LoopWakeup) return "harness_loop_wakeup";
      return std::nullopt;
    case Origin::Unknown:
      return std::nullopt;
  }
  return std::nullopt;
}


// Books one user turn on the newest window. A tool result is a user row too, but row_text finds no
// text in it, so it leaves at the first test. A turn of unknown origin becomes "operator" when a
// submit can be bound to its session and time, and "unknown" otherwise.
void classify(Fold& fold, const Json& row, bool codex, const std::string& ts, const provenance::BusIndex& bus,
              operator_witness::SubmitIndex& submits) {
  std::string text;
  if (codex) {
    if (provenance::is_user_turn(row)) text = provenance::turn_text(row);
  } else if (const std::string* type = str_member(row, "type"); type && *type == "user") {
    text = row_text(row);
  }
  if (text.empty()) return;
  const provenance::Provenance p = provenance::classify_turn(row, &bus, fold.session);
  std::optional<std::string> klass = turn_class(p);
  const auto ms = epoch_ms(ts);
  if (p.origin == provenance::Origin::Unknown) {
    klass = ms && submits.bind(fold.session, *ms) ? "operator" : "unknown";
  } else if (p.origin == provenance::Origin::Harness && p.harness == provenance::HarnessKind::CommandInvocation && ms) {
    // A command the operator typed still uses up its submit, so it cannot vouch for a later turn.
    (void)submits.bind(fold.session, *ms);
  }
  // A command invocation ends here: its submit is spent above, yet it adds nothing to by_class or
  // typed_turns.
  if (!klass) return;
  Window& w = fold.windows.back();
  ++w.by_class[*klass];
  // The same pair as in typed_class; change both together, or the listed turns and the typed
  // totals drift apart.
  if (*klass == "operator" || *klass == "unknown") {
    fold.typed_turns.push_back({ts, *klass, std::string(text::first_code_points(text, 200))});
  }
}

// Counts one tool call and lists the commands of interest. The label is set for Codex rows alone
// and replaces the entry's tool name as the key in tools; the Agent and Bash tests still go by the
// entry's own name.
void account_tool_use(Fold& fold, const lead_hygiene::Entry& e, const std::optional<std::string>& label, bool codex,
                      const std::string& ts) {
  Window& w = fold.windows.back();
  ++w.tool_calls;
  ++w.tools[label ? *label : e.tool.value_or("")];
  const auto record = [&](const char* key) { return Json{{"ts", ts}, {key, e.input}}; };
  if (e.tool == "Agent") fold.spawns.push_back(record("target"));
  if (e.tool == "Bash") {
    // Only the first verb of a command is counted: "jiv agents spawn --name w && jiv do pr merge
    // 3" gives "agents spawn", though the substring tests below still see the merge. A failed
    // search and one without a match are both passed over.
    const auto m = jiv_verb().find(e.input);
    if (m && *m) {
      const regex::Match& match = **m;
      std::string verb(*match.group(1));
      // The second word is optional and may be a flag, since the pattern allows hyphens:
      // "jiv-agents spawn --name scout" gives "spawn --name".
      if (const auto second = match.group(2)) verb += " " + std::string(*second);
      ++fold.verbs[verb];
      const std::string_view in = e.input;
      if (text::contains(in, "jiv do pr merge")) fold.merges.push_back(record("command"));
      // The short text covers both "jiv agents spawn" and "jiv-agents spawn". Without --name the
      // verb is counted but no spawn is listed.
      if (text::contains(in, "agents spawn") && text::contains(in, "--name")) fold.spawns.push_back(record("command"));
      // One command makes at most one team move, however many of these texts it holds; the break
      // keeps it from being listed twice.
      for (const char* move : {"org checkin", "org term", "org done", "--team", "--promote", "--succeed"}) {
        if (text::contains(in, move)) {
          fold.team_moves.push_back(record("command"));
          break;
        }
      }
    }
  }
  if (codex && label == "spawn_agent") fold.spawns.push_back(record("target"));
}

// Hands a row's tool output to note_refusal_text for the newest window. A Codex payload carries
// one output, while a Claude message may carry several tool_result items, each noted by itself.
void refusal_notes(Fold& fold, const Json& row, bool codex) {
  const std::size_t at = fold.windows.size() - 1;
  if (codex) {
    const Json* payload = member(row, "payload");
    if (!payload) return;
    const std::string* type = str_member(*payload, "type");
    if (type && (*type == "function_call_output" || *type == "custom_tool_call_output")) {
      note_refusal_text(fold, at, session_activity::codex_output_text(*payload));
    }
    return;
  }
  const Json* message = member(row, "message");
  const Json* content = message ? member(*message, "content") : nullptr;
  if (!content || !content->is_array()) return;
  for (const Json& item : *content) {
    const std::string* type = str_member(item, "type");
    if (!type || *type != "tool_result") continue;
    std::string text;
    if (const Json* c = member(item, "content")) {
      if (c->is_string()) {
        text = c->get<std::string>();
      } else if (c->is_array()) {
        for (const Json& part : *c) {
          if (const std::string* t = str_member(part, "text")) text += *t;
        }
      }
    }
    note_refusal_text(fold, at, text);
  }
}

// Subtraction that stops at zero. The values are unsigned, so 20 - 500 after a counter reset would
// otherwise wrap to a huge number.
std::uint64_t minus_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

Json counts_json(const Counts& c) {
  Json out = Json::object();
  for (const auto& [k, v] : c) out[k] = v;
  return out;
}

std::uint64_t error_sum(const Window& w) {
  std::uint64_t n = 0;
  for (const auto& [k, v] : w.activity.tool_errors) n += v;
  return n;
}

// An unknown turn sits with the operator's, as no relay, harness or keepalive source was found for
// it. The remaining classes count as machine wakes.
bool typed_class(std::string_view klass) { return klass == "operator" || klass == "unknown"; }

void add_into(Counts& into, const Counts& from) {
  for (const auto& [k, v] : from) into[k] += v;
}

Json nullable(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Relies on the order of the rows: first_ts comes from the front, and last_ts and the last three
// values from the final row alone, with no fallback to an earlier row that has them. Values are
// copied as found, so a numeric ts stays a number and a missing one becomes null.
Json checkin_json(const std::vector<Json>& rows) {
  const auto pointer = [](const Json& row, const char* key) -> Json {
    const Json* data = member(row, "data");
    const Json* v = data ? member(*data, key) : nullptr;
    return v ? *v : Json(nullptr);
  };
  const auto ts = [](const Json& row) -> Json {
    const Json* v = member(row, "ts");
    return v ? *v : Json(nullptr);
  };
  Json out = Json::object();
  out["count"] = rows.size();
  out["first_ts"] = rows.empty() ? Json(nullptr) : ts(rows.front());
  out["last_ts"] = rows.empty() ? Json(nullptr) : ts(rows.back());
  out["scopes"] = Json::array();
  for (auto& s : checkin_scopes(rows)) out["scopes"].push_back(std::move(s));
  out["refusal_rate"] = rows.empty() ? Json(nullptr) : pointer(rows.back(), "refusal_rate");
  out["wake_ratio"] = rows.empty() ? Json(nullptr) : pointer(rows.back(), "wake_ratio");
  out["readers_failed"] = rows.empty() ? Json(nullptr) : pointer(rows.back(), "readers_failed");
  return out;
}

// Fixes the key order as well as the zeros: fold_subagents overwrites the values in place, so a
// session without subagents gets an object of the same shape.
Json zero_subagents() {
  Json out = Json::object();
  out["files"] = 0;
  out["tool_calls"] = 0;
  out["tokens"] = Json::object();
  out["tokens"]["output"] = 0;
  out["tokens"]["cache_read"] = 0;
  return out;
}

}  // namespace

Window Window::make(std::uint64_t n, std::optional<std::string> start) {
  Window w;
  w.n = n;
  w.start = std::move(start);
  return w;
}

Json Window::json() const {
  std::uint64_t typed = 0, machine = 0;
  // The conditional picks which sum v is added to. With keepalive 2, operator 1 and unknown 1,
  // both sums end at 2.
  for (const auto& [k, v] : by_class) (typed_class(k) ? typed : machine) += v;
  Json out = Json::object();
  out["n"] = n;
  out["start"] = nullable(start);
  out["end"] = nullable(end);
  out["hours"] = span_hours(start, end);
  out["tool_calls"] = tool_calls;
  out["tools"] = counts_json(tools);
  out["errors"] = error_sum(*this);
  out["error_classes"] = counts_json(Counts(activity.tool_errors.begin(), activity.tool_errors.end()));
  out["buckets"] = counts_json(buckets);
  Json wakes = Json::object();
  wakes["typed"] = typed;
  wakes["machine"] = machine;
  wakes["by_class"] = counts_json(by_class);
  out["wakes"] = std::move(wakes);
  Json tokens = Json::object();
  tokens["output"] = activity.tokens.output;
  tokens["cache_read"] = activity.tokens.cache_read;
  out["tokens"] = std::move(tokens);
  out["requests"] = activity.turn_times.size();
  return out;
}

const regex::Regex& jiv_verb() {
  // A function-local static is initialised on the first call, and C++ makes concurrent first calls
  // wait for it.
  static const regex::Regex re = [] {
    auto r = regex::Regex::compile(R"(\bjiv(?:-agents|-py)? ([a-z-]+)(?: ([a-z-]+))?)");
    if (!r) {
      // A fixed pattern of this program; one that does not compile is a build fault.
      std::fprintf(stderr, "lead_eval: verb pattern: %s\n", r.error().message().c_str());
      std::abort();
    }
    return std::move(*r);
  }();
  return re;
}

std::string row_text(const Json& row) {
  const Json* message = member(row, "message");
  const Json* content = message ? member(*message, "content") : nullptr;
  return content ? lead_hygiene::message_text(*content) : std::string();
}

// A text in several buckets raises each of them but adds one to the repeated refusal. That refusal
// is keyed by the first line, cut to 120 characters and with its digits masked, so the same
// complaint with other numbers meets under one key.
void note_refusal_text(Fold& fold, std::size_t window, std::string_view text) {
  const auto buckets = refusal_rate::buckets_of(text);
  if (buckets.empty()) return;
  Window& w = fold.windows[window];
  for (const auto b : buckets) ++w.buckets[std::string(b)];
  std::string_view first = text.substr(0, text.find('\n'));
  // Only a line cut off at a newline can end in the carriage return of a CRLF; a text of a single
  // line keeps its ending.
  if (first.size() < text.size() && first.ends_with('\r')) first.remove_suffix(1);
  first = text::first_code_points(first, 120);
  std::string key;
  // A run of digits becomes a single N, so "exit code 1" and "exit code 127" share the key "exit
  // code N". The inner loop skips the rest of the run.
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i] >= '0' && first[i] <= '9') {
      key.push_back('N');
      while (i + 1 < first.size() && first[i + 1] >= '0' && first[i + 1] <= '9') ++i;
    } else {
      key.push_back(first[i]);
    }
  }
  auto [it, fresh] = fold.repeated_refusals.try_emplace(key);
  if (fresh) it->second.lead = key;
  ++it->second.count;
  it->second.windows.insert(w.n);
}

// Sums tool calls and tokens over the .jsonl files, read as Claude rows. A missing directory is
// normal and gives zeros; another directory error, or one bad file, fails the whole call.
Result<Json, std::string> fold_subagents(const fs::path& transcript, const std::string& session) {
  const fs::path parent = transcript.parent_path();
  if (parent.empty()) return Err(transcript.string() + ": transcript has no parent directory");
  const fs::path dir = parent / session / "subagents";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return zero_subagents();
    return Err(dir.string() + ": subagent directory unreadable: " + ec.message());
  }
  std::uint64_t files = 0, tool_calls = 0, output = 0, cache_read = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Err(dir.string() + ": subagent entry unreadable: " + ec.message());
    const fs::path file = it->path();
    if (file.extension() != ".jsonl") continue;
    LineReader in(file);
    if (!in.is_open()) return Err(file.string() + ": unreadable subagent transcript: " + open_error());
    ++files;
    session_activity::ActivityFold activity;
    std::vector<lead_hygiene::Entry> scratch;
    std::string line;
    std::size_t line_no = 0;
    while (true) {
      // Raised before the read, so an error names the line being read. Blank lines are not skipped
      // here, unlike in fold_transcript: they reach the parser and fail.
      ++line_no;
      if (!in.next(line)) {
        if (in.failed()) return Err(where(file, line_no) + "read error: " + open_error());
        break;
      }
      std::string error;
      const auto row = json_text::parse(line, &error);
      if (!row) return Err(where(file, line_no) + "malformed transcript JSON: " + error);
      activity.row(*row);
      // The vector is reused between rows; without the clear, earlier tool calls would be counted
      // again.
      scratch.clear();
      lead_hygiene::claude_row_entries(*row, scratch);
      for (const auto& e : scratch) tool_calls += e.kind == "tool_use";
    }
    const auto done = std::move(activity).finish();
    output += done.tokens.output;
    cache_read += done.tokens.cache_read;
  }
  // An increment that fails can leave the iterator equal to the end, which stops the loop before
  // the check in its body; the error is then reported here.
  if (ec) return Err(dir.string() + ": subagent entry unreadable: " + ec.message());
  Json out = zero_subagents();
  out["files"] = files;
  out["tool_calls"] = tool_calls;
  out["tokens"]["output"] = output;
  out["tokens"]["cache_read"] = cache_read;
  return out;
}

Result<Fold, std::string> fold_transcript(const FoldRequest& request, const provenance::BusIndex& bus,
                                          operator_witness::SubmitIndex& submits) {
  const fs::path& path = request.transcript;
  LineReader in(path);
  if (!in.is_open()) return Err(path.string() + ": unreadable transcript: " + open_error());
  Fold fold;
  fold.session = request.session;
  fold.transcript = path;
  fold.harness = request.harness;
  fold.since = request.since;
  fold.until = request.until;
  fold.compaction_ceiling = request.compaction_ceiling;
  // Window 1 exists before any row, so back() is valid throughout and an empty transcript still
  // yields a window. Later numbers follow the vector's size, which keeps n one above the index.
  fold.windows.push_back(Window::make(1, std::nullopt));
  fold.subagents = Json{{"files", 0}, {"tool_calls", 0}};
  const bool codex = request.harness == "codex";
  const auto since = request.since ? epoch_ms(*request.since) : std::nullopt;
  const auto until = request.until ? epoch_ms(*request.until) : std::nullopt;
  Tokens latest;
  bool awaiting_summary = false;

  std::string line;
  std::size_t line_no = 0;
  while (true) {
    if (!in.next(line)) {
      if (in.failed()) return Err(path.string() + ": read error: " + open_error());
      break;
    }
    ++line_no;
    if (text::trim(line, text::Blanks::Unicode).empty()) continue;
    std::string error;
    const auto parsed = json_text::parse(line, &error);
    if (!parsed) return Err(where(path, line_no) + "malformed transcript JSON: " + error);
    const Json& row = *parsed;
    const std::string* ts_member = str_member(row, "timestamp");
    const std::string ts = ts_member ? *ts_member : std::string();
    const auto ms = epoch_ms(ts);

    // Ends the pass at the first row past the bound, before that row can open a window. Later rows
    // are not read even if their times are earlier.
    if (until && ms && *ms > *until) break;
    // A boundary whose time does not parse opens no window, and its row is treated like an
    // ordinary one.
    if (const auto boundary = compaction::boundary_ts(row); boundary && epoch_ms(*boundary)) {
      Window w = Window::make(fold.windows.size() + 1, *boundary);
      awaiting_summary = true;
      if (codex) {
        const Json* payload = member(row, "payload");
        // A Codex boundary carries the summary itself; for Claude it comes in a later row, which
        // awaiting_summary waits for.
        const std::string* msg = payload ? str_member(*payload, "message") : nullptr;
        if (msg && !msg->empty()) w.summary = *msg;
      }
      fold.windows.push_back(std::move(w));
    }
    if (!ts.empty() && !fold.first_row_ts) fold.first_row_ts = ts;
    // Totals are followed even through rows that since drops below, so a baseline taken later
    // leaves out what was spent before the bound.
    if (codex) {
      if (const auto total = session_activity::codex_token_total(row)) latest = *total;
    }
    // Placed after the boundary check, so windows keep their numbers whatever the bound; one with
    // no counted rows stays in the list with zero counts. Rows without a parsable time are kept.
    if (since && ms && *ms < *since) continue;

    // Taken after the push above, which may move the windows in memory; nothing later in this pass
    // adds one.
    Window& w = fold.windows.back();
    // latest already includes this row's own total: if the first two rows report 100 and 250, the
    // baseline is 100 and the window spends 150.
    if (!w.token_baseline) w.token_baseline = latest;
    if (!ts.empty()) {
      if (!w.start) w.start = ts;
      w.end = ts;
    }
    if (awaiting_summary) {
      const Json* flag = member(row, "isCompactSummary");
      const std::string* subtype = str_member(row, "subtype");
      if ((flag && flag->is_boolean() && flag->get<bool>()) || (subtype && *subtype == "isCompactSummary")) {
        w.summary = row_text(row);
        awaiting_summary = false;
      }
    }
    w.activity_fold.row(row);

    // The whole transcript shares one entry list, which the hygiene checks read later; the old
    // size marks where this row's entries begin.
    const std::size_t before = fold.entries.size();
    std::optional<std::string> label;
    if (codex) {
      if (auto failed = lead_hygiene::codex_row_entries(row, fold.entries)) return Err(where(path, line_no) + *failed);
      if (const Json* payload = member(row, "payload")) {
        if (const std::string* name = str_member(*payload, "name")) {
          label = *name;
        } else if (const std::string* type = str_member(*payload, "type")) {
          label = *type;
        }
      }
    } else {
      lead_hygiene::claude_row_entries(row, fold.entries);
    }
    for (std::size_t i = before; i < fold.entries.size(); ++i) {
      if (fold.entries[i].kind == "tool_use") account_tool_use(fold, fold.entries[i], label, codex, ts);
    }
    classify(fold, row, codex, ts, bus, submits);
    refusal_notes(fold, row, codex);
  }

  for (Window& w : fold.windows) {
    w.activity = std::move(w.activity_fold).finish();
    w.activity_fold = {};
    // Codex reports running totals, so a window's share is its final total less its baseline, as
    // in 400 - 250 = 150. Claude windows hold a baseline too, but it is not applied.
    if (codex && w.token_baseline) {
      Tokens& t = w.activity.tokens;
      const Tokens& b = *w.token_baseline;
      t.input = minus_floor(t.input, b.input);
      t.output = minus_floor(t.output, b.output);
      t.cache_read = minus_floor(t.cache_read, b.cache_read);
      t.cache_write = minus_floor(t.cache_write, b.cache_write);
    }
  }
  auto subagents = fold_subagents(path, request.session);
  if (!subagents) return Err(subagents.error());
  fold.subagents = std::move(*subagents);
  return fold;
}

double span_hours(const std::optional<std::string>& start, const std::optional<std::string>& end) {
  if (!start || !end) return 0.0;
  const auto a = epoch_ms(*start);
  const auto b = epoch_ms(*end);
  if (!a || !b || *b < *a) return 0.0;
  // From 12:30 to 14:00 is 5,400,000 ms, which gives 1.5.
  return static_cast<double>(*b - *a) / 1000.0 / 3600.0;
}

Json bound_counts(const std::vector<const Window*>& windows) {
  std::uint64_t errors = 0, tool_calls = 0;
  for (const Window* w : windows) {
    errors += error_sum(*w);
    tool_calls += w->tool_calls;
  }
  Json out = Json::object();
  out["errors"] = errors;
  out["tool_calls"] = tool_calls;
  return out;
}

Json fold_json(const Fold& fold) {
  const auto hygiene = lead_hygiene::run_checks(fold.entries, std::nullopt);
  BoundSplit split = bound_split(fold.windows, static_cast<std::uint64_t>(fold.compaction_ceiling));
  Json windows = Json::array();
  // Pointers into the fold's windows, so no text is copied. The span runs from the first window
  // with a start to the last one with an end, by window order and not by comparing times.
  const std::optional<std::string>* first_start = nullptr;
  const std::optional<std::string>* last_end = nullptr;
  std::uint64_t tool_calls = 0, errors = 0, typed = 0, machine = 0;
  Counts tools, buckets, classes;
  for (const Window& w : fold.windows) {
    windows.push_back(w.json());
    if (w.start && !first_start) first_start = &w.start;
    if (w.end) last_end = &w.end;
    tool_calls += w.tool_calls;
    errors += error_sum(w);
    for (const auto& [k, v] : w.by_class) (typed_class(k) ? typed : machine) += v;
    add_into(tools, w.tools);
    add_into(buckets, w.buckets);
    add_into(classes, w.by_class);
  }
  Json out = Json::object();
  out["session"] = fold.session;
  // A path may hold bytes that are not UTF-8, on which nlohmann's dump throws by default.
  out["transcript"] = text::utf8_lossy(fold.transcript.string());
  out["harness"] = fold.harness;
  out["since"] = nullable(fold.since);
  out["until"] = nullable(fold.until);
  out["span_hours"] = span_hours(first_start ? *first_start : std::nullopt, last_end ? *last_end : std::nullopt);
  out["compaction_ceiling"] = fold.compaction_ceiling;
  out["windows"] = std::move(windows);
  Json totals = Json::object();
  totals["tool_calls"] = tool_calls;
  totals["errors"] = errors;
  totals["typed"] = typed;
  totals["machine"] = machine;
  totals["tools"] = counts_json(tools);
  totals["buckets"] = counts_json(buckets);
  totals["wakes_by_class"] = counts_json(classes);
  out["totals"] = std::move(totals);
  out["inside_bound"] = std::move(split.inside_json);
  out["after_bound"] = std::move(split.after_json);
  Json rates = Json::object();
  rates["inside"] = bound_counts(split.inside);
  rates["after"] = bound_counts(split.after);
  out["bound_error_rates"] = std::move(rates);
  out["typed_turns"] = typed_turn_projection(fold.typed_turns);
  out["repeated_refusals"] = repeated_refusal_projection(fold.repeated_refusals);
  out["hygiene"] = hygiene_projection(hygiene);
  out["subagents"] = fold.subagents;
  out["lead_checkin"] = checkin_json(fold.checkins);
  out["merges"] = fold.merges;
  out["spawns"] = fold.spawns;
  out["team_moves"] = fold.team_moves;
  out["verbs"] = counts_json(fold.verbs);
  return out;
}

}  // namespace jiv::lead_eval
