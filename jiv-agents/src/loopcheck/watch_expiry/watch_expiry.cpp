/*
 * Reads the recent rows of the global journal, finds the watches still in force and reports those
 * past their expiry whose session is live and holds a fitting node claim. read_evidence_since
 * turns the journal into rows, watches picks one registration per session from them, and
 * is_current_watch tests it against later rows. Pass the same rows to both, because an index has
 * meaning only within one read. overdue_at runs that chain and joins it with current_node_claims.
 * A read failure travels up as text instead of shortening the result.
 */
#include "loopcheck/watch_expiry/watch_expiry.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/digest/sha256.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/claims.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/query.h"
#include "journal/event_store/schema.h"
#include "registry/state/decode.h"

namespace jiv::watch_expiry {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kLiveJournalCap = 16'777'216;
// The query asks for one row more than this, so a window of exactly 10,000 rows passes while a
// longer one is noticed instead of being cut silently.
constexpr std::size_t kWindowRows = 10'000;

// These types filter the journal query, so a type that a rule below tests must be listed here, or
// its rows may not be returned.
const std::vector<std::string>& evidence_types() {
  static const std::vector<std::string> types = {
      "loop_check_watch_idle", "loop_check_watch_expiry_wake", "loop_check",    "termination",
      "mission_complete",      "agent_stopped",                "agent_exited", "inside_leg_completed"};
  return types;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // The sign of b tells which end was passed: taking a positive b away can only overflow
  // downwards, a negative one only upwards. The lowest value minus 1 therefore stays the lowest
  // value.
  if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::min()
                                                       : std::numeric_limits<std::int64_t>::max();
  return out;
}

bool blank(std::string_view line) { return text::trim(line, text::Blanks::Unicode).empty(); }

std::optional<std::int64_t> int64_of(const Json& v) {
  // Unsigned values go first because is_number_integer is true for them too, and a plain
  // conversion would turn 18446744073709551615 into -1.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// The pointer leads into obj and lasts only as long as obj is alive and unchanged. A value that is
// not an object gives null, so callers can pass row data of any shape.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// (time, index) order: what "later" means for every rule here.
bool later(std::int64_t t, std::uint64_t i, std::int64_t than_t, std::uint64_t than_i) {
  // The order is strict: a row is not later than itself, so a watch's own registration never ends
  // it.
  return t > than_t || (t == than_t && i > than_i);
}

}  // namespace

std::optional<std::string> data_text(const Json& data, const char* key) {
  const Json* v = member(data, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<std::int64_t> data_int64(const Json& data, const char* key) {
  const Json* v = member(data, key);
  return v ? int64_of(*v) : std::nullopt;
}

fs::path global_journal(const fs::path& agents_home) {
  // A trailing slash counts: for "state/agents/" the parent is "state/agents", which puts the
  // journal inside the agents home.
  fs::path parent = agents_home.parent_path();
  return (parent.empty() ? agents_home : parent) / "events.jsonl";
}

std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time_text::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::optional<std::int64_t> timestamp_ms(const Json& envelope) {
  // A ts_ms that is fractional or too large for 64 signed bits is not an error by itself; the text
  // in ts is tried next.
  if (const Json* v = member(envelope, "ts_ms"))
    if (auto ms = int64_of(*v)) return ms;
  if (auto ts = data_text(envelope, "ts")) {
    // Flooring keeps times before the epoch in order: half a millisecond before it becomes -1, not
    // 0.
    if (auto t = time_text::parse_rfc3339(*ts))
      return std::chrono::floor<std::chrono::milliseconds>(t->time_since_epoch()).count();
  }
  return std::nullopt;
}

Result<std::vector<Evidence>, std::string> read_evidence_since(const fs::path& agents_home, std::int64_t now,
                                                               std::int64_t lookback_ms) {
  const fs::path journal = global_journal(agents_home);
  const std::int64_t since = saturating_sub(now, lookback_ms);
  event_store::EventQuery q = event_store::EventQuery::of_types(evidence_types());
  q.since_ms = since;
  q.limit = kWindowRows + 1;

  if (auto store = event_store::try_store_path(journal)) {
    std::error_code ec;
    // The byte cap applies when no store file exists, and is checked before any text is loaded. If
    // the size cannot be read, for instance because the journal is missing, the outcome is left to
    // journal_text_checked.
    if (!fs::exists(*store, ec)) {
      auto size = fs::file_size(journal, ec);
      if (!ec && size > kLiveJournalCap) return Err(fmt::format("watch expiry live journal exceeds {} bytes", kLiveJournalCap));
    }
  }
  auto text = event_store::journal_text_checked(journal, q);
  if (!text) return Err(text.error().message());

  // These views point into the journal text, which must stay alive and unchanged until the last
  // row has been hashed.
  std::vector<std::string_view> lines;
  std::string_view rest(*text);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Blank lines are dropped before numbering, so they do not shift the index of later rows.
    if (!blank(line)) lines.push_back(line);
  }
  // The count is taken before the time and history filters, so rows that would be skipped below
  // also use up the limit.
  if (lines.size() > kWindowRows) return Err(fmt::format("watch expiry event window exceeds {} rows", kWindowRows));

  // A row imported into the store is hashed by its stored text, so it keeps
  // one id whether it was read from the store or from the live tail.
  std::map<std::int64_t, std::string> stored;
  // The substring is just a cheap hint. If it turns up inside some other value, the cost is one
  // extra query, since the parsed member decides below.
  if (text->find("\"_store_seq\"") != std::string::npos) {
    auto rows = event_store::query_events(journal, q);
    if (!rows) return Err(rows.error().message());
    for (auto& r : *rows) stored.emplace(r.seq, std::move(r.line));
  }

  std::vector<Evidence> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string error;
    auto v = json_text::parse(lines[i], &error);
    // One unreadable row fails the whole read, even if it would lie outside the window, because a
    // skipped row could be the one that ended a watch.
    if (!v) return Err(fmt::format("watch expiry event row is invalid: {}", error));
    // This comes before the time checks, so a history-only row needs no valid timestamp.
    if (const Json* h = member(*v, "_history_only"); h && h->is_boolean() && h->get<bool>()) continue;
    Evidence e;
    if (const Json* d = member(*v, "data")) e.data = *d;
    if (auto t = data_text(*v, "type")) e.type = std::move(*t);
    e.session_id = data_text(e.data, "session_id");
    auto ts = timestamp_ms(*v);
    if (!ts) return Err(std::string("watch expiry event has no valid timestamp"));
    if (*ts > now) return Err(std::string("watch expiry event has a future timestamp"));
    // By default the hash covers the line as read; a row whose sequence number is found in the
    // store is hashed by its stored text instead.
    std::string_view hashed = lines[i];
    if (const Json* seq = member(*v, "_store_seq")) {
      if (auto n = int64_of(*seq)) {
        if (auto it = stored.find(*n); it != stored.end()) hashed = it->second;
      }
    }
    e.event_id = "sha256:" + digest::hex(digest::sha256(hashed));
    // The text may hold rows older than the query asked for, so the window is enforced again here.
    // A row exactly at its start is kept.
    if (*ts < since) continue;
    e.time_ms = *ts;
    // Skipped rows keep their number, so indexes can have gaps but still follow journal order.
    e.index = i;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Watch> watches(const std::vector<Evidence>& rows) {
  std::map<std::string, Watch> kept;
  for (const auto& r : rows) {
    if (r.type != "loop_check_watch_idle" || !r.session_id) continue;
    auto expires = data_int64(r.data, "expires_at_ms");
    // A registration without an integer expiry cannot become a watch, yet is_current_watch still
    // counts it as a later row that ends an earlier one.
    if (!expires) continue;
    Watch w;
    w.pr = data_int64(r.data, "pr");
    w.event_id = r.event_id;
    w.session_id = *r.session_id;
    // An empty node means the watch is tied to none, and overdue_at then accepts whichever single
    // node the session holds.
    w.node = data_text(r.data, "node").value_or("");
    w.blocker = data_text(r.data, "blocker").value_or("unknown");
    w.task_id = data_text(r.data, "task_id");
    if (auto reason = data_text(r.data, "reason"); reason && !blank(*reason)) w.reason = std::move(reason);
    w.index = r.index;
    w.expires_at_ms = *expires;
    w.time_ms = r.time_ms;
    auto it = kept.find(w.session_id);
    if (it == kept.end())
      kept.emplace(w.session_id, std::move(w));
    else if (later(w.time_ms, w.index, it->second.time_ms, it->second.index))
      it->second = std::move(w);
  }
  std::vector<Watch> out;
  out.reserve(kept.size());
  for (auto& [_, w] : kept) out.push_back(std::move(w));
  return out;
}

bool is_current_watch(const WatchMark& watch, const std::vector<Evidence>& rows) {
  for (const auto& r : rows) {
    if (!r.session_id || *r.session_id != watch.session_id) continue;
    if (!later(r.time_ms, r.index, watch.time_ms, watch.index)) continue;
    // A later loop check leaves the watch standing only if its intent is "watching"; a missing
    // intent ends it. Wake rows and unknown types have no effect.
    if (r.type == "loop_check") {
      auto intent = data_text(r.data, "intent");
      if (!intent || *intent != "watching") return false;
    } else if (r.type == "termination" || r.type == "agent_exited" || r.type == "agent_stopped" ||
               r.type == "mission_complete" || r.type == "inside_leg_completed" || r.type == "loop_check_watch_idle") {
      return false;
    }
  }
  return true;
}

bool is_current_watch(const Watch& watch, const std::vector<Evidence>& rows) {
  return is_current_watch(WatchMark{watch.session_id, watch.time_ms, watch.index}, rows);
}

std::map<std::string, std::string> watch_blockers(const std::vector<Evidence>& rows) {
  std::map<std::string, std::string> out;
  for (const auto& w : watches(rows)) {
    if (w.blocker != "merge_slot" && w.blocker != "review" && w.blocker != "ci") continue;
    if (!is_current_watch(w, rows)) continue;
    // A wake counts only if it names this registration's event id, so a wake for an earlier watch
    // of the session does not silence a newer one.
    bool woken = std::any_of(rows.begin(), rows.end(), [&](const Evidence& r) {
      if (r.type != "loop_check_watch_expiry_wake" || !r.session_id || *r.session_id != w.session_id) return false;
      auto id = data_text(r.data, "watch_event_id");
      return id && *id == w.event_id;
    });
    if (woken) continue;
    out[w.session_id] = w.blocker;
    // Watch does not carry the thread id, so the registration row is found again by its event id.
    // Identical rows share an id, but also the same data.
    auto own = std::find_if(rows.begin(), rows.end(), [&](const Evidence& r) { return r.event_id == w.event_id; });
    if (own != rows.end()) {
      if (auto thread = data_text(own->data, "codex_thread_id"); thread && !blank(*thread)) out[*thread] = w.blocker;
    }
  }
  return out;
}

Result<std::map<std::string, NodeClaim>, std::string> current_node_claims(const fs::path& agents_home) {
  auto reg = state::load_registry(agents_home / "registry.json");
  if (!reg) return Err("registry read failed: " + reg.error().message());
  std::map<std::string, NodeClaim> out;
  std::set<std::string> decided;
  for (const auto& row : reg->agents) {
    const auto& key = row.harness_session_id ? row.harness_session_id : row.session_id;
    // The key is marked as decided even when its row is not live, so a later live row with the
    // same key cannot bring the session back.
    if (!key || !decided.insert(*key).second) continue;  // the first row of a key decides
    if (state::is_live(row.status)) out.emplace(*key, std::monostate{});
  }
  if (out.empty()) return out;

  auto claims = claims::list("node:", std::nullopt, false);
  if (!claims) return Err("node claim read failed: " + claims.error());
  std::map<std::string, std::vector<std::string>> held;
  std::map<std::string, std::string> doubts;
  for (const auto& c : *claims) {
    if (!c.session_id || !out.contains(*c.session_id)) continue;
    auto [state, record] = claims::status(c.key, std::nullopt);
    if (state == claims::ClaimState::Live)
      held[*c.session_id].push_back(c.key.substr(std::string_view("node:").size()));
    else if (state == claims::ClaimState::Corrupted)
      doubts.emplace(*c.session_id, "node claim " + c.key + " is unreadable");
  }
  // Doubt outranks a good claim: one unreadable claim puts the session in doubt even if another is
  // live. Claims in other states count as not held, which leaves the session at "none".
  for (auto& [session, claim] : out) {
    if (auto d = doubts.find(session); d != doubts.end()) {
      claim = ClaimDoubt{d->second};
      continue;
    }
    auto h = held.find(session);
    if (h == held.end()) continue;
    // Sorting keeps the message the same whatever order the claims were listed in.
    std::sort(h->second.begin(), h->second.end());
    if (h->second.size() == 1)
      claim = h->second.front();
    else
      claim = ClaimDoubt{fmt::format("session {} owns multiple live node claims: {}", session, text::join(h->second, ", "))};
  }
  return out;
}

Result<std::vector<OverdueWatch>, std::string> overdue_at(const fs::path& agents_home, std::int64_t now) {
  auto rows = read_evidence_since(agents_home, now, kWakeLookbackMs);
  if (!rows) return Err(std::move(rows).error());
  std::vector<Watch> due;
  // Expiry is inclusive: a watch expiring exactly at now is due, with 0 ms overdue.
  for (auto& w : watches(*rows))
    if (w.expires_at_ms <= now && is_current_watch(w, *rows)) due.push_back(std::move(w));
  std::vector<OverdueWatch> out;
  if (due.empty()) return out;
  auto claims = current_node_claims(agents_home);
  if (!claims) return Err(std::move(claims).error());
  for (const auto& w : due) {
    auto it = claims->find(w.session_id);
    if (it == claims->end() || std::holds_alternative<std::monostate>(it->second)) continue;
    // Doubt fails the whole call, but only for a session with a due watch; other sessions in doubt
    // are never looked up here.
    if (const auto* doubt = std::get_if<ClaimDoubt>(&it->second)) return Err(doubt->text);
    const auto& node = std::get<std::string>(it->second);
    if (!w.node.empty() && w.node != node) continue;
    out.push_back(OverdueWatch{w.session_id, saturating_sub(now, w.expires_at_ms)});
  }
  return out;
}

Result<std::vector<OverdueWatch>, std::string> overdue(const fs::path& agents_home) {
  return overdue_at(agents_home, now_ms());
}

}  // namespace jiv::watch_expiry
