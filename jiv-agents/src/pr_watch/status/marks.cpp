// The fold of the watcher's tick events into its marks. The journal is read
// once; per type only the newest marks are kept, so memory stays bounded
// except for the sweep chunks a later tick may still name.

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/journal_text.h"
#include "pr_watch/status/status.h"

namespace jiv::pr_watch::status {

namespace {

// Also the ceiling for broken_streak when it is given the kept ends: a longer run of failures
// still counts as 16.
constexpr std::size_t kKeptEnds = 16;
constexpr std::size_t kDetailChars = 200;

// The pointer borrows from obj and is good only while that object lives unchanged. A non-object, a
// missing key and a value of another type all give null.
const std::string* text_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<std::string> opt_text(const Json& obj, const char* key) {
  if (const std::string* s = text_member(obj, key)) return *s;
  return std::nullopt;
}

// An integer here is a JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> integer(const Json& v) {
  // This branch comes first because is_number_integer is also true for unsigned values;
  // 9223372036854775808, one past the signed maximum, gives nothing instead of wrapping to a
  // negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> int_member(const Json& obj, const char* key) { return json_text::i64_member(obj, key); }

ArmRow arm_row(const std::optional<std::string>& ts, const Json& data) {
  ArmRow r;
  r.ts = ts;
  r.skip_reason = opt_text(data, "skip_reason");
  auto it = data.find("detail");
  if (it != data.end() && !it->is_null()) {
    // A string is taken as it is and any other value as compact JSON, so a structured detail still
    // yields readable text; the cut counts code points, not bytes.
    std::string whole = it->is_string() ? it->get<std::string>() : json_text::compact_dumps(*it, false);
    r.detail = std::string(text::first_code_points(whole, kDetailChars));
  }
  return r;
}

// A swept chunk item's key: the last "#" splits repository and number.
std::optional<std::pair<std::string, std::int64_t>> swept_key(const std::string& key) {
  // Searching from the end lets the repository part hold a "#" itself: "a#b#7" gives "a#b" and 7,
  // while "#7" has no repository and is refused.
  auto hash = key.rfind('#');
  if (hash == std::string::npos || hash == 0) return std::nullopt;
  std::string_view num(key);
  num.remove_prefix(hash + 1);
  if (num.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tested before multiplying, since signed overflow is undefined. With n at 922337203685477580
    // a final digit 7 still fits, but for 8 the limit drops to 922337203685477579 and the key is
    // refused.
    if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (n < 1) return std::nullopt;
  return std::make_pair(key.substr(0, hash), n);
}

}  // namespace

// Members are read independently, so one of the wrong type leaves its own field empty and the rest
// of the record intact.
EndRec EndRec::from_value(const std::optional<std::string>& ts, const Json& data) {
  EndRec e;
  e.ts = ts;
  if (!data.is_object()) return e;
  if (auto it = data.find("duration_s"); it != data.end() && it->is_number()) e.duration_s = it->get<double>();
  e.sweep_failures = int_member(data, "sweep_failures");
  e.outcome = opt_text(data, "outcome");
  e.phase = opt_text(data, "phase");
  if (auto it = data.find("saturated"); it != data.end() && it->is_array()) {
    std::vector<std::string> names;
    for (const auto& el : *it) names.push_back(el.is_string() ? el.get<std::string>() : json_text::compact_dumps(el, false));
    e.saturated = std::move(names);
  }
  return e;
}

// Absent or zero facts add no bit. A duration of 12.34, 2 failures and saturated names a and b
// give "12.3s", "2 sweep failures" and "saturated: a, b"; a phase is shown only for an error or a
// timeout.
std::vector<std::string> tick_end_bits(const EndRec& end) {
  std::vector<std::string> bits;
  if (end.duration_s) bits.push_back(fmt::format("{:.1f}s", *end.duration_s));
  if (end.sweep_failures && *end.sweep_failures != 0) bits.push_back(fmt::format("{} sweep failures", *end.sweep_failures));
  if (end.saturated && !end.saturated->empty()) {
    std::string joined;
    for (const auto& s : *end.saturated) joined += (joined.empty() ? "" : ", ") + s;
    bits.push_back("saturated: " + joined);
  }
  if (end.outcome && (*end.outcome == "error" || *end.outcome == "timeout") && end.phase)
    bits.push_back("phase: " + *end.phase);
  return bits;
}

// A chunk without an index sorts as 0, and the stable sort that uses this key keeps journal order
// among equals.
std::int64_t chunk_order_key(const Json& chunk) { return int_member(chunk, "chunk_index").value_or(0); }

// Counts back from the newest end, which must be last in the list; error, ok, timeout, error gives
// 2. An end without an outcome breaks the streak too.
std::uint64_t broken_streak(const std::vector<EndRec>& ends) {
  std::uint64_t n = 0;
  for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
    if (!it->outcome || (*it->outcome != "error" && *it->outcome != "timeout")) break;
    ++n;
  }
  return n;
}

// Accepts a tick only when the pairs it lists bear out its swept_count. The pairs come from the
// swept map or, when that map is empty, from the chunks filed under its receipt. One bad entry
// refuses the whole tick, and fold_marks then keeps the previous completed one.
std::optional<std::int64_t> valid_completed_tick(const std::optional<std::string>& ts, const Json& data,
                                                 const ChunkMap& chunks) {
  // Besides checking the time, this guarantees that ts is set on success, which fold_marks relies
  // on when it dereferences it.
  if (!ts || !time_text::parse_rfc3339_unix(*ts)) return std::nullopt;
  if (!data.is_object()) return std::nullopt;
  auto count = int_member(data, "swept_count");
  if (!count || *count < 1) return std::nullopt;
  auto swept = data.find("swept");
  if (swept == data.end() || !swept->is_object()) return std::nullopt;

  std::vector<std::pair<std::string, std::vector<std::int64_t>>> groups;
  if (!swept->empty()) {
    for (const auto& [repo, numbers] : swept->items()) {
      if (!numbers.is_array()) return std::nullopt;
      std::vector<std::int64_t> ns;
      for (const auto& n : numbers) {
        auto i = integer(n);
        if (!i) return std::nullopt;
        ns.push_back(*i);
      }
      groups.emplace_back(repo, std::move(ns));
    }
  } else {
    const std::string* receipt = text_member(data, "receipt_id");
    auto expected = int_member(data, "receipt_chunks");
    if (!receipt || !expected || *expected < 1) return std::nullopt;
    // Only chunks folded so far are in the map, so they must precede their tick in the journal,
    // and their number must match exactly: a lost or an extra chunk refuses the tick.
    auto found = chunks.find(*receipt);
    if (found == chunks.end() || static_cast<std::int64_t>(found->second.size()) != *expected) return std::nullopt;
    std::vector<Json> ordered = found->second;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Json& a, const Json& b) { return chunk_order_key(a) < chunk_order_key(b); });
    std::set<std::pair<std::string, std::int64_t>> seen;
    for (const auto& chunk : ordered) {
      auto items = chunk.is_object() ? chunk.find("items") : chunk.end();
      if (!chunk.is_object() || items == chunk.end() || !items->is_array()) return std::nullopt;
      for (const auto& item : *items) {
        const std::string* action = text_member(item, "action");
        if (!action || *action != "swept") continue;
        const std::string* key = text_member(item, "key");
        if (!key) return std::nullopt;
        auto pair = swept_key(*key);
        // A pair seen twice, even in different chunks, refuses the tick instead of being merged.
        if (!pair || !seen.insert(*pair).second) return std::nullopt;
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& grp) { return grp.first == pair->first; });
        if (g == groups.end()) groups.emplace_back(pair->first, std::vector<std::int64_t>{pair->second});
        else g->second.push_back(pair->second);
      }
    }
  }

  std::vector<std::pair<std::string, std::int64_t>> pairs;
  for (const auto& [repo, ns] : groups)
    for (auto n : ns) {
      if (repo.empty() || n < 1) return std::nullopt;
      pairs.emplace_back(repo, n);
    }
  // Both comparisons are needed. For a#1, a#1, a#2, a count of 3 passes here and fails after
  // duplicates are dropped, while a count of 2 would pass the later check and is stopped by this
  // one.
  if (static_cast<std::int64_t>(pairs.size()) != *count) return std::nullopt;
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  if (static_cast<std::int64_t>(pairs.size()) != *count) return std::nullopt;
  return *count;
}

