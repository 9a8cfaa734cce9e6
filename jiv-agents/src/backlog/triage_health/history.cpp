/*
 * Keeps health reports as one JSON record per line and condenses a span of them into a trend.
 * Appending rewrites the whole file under a lock: old lines are parsed, pruned by age and written
 * back with the new record last. Reading takes no lock and returns the records newest first, an
 * order the summary depends on for its two end points. Both sides share the line splitter, the
 * timestamp parser and the cut-off, but appending reports damage on stderr and may back the file
 * up, while reading passes over it silently.
 */
#include "backlog/triage_health/history.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/triage_health/internal/members.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "home/state_layout/state_layout.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/file_lock/file_lock.h"
#include "os/private_mode/private_mode.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::triage_health {

using Json = json_text::Json;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kDayMs = 86'400'000;
void err_line(const std::string& line) { detail::err_text(line + "\n"); }

std::string shown(const fs::path& p) { return text::utf8_lossy(p.string()); }

// `history.jsonl` becomes `history.jsonl{suffix}`; a name without an extension gains `.jsonl{suffix}`.
fs::path beside(const fs::path& path, const std::string& suffix) {
  fs::path p = path;
  // With the suffix `.corrupt.1768003200`, `health-history.jsonl` becomes
  // `health-history.jsonl.corrupt.1768003200` in the same directory.
  return p.replace_extension("jsonl" + suffix);
}

// Decides what counts as a record: an object whose `timestamp` is a string that parses as RFC
// 3339. Anything else gives nullopt, which the append counts as malformed and the read skips.
std::optional<int64_t> stamp_ms(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("timestamp");
  if (it == record.end() || !it->is_string()) return std::nullopt;
  auto at = time_text::parse_rfc3339(it->get_ref<const std::string&>());
  if (!at) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
}

// Hands over each line trimmed, blank ones included, so callers must skip empty views themselves.
// A last line without a newline is still delivered, and a final newline adds no extra line.
template <typename F>
void each_line(std::string_view all, F&& f) {
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t nl = all.find('\n', start);
    std::string_view line = all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(text::trim(line, text::Blanks::Unicode));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// A clock set before 1970 counts as 0, so the record stamp and the backup suffix are never
// negative.
int64_t now_ms_or_zero() { return std::max<int64_t>(time_text::now_unix_ms(), 0); }

// `now` less `days` whole days, held inside the range: a retention so long its
// cut-off would leave it prunes nothing, a window that far ahead keeps nothing.
int64_t cutoff_of(int64_t now, __int128 days) {
  // Retention may be any 64-bit unsigned number of days, and its product with the milliseconds of
  // a day can exceed 64 bits. The sum is therefore done in 128 bits and clamped afterwards.
  const __int128 c = static_cast<__int128>(now) - days * kDayMs;
  if (c < INT64_MIN) return INT64_MIN;
  if (c > INT64_MAX) return INT64_MAX;
  return static_cast<int64_t>(c);
}

// Some metrics are stored as a count and others as a list, so a list counts by its length: `[1,2]`
// is 2. A missing metric or one of another type is 0, which lets records with different members be
// compared.
int64_t trend_metric(const Json& report, const char* key) {
  if (!report.is_object()) return 0;
  auto it = report.find(key);
  if (it == report.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(it->get<uint64_t>());
  if (it->is_array()) return static_cast<int64_t>(it->size());
  return 0;
}

}  // namespace

// The environment wins over the configured `history.path`, and that wins over the default place
// under the state root. An empty setting counts as unset. The result is nullopt when the default
// is needed but the working directory or the state root cannot be found.
std::optional<fs::path> history_path(const Json& config) {
  if (auto v = env::nonempty("JIV_HEALTH_HISTORY")) return fs::path(*v);
  if (config.is_object())
    if (auto h = config.find("history"); h != config.end() && h->is_object())
      if (auto p = h->find("path"); p != h->end() && p->is_string() && !p->get_ref<const std::string&>().empty())
        return fs::path(p->get<std::string>());
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  auto root = agents_config::state_dir(cwd);
  if (!root) return std::nullopt;
  return state_layout::place(*root, "health-history.jsonl");
}

// Failures are reported on stderr and end the call; the caller gets no result to check.
void append_history(const Json& report, const std::vector<Json>& breaches, const fs::path& path,
                    uint64_t retain_days) {
  const std::string could_not = fmt::format("health_monitor: could not write history to {}", shown(path));
  std::error_code ec;
  // The history lies under the state root, which only its owner reads.
  if (path.has_parent_path()) private_mode::create_private_directories(path.parent_path(), ec);
  // Held from before the read until after the rewrite. Otherwise two runs could start from the
  // same old text, and the later write would drop the other's record.
  auto lock = file_lock::lock_exclusive(fs::path(path.string() + ".lock"), detail::kFileLockWait);
  if (!lock) {
    err_line(could_not);
    return;
  }
  const int64_t now = now_ms_or_zero();
  const int64_t cutoff = cutoff_of(now, retain_days);

  std::string text;
  // A missing file leaves the text empty and the new record becomes the first one.
  if (auto body = safe_read::read_regular(path, safe_read::kStoreDocCap)) text = std::move(*body);
  else if (body.error().kind != safe_read::ReadError::Kind::missing) {
    // A history that exists but cannot be read would be lost to the rewrite.
    err_line(could_not);
    return;
  }
  const bool utf8 = text::valid_utf8(text);
  std::vector<Json> kept;
  std::size_t malformed = 0;
  // When the text is not UTF-8 no line is parsed, `kept` stays empty and the whole text goes to
  // the backup below.
  if (utf8) {
    each_line(text, [&](std::string_view line) {
      if (line.empty()) return;
      auto j = json_text::parse(line);
      auto ms = j ? stamp_ms(*j) : std::nullopt;
      if (!ms) {
        ++malformed;
        return;
      }
      // A record exactly at the cut-off stays. An older one is dropped without being counted as
      // malformed.
      if (*ms >= cutoff) kept.push_back(std::move(*j));
    });
  }
  if (malformed > 0) err_line(fmt::format("health_monitor: dropped {} malformed line(s) from {}", malformed, shown(path)));
  // A file of nothing but blanks holds nothing to preserve, so it gets no backup.
  const bool blank = text::trim(text, text::Blanks::Unicode).empty();
  // Text that is not UTF-8 is as damaged as text that holds no record: keep it
  // whole before the rewrite, or leave the history alone.
  if ((!utf8 || (malformed > 0 && kept.empty())) && !blank) {
    const fs::path backup = beside(path, fmt::format(".corrupt.{}", now / 1000));
    // The backup must exist before the history is replaced; if it cannot be written, the call ends
    // here and the new record is given up.
    if (!atomic_file::write_file_atomic(backup, text)) {
      err_line(could_not);
      return;
    }
    err_line(fmt::format("health_monitor: preserved unparseable history at {}", shown(backup)));
  }
  Json record = Json::object();
  record["timestamp"] = time_text::rfc3339_seconds(time_text::Clock::time_point(std::chrono::milliseconds(now)));
  auto scope = report.is_object() ? report.find("scope") : report.end();
  record["scope"] = report.is_object() && scope != report.end() ? *scope : Json(nullptr);
  record["report"] = report;
  record["breaches"] = Json(breaches);
  // Added after pruning, so the new record is written even with a retention of 0 days.
  kept.push_back(std::move(record));
  std::string out;
  for (const Json& r : kept) {
    json_text::append_compact(out, r, false);
    out += '\n';
  }
  if (!atomic_file::write_file_atomic(path, out)) err_line(could_not);
}

// A history that is missing, unreadable or not UTF-8 gives the same empty result as one with no
// record in the window.
std::vector<Json> read_history(const fs::path& path, int64_t days) {
  std::vector<Json> out;
  auto body = safe_read::read_regular(path, safe_read::kStoreDocCap);
  if (!body || !text::valid_utf8(*body)) return out;
  const int64_t now = now_ms_or_zero();
  const int64_t cutoff = cutoff_of(now, days);
  each_line(*body, [&](std::string_view line) {
    if (line.empty()) return;
    auto j = json_text::parse(line);
    auto ms = j ? stamp_ms(*j) : std::nullopt;
    if (ms && *ms >= cutoff) out.push_back(std::move(*j));
  });
  // Every record here passed `stamp_ms`, so the lookup finds a string. Comparing text gives time
  // order for stamps in the one form append_history writes, and equal stamps keep their file
  // order.
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return a["timestamp"].get_ref<const std::string&>() > b["timestamp"].get_ref<const std::string&>();
  });
  return out;
}

