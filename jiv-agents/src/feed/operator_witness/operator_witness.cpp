/*
 * Reads the operator's typing and submit rows from the journal and answers from them. One path
 * scans the rows of a single session to tell whether someone is typing, or submitted within a time
 * window, and the latter attests ruling rows. The other loads every submit into a SubmitIndex,
 * binds transcript turns to submits one by one, and sums up the result in a receipt. The index is
 * stateful: load it, bind each session's turns in ascending time, then take the receipt.
 */
#include "feed/operator_witness/operator_witness.h"

#include <algorithm>
#include <functional>

#include "base/json_text/json_text.h"
#include "base/text/lower.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/journal_text.h"
#include "registry/identity/identity.h"

namespace jiv::operator_witness {

namespace {

using Json = json_text::Json;

constexpr int64_t kTypingWindowMs = 600'000;
constexpr int64_t kTypingNowMs = 15'000;
// Used in two places: submitted_since accepts a submit this long after its window, and bind
// accepts one this long after the turn.
constexpr int64_t kSubmitSlackMs = 2'000;

// A time counts only as an integer that fits a signed 64-bit value.
std::optional<int64_t> time_field(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(it->get<uint64_t>());
  return std::nullopt;
}

// Rows name a session by its whole harness id; rulings and spans name it by the
// handle the decider went by, the id's canonical handle.
bool names_session(const std::string& harness_session, const std::string& key) {
  return session_key(harness_session) == key || identity::canonical_handle(harness_session) == key;
}

// Calls `row` with the type and data of each witness row of this session; stops when it answers false.
bool for_each_row(const std::filesystem::path& journal, std::vector<std::string> types, int64_t since_ms,
                  std::string_view session, event_store::ThenWrite then,
                  const std::function<bool(const std::string& type, const Json& data)>& row) {
  event_store::EventQuery q = event_store::EventQuery::of_types(types);
  q.since_ms = since_ms;
  auto text = event_store::journal_text_checked(journal, q, then);
  // False means only that the journal could not be read. A callback that stops the scan early
  // still gives true.
  if (!text) return false;
  const std::string key = session_key(session);
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto v = json_text::parse(line);
    // A line that does not parse or lacks an expected member is skipped, so one bad row does not
    // end the scan.
    if (!v || !v->is_object()) continue;
    auto type = v->find("type");
    if (type == v->end() || !type->is_string()) continue;
    const std::string t = type->get<std::string>();
    if (std::find(types.begin(), types.end(), t) == types.end()) continue;
    auto data = v->find("data");
    if (data == v->end() || !data->is_object()) continue;
    auto res = data->find("resolution");
    auto hs = data->find("harness_session");
    // Rows whose session was not resolved are passed over, as their session cannot be relied on to
    // match.
    if (res == data->end() || *res != "ok" || hs == data->end() || !hs->is_string()) continue;
    if (!names_session(hs->get_ref<const std::string&>(), key)) continue;
    if (!row(t, *data)) break;
  }
  return true;
}

}  // namespace

std::string session_key(std::string_view handle) {
  // The case of a "ses_" handle is kept, so "ses_Ab" and "ses_ab" are different sessions, while
  // "0F0E" and "0f0e" are the same one.
  if (handle.size() > 3 && handle.starts_with("ses_")) return std::string(handle);
  return text::unicode_lower(handle);
}

TypingState typing_state(const std::filesystem::path& journal, std::string_view session, int64_t now_ms) {
  return typing_state(journal, session, now_ms, event_store::ThenWrite::no);
}

TypingState typing_state(const std::filesystem::path& journal, std::string_view session, int64_t now_ms,
                         event_store::ThenWrite then) {
  std::optional<int64_t> typed, submitted;
  const int64_t floor = now_ms - kTypingWindowMs;
  // The query starts one second before the floor. The row's own time is then held against the
  // exact floor, so the wider query lets in nothing too old.
  for_each_row(journal, {"operator_typing", "operator_submit"}, now_ms - kTypingWindowMs - 1'000, session, then,
               [&](const std::string& type, const Json& data) {
                 const bool typing = type == "operator_typing";
                 auto at = time_field(data, typing ? "typed_ms" : "submit_ms");
                 if (!at || *at < floor) return true;
                 auto& slot = typing ? typed : submitted;
                 // Keeping the maximum makes the result independent of the order of the rows.
                 slot = slot ? std::max(*slot, *at) : *at;
                 return true;
               });
  TypingState out;
  // Submits without any typing in the window give the default state, with nothing typed or
  // unsubmitted.
  if (!typed) return out;
  out.last_typed_ms = typed;
  // Typing 15,000 ms ago still counts as now, 15,001 ms ago does not.
  out.typing_now = now_ms - *typed <= kTypingNowMs;
  // The comparison is strict, so typing and a submit in the same millisecond count as submitted.
  out.unsubmitted = !submitted || *typed > *submitted;
  return out;
}

bool submitted_since(const std::filesystem::path& journal, std::string_view session, int64_t since_ms,
                     int64_t until_ms) {
  bool seen = false;
  for_each_row(journal, {"operator_submit"}, since_ms - 1'000, session, event_store::ThenWrite::no, [&](const std::string&, const Json& data) {
    auto at = time_field(data, "submit_ms");
    // Each row overwrites the flag, but the scan stops at the first match, so a later row cannot
    // reset it. For a window of 100,000 to 700,000, submits up to 702,000 match.
    seen = at && *at >= since_ms && *at <= until_ms + kSubmitSlackMs;
    return !seen;
  });
  return seen;
}

bool attended_row(const Json& row, const std::filesystem::path& journal) {
  return attended_row(row, [&](std::string_view session, int64_t since_ms, int64_t until_ms) {
    return submitted_since(journal, session, since_ms, until_ms);
  });
}

