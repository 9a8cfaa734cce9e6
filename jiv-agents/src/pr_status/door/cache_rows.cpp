/*
 * Finds, reads and serves cached status rows kept as JSON files in one directory. A lookup filters
 * file names by their exact form and sorts them by modification time, or goes straight to a known
 * key. Serving then checks the row, marks its age, weakens its verdict if it may be out of date,
 * and produces the output text, exit code and notes. Unreadable or malformed rows yield nothing
 * instead of an error, so a caller can treat them as a miss.
 */
#include "pr_status/door/cache_rows.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "pr_status/compose/notes.h"

namespace jiv::pr_status::cache {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr std::uint64_t kDefaultTtl = 60;
// Changing this makes rows with the former digest length invisible to the lookup.
constexpr std::size_t kKeyDigits = 12;
// A row holds one payload; anything larger is no row this cache wrote.
constexpr std::size_t kRowCap = 16u << 20;

// A PR's rows are its prefix followed by exactly the key's digest: a bare
// prefix test would take owner/repo-1's rows (owner--repo-1-...) for PR 1 of
// owner/repo (owner--repo-1-), serving another PR's status and pruning its rows.
bool is_row_of(const std::string& name, const std::string& prefix) {
  // The 5 is the length of ".json": for the prefix "owner--repo-1-" a row name has 14 + 12 + 5 =
  // 31 characters. Checking the length first keeps the offsets below in range.
  if (name.size() != prefix.size() + kKeyDigits + 5 || name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - 5, 5, ".json") != 0) return false;
  for (std::size_t i = prefix.size(); i < prefix.size() + kKeyDigits; ++i) {
    const char c = name[i];
    // Upper-case digits are refused, so "0123456789AB" is no key.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<Json> parse_file(const fs::path& path) {
  auto text = safe_read::read_regular(path, kRowCap);
  if (!text) return std::nullopt;
  return json_text::parse(*text);
}

}  // namespace

std::uint64_t ttl() {
  const auto v = env::var("JIV_PR_STATUS_TTL");
  if (!v) return kDefaultTtl;
  const auto n = text::parse_decimal<std::uint64_t>(*v, text::DecimalForm{.plus = true});
  if (!n) return kDefaultTtl;
  // Zero would make even a row written this instant stale, so it becomes one second.
  return *n == 0 ? 1 : *n;
}

std::vector<fs::path> rows_newest_first(const fs::path& dir, const std::string& flat_slug, const std::string& pr) {
  const std::string prefix = flat_slug + "-" + pr + "-";
  std::vector<std::pair<fs::file_time_type, fs::path>> kept;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that is missing or cannot be opened simply has no rows.
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failure midway ends the listing but keeps the rows found so far.
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!text::valid_utf8(name) || !is_row_of(name, prefix)) continue;
    std::error_code tec;
    const auto mtime = fs::last_write_time(it->path(), tec);
    // A file may vanish between the listing and this call; it is skipped without ending the scan.
    if (tec) continue;
    kept.emplace_back(mtime, it->path());
  }
  // Rows with equal times stay in listing order, which the file system decides.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (auto& [t, p] : kept) out.push_back(std::move(p));
  return out;
}

std::optional<Json> newest_row(const fs::path& dir, const std::string& flat_slug, const std::string& pr) {
  const auto rows = rows_newest_first(dir, flat_slug, pr);
  if (rows.empty()) return std::nullopt;
  // Only the first row is tried: if it does not parse, older ones are not used in its place.
  return parse_file(rows.front());
}

std::optional<Json> read_row(const fs::path& dir, const std::string& key) {
  auto doc = parse_file(dir / (key + ".json"));
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

double row_ts(const Json& row) {
  if (!row.is_object()) return 0;
  auto it = row.find("ts");
  // Zero doubles as "no time known", which `serve` turns into null age and stamp.
  if (it == row.end() || !it->is_number()) return 0;
  const double ts = it->get<double>();
  return std::isfinite(ts) ? ts : 0;
}

// The comparison is strict: with a limit of 60, an age of 59.5 is fresh and 60 is not.
bool fresh(double ts, double now) { return now - ts < static_cast<double>(ttl()); }

std::optional<Served> serve(const Json& row, bool degrade, double now) {
  if (!row.is_object()) return std::nullopt;
  auto out_it = row.find("output");
  // An empty output is refused too, since it holds no status to show.
  if (out_it == row.end() || !out_it->is_object() || out_it->empty()) return std::nullopt;
  auto exit_it = row.find("exit");
  if (exit_it == row.end() || !exit_it->is_number_integer()) return std::nullopt;
  // The range is checked before the cast to int further down. Unsigned values are compared as
  // such, because a huge one could turn negative when read as signed.
  if (exit_it->is_number_unsigned() ? exit_it->get<std::uint64_t>() > 2147483647u
                                    : (exit_it->get<std::int64_t>() < 0 || exit_it->get<std::int64_t>() > 2147483647))
    return std::nullopt;
  Json out = *out_it;
  // The row can force the weaker form even when the caller did not ask for it.
  if (auto hu = row.find("head_unverified"); hu != row.end() && hu->is_boolean() && hu->get<bool>()) degrade = true;
  if (degrade) {
    auto verdict = out.find("verdict");
    // The verdict is saved under its own key before the next line overwrites it.
    out["stale_verdict"] = verdict != out.end() ? *verdict : Json(nullptr);
    out["verdict"] = "unknown";
    out["green"] = false;
    out["settled"] = false;
    out["ready"] = false;
    out["ready_blockers"] = Json::array({"status_stale"});
    out["stale_reason"] =
        "secondary rate limit backoff - the check set is unreadable, so this is the last cached row degraded to "
        "unknown, "
        "not a verdict";
    out.erase("failures");
  }
  out["cached"] = true;
  const double ts = row_ts(row);
  if (ts > 0 && ts < 253402300800.0) {  // before year 10000: the stamp's four digits hold it
    // Fractions are cut and a time ahead of `now` counts as zero: 1010.9 - 1000.5 gives 10, and 5
    // - 9 gives 0.
    out["cached_age_seconds"] = static_cast<std::int64_t>(std::max(0.0, std::trunc(now - ts)));
    out["cached_at"] = time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(ts));
  } else {
    out["cached_age_seconds"] = nullptr;
    out["cached_at"] = nullptr;
  }
  Served s;
  s.out = out.dump() + "\n";
  s.code = static_cast<int>(exit_it->get<std::int64_t>());
  // The lines are made from the altered payload, so a degraded row also reads as unknown in its
  // notes.
  std::vector<std::string> lines{compose::verdict_line(out)};
  for (auto& n : compose::serve_notes(out)) lines.push_back(std::move(n));
  // Newlines go between lines but not after the last; `into_answer` splits at the same places.
  for (std::size_t i = 0; i < lines.size(); ++i) s.err += (i ? "\n" : "") + lines[i];
  return s;
}

StatusAnswer into_answer(const Served& served) {
  StatusAnswer a;
  // The newline that `serve` appended is trimmed before parsing.
  auto doc = json_text::parse(text::trim(served.out, text::Blanks::Unicode));
  a.value = doc ? *doc : Json(nullptr);
  a.code = served.code;
  std::string_view rest = served.err;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // Without a further newline the position is npos, and substr then takes the whole remainder as
    // the last note.
    a.notes.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return a;
}

}  // namespace jiv::pr_status::cache
