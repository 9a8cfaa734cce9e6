/*
 * Judges each applied correction by comparing session scores on its two sides, then renders the
 * verdicts as JSON. `score` calls `window_mean` once per side, derives a ratio and a word from the
 * two means, and `json_rows` rounds the numbers only on output, so verdicts rest on unrounded
 * values. `detail_token` stands apart and picks a keyed value out of free text. Nothing is kept
 * between calls.
 */
#include "intel/corrections/corrections.h"

#include <cmath>
#include <limits>

namespace jiv::corrections_verify {

using json_text::Json;

namespace {

double score_of(const SessionEnd& s) { return static_cast<double>(s.blocks) + (s.unfinished ? 1.0 : 0.0); }

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Relies on `sessions` being sorted by end time and does not check it. A session ending exactly at
// `at` counts on neither side.
WindowMean window_mean(const std::vector<SessionEnd>& sessions, TimePoint at, Side side, std::size_t size) {
  std::vector<const SessionEnd*> kept;
  for (const SessionEnd& s : sessions)
    if (side == Side::Before ? s.end_time < at : s.end_time > at) kept.push_back(&s);
  const std::size_t n = std::min(size, kept.size());
  // The nearest sessions are the last ones before `at` but the first ones after it. With five kept
  // before and a size of 3, this starts at index 2.
  const std::size_t from = side == Side::Before ? kept.size() - n : 0;
  WindowMean out;
  out.count = n;
  if (n == 0) return out;
  double sum = 0.0;
  for (std::size_t i = from; i < from + n; ++i) sum += score_of(*kept[i]);
  out.mean = sum / static_cast<double>(n);
  return out;
}

std::vector<Verdict> score(const std::vector<AppliedCorrection>& corrections, const std::vector<SessionEnd>& sessions) {
  std::vector<Verdict> out;
  out.reserve(corrections.size());
  for (const AppliedCorrection& c : corrections) {
    const WindowMean before = window_mean(sessions, c.ts, Side::Before);
    const WindowMean after = window_mean(sessions, c.ts, Side::After);
    Verdict v;
    v.file = c.file;
    v.details = c.details;
    v.sha = c.sha;
    v.ref = c.ref;
    v.ts = c.ts;
    v.before = before.mean;
    v.after = after.mean;
    v.sessions_before = before.count;
    v.sessions_after = after.count;
    if (before.count < kWindowSize || after.count < kWindowSize) {
      v.verdict = "insufficient-data";
    } else {
      // A zero mean before can't be divided by: zero on both sides counts as unchanged, 1.0, and
      // any rise from zero as infinite, hence "worse".
      const double ratio = before.mean != 0.0 ? after.mean / before.mean
                           : after.mean == 0.0 ? 1.0
                                               : std::numeric_limits<double>::infinity();
      v.ratio = ratio;
      // Both bounds are strict, so a ratio equal to one of them is "flat".
      v.verdict = ratio < 0.7 ? "improved" : ratio > 1.3 ? "worse" : "flat";
    }
    out.push_back(std::move(v));
  }
  return out;
}

double round4(double value) { return std::round(value * 10000.0) / 10000.0; }

Json json_rows(const std::vector<Verdict>& verdicts) {
  Json rows = Json::array();
  for (const Verdict& v : verdicts) {
    Json row = Json::object();
    row["ts"] = time_text::rfc3339_shortest(v.ts);
    row["file"] = v.file;
    row["details"] = v.details;
    row["sha"] = text_or_null(v.sha);
    row["ref"] = text_or_null(v.ref);
    row["before"] = round4(v.before);
    row["after"] = round4(v.after);
    // A null ratio can therefore stand beside the verdict "worse", not only beside
    // "insufficient-data".
    row["ratio"] = v.ratio && std::isfinite(*v.ratio) ? Json(round4(*v.ratio)) : Json(nullptr);
    row["verdict"] = v.verdict;
    row["sessions_before"] = v.sessions_before;
    row["sessions_after"] = v.sessions_after;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> detail_token(std::string_view details, std::string_view key) {
  std::optional<std::string> last;
  std::size_t i = 0;
  while (i < details.size()) {
    while (i < details.size() && blank(details[i])) ++i;
    std::size_t j = i;
    while (j < details.size() && !blank(details[j])) ++j;
    const std::string_view token = details.substr(i, j - i);
    // Later matches overwrite earlier ones: for the key `sha=`, `sha=a sha=b` gives `b`. The empty
    // token left by trailing blanks is skipped.
    if (!token.empty() && token.starts_with(key)) last = std::string(token.substr(key.size()));
    i = j;
  }
  return last;
}

}  // namespace jiv::corrections_verify