// The order of the checks matters: a row that names no session is attended before its time is
// looked at, while a row that names one needs both a readable time and a proof function.
bool attended_row(const Json& row, const std::function<bool(std::string_view, int64_t, int64_t)>& submitted) {
  if (!row.is_object()) return false;
  auto trace = row.find("trace");
  if (trace == row.end() || !trace->is_object()) return true;
  auto session = trace->find("actor_session");
  if (session == trace->end() || !session->is_string()) return true;
  auto ts = row.find("ts");
  const auto at = ts != row.end() && ts->is_string() ? time_text::parse_rfc3339(ts->get<std::string>()) : std::nullopt;
  if (!at || !submitted) return false;
  const auto at_ms = static_cast<int64_t>(time_text::unix_ms_or_zero(*at));
  // A row stamped at 1,000,000 ms asks for a submit from 400,000 ms on.
  return submitted(session->get<std::string>(), at_ms - kAttendedWindowMs, at_ms);
}

SubmitIndex SubmitIndex::load(const std::filesystem::path& journal) {
  SubmitIndex index;
  const std::string text = event_store::journal_text(journal, {"operator_submit"});
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto v = json_text::parse(line);
    if (!v || !v->is_object() || v->value("type", Json()) != "operator_submit") continue;
    const auto data = v->find("data");
    if (data == v->end() || !data->is_object()) continue;
    // A row without a usable time is neither a submit nor an unresolved one.
    const auto at = time_field(*data, "submit_ms");
    if (!at) continue;
    // Counted before the resolution is looked at, so this list also holds submits that no turn can
    // ever be bound to.
    index.submit_times_.push_back(*at);
    const auto res = data->find("resolution");
    if (res == data->end()) continue;
    const auto hs = data->find("harness_session");
    if (*res == "ok" && hs != data->end() && hs->is_string()) {
      // Stored under the exact id, which bind looks up, while the key set below serves
      // has_session. A session can therefore be known by its key although bind finds nothing under
      // another spelling.
      index.by_session_[hs->get<std::string>()].times.push_back(*at);
      index.session_keys_.insert(session_key(hs->get_ref<const std::string&>()));
    } else if (*res == "unresolved") {
      ++index.unresolved_;
    }
  }
  // The cursor in bind only moves forward, so the times must ascend even if the journal's order
  // differs.
  for (auto& [id, submits] : index.by_session_) std::stable_sort(submits.times.begin(), submits.times.end());
  return index;
}

std::optional<int64_t> SubmitIndex::bind(std::string_view harness_session, int64_t turn_ms) {
  constexpr int64_t kPassedOverMs = 30'000;
  const auto it = by_session_.find(std::string(harness_session));
  if (it == by_session_.end()) return std::nullopt;
  // With submits at 10,000 and 50,000, a turn at 45,000 passes over the first (35,000 ms old) and
  // finds the second 5,000 ms ahead, so nothing binds. A turn at 51,000 then binds the second with
  // a delay of 1,000.
  Submits& s = it->second;
  // A difference that overflows saturates: a turn time saturated at the largest
  // value stays comparable with any recorded submit.
  const auto delay = [&](std::size_t i) {
    int64_t d = 0;
    if (__builtin_sub_overflow(turn_ms, s.times[i], &d)) return turn_ms > s.times[i] ? INT64_MAX : INT64_MIN;
    return d;
  };
  while (s.cursor < s.times.size() && delay(s.cursor) > kPassedOverMs) ++s.cursor;
  if (s.cursor >= s.times.size()) return std::nullopt;
  const int64_t d = delay(s.cursor);
  // The cursor stays where it is, so this submit remains free for a later turn.
  if (d < -kSubmitSlackMs) return std::nullopt;
  ++s.cursor;
  ++bound_;
  delays_.push_back(d);
  return d;
}

WitnessReceipt SubmitIndex::receipt(int64_t window_start_ms, std::uint64_t unwitnessed_sessions) const {
  WitnessReceipt r;
  for (int64_t at : submit_times_)
    if (at >= window_start_ms) ++r.submits;
  r.bound = bound_;
  // Only the submits are limited to the window, the bindings are not. The bound count can
  // therefore be the larger one, and an unsigned subtraction would wrap.
  r.unbound = r.submits > bound_ ? r.submits - bound_ : 0;
  r.unresolved = unresolved_;
  r.unwitnessed_sessions = unwitnessed_sessions;
  if (!delays_.empty()) {
    // Sorts a copy, because delays() promises bind order.
    std::vector<int64_t> sorted = delays_;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    // Position ceil(0.95 n), counted from 1.
    const std::size_t pos = (n * 95 + 99) / 100;
    const int64_t v = sorted[std::min(n, std::max<std::size_t>(pos, 1)) - 1];
    // A submit stamped slightly after its turn gives a negative delay, which is reported as 0.
    r.latency_p95_ms = v > 0 ? static_cast<std::uint64_t>(v) : 0;
  }
  return r;
}

bool SubmitIndex::has_session(std::string_view harness_session) const {
  return session_keys_.count(session_key(harness_session)) > 0;
}

json_text::Json witness_receipt_json(const WitnessReceipt& r) {
  json_text::Json out = json_text::Json::object();
  out["submits"] = r.submits;
  out["bound"] = r.bound;
  out["unbound"] = r.unbound;
  out["unresolved"] = r.unresolved;
  out["unwitnessed_sessions"] = r.unwitnessed_sessions;
  // Null says that no turn was bound, which differs from a latency of 0.
  out["latency_p95_ms"] = r.latency_p95_ms ? json_text::Json(*r.latency_p95_ms) : json_text::Json(nullptr);
  return out;
}

}  // namespace jiv::operator_witness