// Walks the lines in order, so the last event of a type wins by position and not by its timestamp.
// Lines that do not parse, are not objects or carry no type are skipped.
Marks fold_marks(std::string_view text) {
  Marks m;
  ChunkMap chunks;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // On a last line without a newline nl is npos, and substr then takes all that is left, so that
    // line is still read.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto env = json_text::parse(line);
    if (!env || !env->is_object()) continue;
    const std::string* type = text_member(*env, "type");
    if (!type) continue;
    std::optional<std::string> ts = opt_text(*env, "ts");
    Json data = env->contains("data") ? (*env)["data"] : Json();
    if (*type == "pr_watch_tick") {
      // Moves for each tick event, even one that fails the completed check or has no timestamp,
      // which clears the mark.
      m.last_tick = ts;
      if (data.is_object()) {
        // A tick without a merge_scan object leaves the earlier scan in place.
        if (auto ms = data.find("merge_scan"); ms != data.end() && ms->is_object()) {
          MergeScan scan;
          scan.ts = ts.value_or("");
          scan.scanned = ms->contains("scanned") ? (*ms)["scanned"] : Json();
          auto c = ms->find("completed");
          // Only a literal true counts; a missing member or a value such as 1 reads as not
          // completed.
          scan.completed = c != ms->end() && c->is_boolean() && c->get<bool>();
          m.merge_scan = std::move(scan);
        }
      }
      if (auto swept = valid_completed_tick(ts, data, chunks)) m.completed_tick = CompletedTick{*ts, *swept};
    } else if (*type == "pr_watch_tick_attempt") {
      m.last_attempt = ts;
    } else if (*type == "pr_watch_tick_end") {
      m.ends.push_back(EndRec::from_value(ts, data));
      // Drops from the front, so the newest stay and remain in order: a 17th end pushes out the
      // first.
      if (m.ends.size() > kKeptEnds) m.ends.erase(m.ends.begin(), m.ends.end() - kKeptEnds);
      m.last_end = m.ends.back();
    } else if (*type == "pr_watch_sweep_chunk") {
      if (const std::string* receipt = text_member(data, "receipt_id")) chunks[*receipt].push_back(data);
    } else if (*type == "control_plane_tick") {
      const std::string* arm = text_member(data, "arm");
      if (!arm) continue;
      ArmRow row = arm_row(ts, data);
      // A linear search keeps the arms in order of first appearance; a later row replaces the
      // earlier one in its place.
      auto it = std::find_if(m.arms.begin(), m.arms.end(), [&](const auto& a) { return a.first == *arm; });
      if (it != m.arms.end()) it->second = std::move(row);
      else m.arms.emplace_back(*arm, std::move(row));
    }
  }
  return m;
}

Marks read_marks(const std::filesystem::path& events) {
  // These are the five types fold_marks branches on, so a branch added there needs its type here
  // as well.
  return fold_marks(event_store::journal_text(
      events, {"pr_watch_tick", "pr_watch_tick_attempt", "pr_watch_tick_end", "pr_watch_sweep_chunk", "control_plane_tick"}));
}

}  // namespace jiv::pr_watch::status
