// How far the canonical checkout lags behind merged work: GitHub's recently
// closed pulls, the synced markers on disk and the canonical check's counts.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "pr_watch/sync/sync_canonical.h"

namespace jiv::sync_canonical {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = Deps::Clock;

namespace {

constexpr int kPerPage = 50;
constexpr const char* kGhDown = "gh unavailable or unauthenticated";

// A count or PR number, or nothing for a negative, fractional or non-numeric value. Parsed JSON
// stores 3 as unsigned, but a json built from an int holds it as signed, so both forms are
// accepted.
std::optional<std::uint64_t> non_negative(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Whole seconds from `then` to `now`, cut toward zero, in hours.
double age_hours(Clock::time_point then, Clock::time_point now) {
  // A merge 24 h and 1 s old gives 86401 s, just above 24.0; one 24 h and 0.9 s old gives exactly
  // 24.0.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
  return static_cast<double>(secs) / 3600.0;
}

// The window's start; a window reaching past the clock's range starts at the epoch.
Clock::time_point cutoff_of(std::int64_t days, Clock::time_point now) {
  // A negative window acts as zero days, which puts the cutoff at `now`.
  if (days < 0) days = 0;
  using Ns = std::chrono::nanoseconds;
  // 128 bits, because a large configured day count times 86400 s times 10^9 ns would overflow 64;
  // the range test below must come before the narrowing cast.
  __int128 now_ns = std::chrono::duration_cast<Ns>(now.time_since_epoch()).count();
  __int128 cut = now_ns - static_cast<__int128>(days) * 86400 * 1000000000;
  if (cut < std::numeric_limits<Ns::rep>::min()) return Clock::time_point{};
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(Ns(static_cast<Ns::rep>(cut))));
}

// Leaves `behind` and `markerless` empty; run_catchup stops on this state and passes the detail
// on.
Staleness unknown(std::string detail) {
  Staleness s;
  s.state = "unknown";
  s.detail = std::move(detail);
  return s;
}

}  // namespace

std::optional<Clock::time_point> parse_merge_time(std::string_view text) {
  std::string_view t = text::trim(text);
  if (auto with_offset = time_text::parse_rfc3339(t)) return with_offset;
  // No offset: the same shape with a 'T' and an optional fraction, read as UTC.
  if (t.size() < 19 || t[10] != 'T') return std::nullopt;
  // A text with an offset mark that failed the first parse is malformed, and must not get a second
  // chance with a "Z" added.
  for (char c : t)
    if (c == 'Z' || c == 'z' || c == '+') return std::nullopt;
  // The search starts after the seconds, at index 19, to pass over the two hyphens of the date;
  // "2025-01-02T01:04:05-" is refused here.
  if (t.find('-', 19) != std::string_view::npos) return std::nullopt;
  return time_text::parse_rfc3339(std::string(t) + "Z");
}

// Equal times, or two rows without a time, compare false both ways, as a sort's strict ordering
// requires.
bool newer_merge(const Markerless& a, const Markerless& b) {
  auto ta = parse_merge_time(a.merged_at), tb = parse_merge_time(b.merged_at);
  if (!ta) return false;
  return !tb || *ta > *tb;
}

std::vector<Markerless> merged_rows(const json& pulls, std::int64_t window_days, Clock::time_point now) {
  std::vector<Markerless> rows;
  if (!pulls.is_array()) return {};
  Clock::time_point cutoff = cutoff_of(window_days, now);
  for (const auto& pr : pulls) {
    if (!pr.is_object()) continue;
    // The contains test comes first because operator[] on a const json object must not be given a
    // missing key.
    auto number = pr.contains("number") ? non_negative(pr["number"]) : std::nullopt;
    if (!number) continue;
    auto sha = pr.find("merge_commit_sha");
    if (sha == pr.end() || !sha->is_string() || !is_merge_commit_id(sha->get_ref<const std::string&>())) continue;
    auto merged = pr.find("merged_at");
    // A pull closed without merging has a null merged_at and drops out here.
    if (merged == pr.end() || !merged->is_string()) continue;
    const auto& merged_text = merged->get_ref<const std::string&>();
    auto at = parse_merge_time(merged_text);
    // The cutoff itself belongs to the window: a merge exactly three days old stays in a three-day
    // window.
    if (!at || *at < cutoff) continue;
    rows.push_back(Markerless{sha->get<std::string>(), merged_text, *number});
  }
  std::stable_sort(rows.begin(), rows.end(), newer_merge);
  return rows;
}

Staleness compute_staleness(const Deps& deps, const fs::path& cwd, bool fetch) {
  PostMergeCfg cfg = read_config(cwd);
  fs::path root = paths::canonical_repo_root(cwd).value_or(cwd);
  // One reading serves both the window and the ages, so a row cannot be judged against two
  // different times.
  Clock::time_point now = deps.clock();

  const std::string query = "/pulls?state=closed&sort=updated&direction=desc&per_page=" + std::to_string(kPerPage);
  auto slug = deps.origin(root);
  // Without a slug the braces go to gh as they are: it fills in its own checkout's repository.
  std::string path = "repos/" + (slug ? *slug : std::string("{owner}/{repo}")) + query;

  auto out = deps.gh({"api", path}, root);
  if (!out) {
    if (out.error().kind == GhErr::Kind::unavailable) return unknown(kGhDown);
    return unknown(std::string(kGhDown) + " (gh " + out.error().message + ")");
  }
  json pulls;
  try {
    // The parser throws on text that is not JSON; catching it here turns that into an "unknown"
    // answer.
    pulls = json::parse(text::trim(*out));
  } catch (const json::exception& e) {
    return unknown(std::string(kGhDown) + " (non-JSON gh output: " + e.what() + ")");
  }
  // An error body such as {"message":"Not Found"} is valid JSON but no list of pulls.
  if (!pulls.is_array()) return unknown(std::string(kGhDown) + " (non-JSON gh output)");

  Staleness s;
  // Filtering keeps the newest-first order, which the overdue loop below and run_catchup's front()
  // both rely on.
  for (auto& row : merged_rows(pulls, cfg.catchup_window_days, now))
    if (!marker_present(root, row.sha)) s.markerless.push_back(std::move(row));

  json payload = json::object();
  // A path may hold bytes that are not UTF-8, which a JSON string cannot carry.
  payload["canonical"] = text::utf8_lossy(root.string());
  payload["fetch"] = fetch;
  json answer = deps.canonical_answer(payload);

  bool ahead_clear = true;
  std::vector<std::string> notes;
  if (answer.is_object()) {
    if (auto b = answer.find("behind"); b != answer.end()) s.behind = non_negative(*b);
    if (auto a = answer.find("ahead"); a != answer.end()) {
      // A missing or unusable "ahead" does not count against the checkout; a positive count does.
      auto n = non_negative(*a);
      ahead_clear = !n || *n == 0;
    }
    if (auto ns = answer.find("notes"); ns != answer.end() && ns->is_array()) {
      for (const auto& n : *ns)
        if (n.is_string() && !n.get_ref<const std::string&>().empty()) notes.push_back(n.get<std::string>());
    }
  }

  std::size_t overdue = 0;
  double oldest_hours = 0;
  const Markerless* oldest = nullptr;
  for (const auto& row : s.markerless) {
    // The dereference holds because merged_rows admits a row only after its time has parsed.
    double h = age_hours(*parse_merge_time(row.merged_at), now);
    if (h > cfg.sync_stale_hours) {
      ++overdue;
      // Rows run from newest to oldest, so the last overdue one assigned is the oldest. The
      // pointer stays valid as the vector is not changed after this.
      oldest = &row;
      oldest_hours = h;
    }
  }
  if (oldest) {
    s.detail = "PR #" + std::to_string(oldest->number) + " merged " +
               std::to_string(static_cast<long long>(std::round(oldest_hours))) + "h ago, never synced";
    if (overdue > 1) s.detail += " (+" + std::to_string(overdue - 1) + " more)";
  }
  if (!notes.empty()) {
    if (!s.detail.empty()) s.detail += "; ";
    for (std::size_t i = 0; i < notes.size(); ++i) s.detail += (i ? "; " : "") + notes[i];
  }
  // Notes and recent markerless rows do not make the state stale, so a "fresh" answer can still
  // list merges to sync; run_catchup therefore tests markerless itself.
  bool fresh = (!s.behind || *s.behind == 0) && ahead_clear && overdue == 0;
  s.state = fresh ? "fresh" : "stale";
  return s;
}

}  // namespace jiv::sync_canonical