// Expects the records newest first, as read_history returns them. Records whose report says
// `complete: false` are left out; a record without a report stays and contributes zeros. An empty
// object means there was nothing to compare.
Json summarize_trend(const std::vector<Json>& records) {
  std::vector<const Json*> complete;
  for (const Json& r : records) {
    const Json* report = nullptr;
    if (r.is_object())
      if (auto it = r.find("report"); it != r.end()) report = &*it;
    if (report && report->is_object())
      if (auto c = report->find("complete"); c != report->end() && c->is_boolean() && !c->get<bool>()) continue;
    complete.push_back(&r);
  }
  Json out = Json::object();
  if (complete.empty()) return out;
  auto report_of = [](const Json* r) {
    // Gives a record without a report something to refer to, so the lambda can return a reference
    // without copying the report.
    static const Json none;
    auto it = r->find("report");
    return it == r->end() ? std::cref(none) : std::cref(*it);
  };
  const Json& newest = report_of(complete.front());
  const Json& oldest = report_of(complete.back());
  for (const char* metric :
       {"idea_pile_depth", "stale_ready_nodes", "failure_prone_nodes", "collisions", "project_cwd_mismatch"}) {
    const int64_t first = trend_metric(oldest, metric), latest = trend_metric(newest, metric);
    // Subtracting as unsigned wraps on overflow, where signed subtraction would be undefined
    // behaviour.
    const int64_t delta = static_cast<int64_t>(static_cast<uint64_t>(latest) - static_cast<uint64_t>(first));
    Json m = Json::object();
    m["first"] = first;
    m["latest"] = latest;
    m["delta"] = delta;
    // Rounded to one decimal: from 3 to 4, 33.33 becomes 333 tenths and then 33.3. A start of 0
    // has no meaningful percentage and gives null.
    if (first != 0)
      m["percent_change"] = std::round(static_cast<double>(delta) / static_cast<double>(first) * 100.0 * 10.0) / 10.0;
    else
      m["percent_change"] = nullptr;
    out[metric] = std::move(m);
  }
  return out;
}

}  // namespace jiv::backlog::triage_health
