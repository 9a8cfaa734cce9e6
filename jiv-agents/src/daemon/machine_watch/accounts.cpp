// Usage rows of the configured provider accounts, from the spend ledger and the
// provider capacity snapshot.

#include <chrono>
#include <set>

#include "base/time_text/time_text.h"
#include "base/time_text/zone_time.h"
#include "daemon/machine_watch/learned.h"
#include "os/safe_read/safe_read.h"

namespace jiv::capacity::learned {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Lengths in seconds. The 5h windows lie on a fixed grid of multiples of 18000 counted from the
// epoch, not from an account's first use.
constexpr std::int64_t k5h = 18000;
constexpr std::int64_t kWeek = 604800;
constexpr std::int64_t kDay = 86400;

// Division rounding towards negative infinity, where the built-in one truncates towards zero: -1 /
// 18000 gives 0 with remainder -1, so the quotient is lowered to -1. Instants before 1970
// therefore land in the right window or day. `b` must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Turns one config table into a record. A missing or non-text id, a text route without a provider
// before its slash, or an unknown billing word rejects the whole record; other fields of the wrong
// type are ignored and keep their defaults.
std::optional<AccountRecord> record_of(const agents_config::ConfigValue& v) {
  const auto* t = v.as_table();
  if (!t) return std::nullopt;
  AccountRecord r;
  const auto* id = v.get("id");
  if (!id || !id->as_string()) return std::nullopt;
  r.id = *id->as_string();
  if (const auto* route = v.get("route"); route && route->as_string()) {
    const std::string& s = *route->as_string();
    const auto slash = s.find('/');
    // "openai/gpt-5" splits into provider "openai" and model "gpt-5". "openai" and "/gpt-5" are
    // rejected, while "openai/" passes with an empty model.
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    r.provider = s.substr(0, slash);
    r.route_model = s.substr(slash + 1);
  }
  if (const auto* billing = v.get("billing"); billing && billing->as_string()) {
    const std::string& b = *billing->as_string();
    if (b != "subscription" && b != "metered") return std::nullopt;
    r.billing = b;
  }
  // Billing has to be settled before this point, because windows are kept only for subscriptions.
  // Unknown names and non-text items are dropped one by one; repeated names stay.
  if (const auto* windows = v.get("windows"); windows && windows->as_array() && r.billing == "subscription")
    for (const auto& w : *windows->as_array())
      if (const auto* s = w.as_string(); s && (*s == "5h" || *s == "weekly")) r.windows.push_back(*s);
  if (const auto* show = v.get("show"); show && show->as_bool()) r.show = *show->as_bool();
  if (const auto* limit = v.get("limit_tokens"); limit && limit->as_integer() && *limit->as_integer() >= 0)
    r.limit_tokens = static_cast<std::uint64_t>(*limit->as_integer());
  if (const auto* zone = v.get("reset_timezone"); zone && zone->as_string()) r.reset_timezone = *zone->as_string();
  return r;
}

// The instant of an entry's `started`, in whole seconds rounded down; none when
// it has no valid stamp.
std::optional<std::int64_t> started_secs(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("started");
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  auto t = time_text::parse_rfc3339(it->get_ref<const std::string&>());
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

// Start of the current UTC calendar month.
std::int64_t month_start(std::int64_t now) {
  using namespace std::chrono;
  // Example: 1710504000 is day 19797, 15 March 2024; replacing the day with 1 gives day 19783,
  // which is 1709251200 seconds.
  const sys_days day{days{floor_div(now, kDay)}};
  const year_month_day ymd{day};
  return sys_days{ymd.year() / ymd.month() / 1}.time_since_epoch().count() * kDay;
}

}  // namespace

// Ids already in `out` win, including those added by earlier calls, so the order in which
// documents are passed decides precedence. A rejected record does not claim its id, and a later
// valid one may still use it.
void append_records(const agents_config::ConfigValue& document, std::vector<AccountRecord>& out) {
  const auto* accounts = document.get("accounts");
  const auto* records = accounts ? accounts->get("records") : nullptr;
  if (!records || !records->as_array()) return;
  for (const auto& v : *records->as_array()) {
    auto r = record_of(v);
    if (!r) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o.id == r->id;
    if (!seen) out.push_back(std::move(*r));
  }
}

// Candidates are read in the order given, and append_records lets the earlier file win a shared
// id. A file that cannot be read or parsed is passed over without stopping the rest.
std::vector<AccountRecord> account_records(const fs::path& config_dir) {
  std::vector<AccountRecord> out;
  for (const auto& file : agents_config::config_candidates(config_dir)) {
    // Regular files of bounded size only: a larger or irregular one is skipped.
    auto text = safe_read::read_regular(file, safe_read::kConfigCap);
    if (!text) continue;
    auto doc = agents_config::parse_document(*text);
    if (doc) append_records(*doc, out);
  }
  return out;
}

// The end is later than `now` even exactly on a boundary: a 5h window at 36000 gives (2 + 1) *
// 18000 = 54000. Any name other than "5h" is handled as weekly. A missing or unknown zone falls
// back to UTC.
std::int64_t window_end(std::string_view window, const std::optional<std::string>& zone_name, std::int64_t now) {
  if (window == "5h") return (floor_div(now, k5h) + 1) * k5h;
  std::optional<zone_time::Zone> zone;
  if (zone_name) zone = zone_time::load_zone(*zone_name);
  if (!zone) zone = zone_time::utc_zone();
  // Shifting by the zone's offset lets plain day arithmetic find the local date. For 1704666600 in
  // Berlin, adding 3600 gives day 19729, a Sunday, although the instant itself is still 22:30 in
  // UTC.
  const std::int64_t local = now + zone->offset_at(now);
  const std::int64_t day = floor_div(local, kDay);
  const auto midnight = zone->unique_instant(day * kDay);
  // Without a single instant for local midnight there is nothing to count days from, so the end is
  // put seven hours after `now`.
  if (!midnight) return now + 25200;
  // 1970-01-01 was a Thursday: day 0 is weekday 3 counted from Monday.
  const std::int64_t weekday = ((day + 3) % 7 + 7) % 7;
  return *midnight + (7 - weekday) * kDay;
}

// The first usable field decides alone: a non-empty text `provider`, then `provider_id`, then
// `model`. A provider that differs returns false at once, even if the model would fit.
bool row_matches_record(const Json& entry, const AccountRecord& record) {
  if (!entry.is_object()) return false;
  auto text = [&](const char* key) -> const std::string* {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (const auto* p = text("provider"); p && !p->empty()) return *p == record.provider;
  if (const auto* p = text("provider_id"); p && !p->empty()) return *p == record.provider;
  if (const auto* m = text("model")) {
    const auto slash = m->find('/');
    const std::string_view model = slash == std::string::npos ? std::string_view(*m) : std::string_view(*m).substr(slash + 1);
    // A prefix test, so route model "gpt-5" also takes in "gpt-5.1-codex". The empty check is
    // needed because any string starts with the empty one.
    return !record.route_model.empty() && model.starts_with(record.route_model);
  }
  return false;
}

// Sums the matching entries that started at or after `start`. An entry without a valid stamp is
// counted too, since only a known earlier start excludes it. Negative and fractional token counts
// are skipped.
std::uint64_t ledger_tokens(const std::vector<Json>& entries, const AccountRecord& record, std::int64_t start) {
  std::uint64_t sum = 0;
  for (const auto& e : entries) {
    if (!row_matches_record(e, record)) continue;
    if (auto at = started_secs(e); at && *at < start) continue;
    auto it = e.find("tokens_total");
    if (it == e.end()) continue;
    if (it->is_number_unsigned()) sum += it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) sum += static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return sum;
}

// Uses the UTC calendar month whatever the record's reset_timezone says, and counts undated
// entries as ledger_tokens does. Integer and fractional costs are both accepted.
double ledger_spend(const std::vector<Json>& entries, const AccountRecord& record, std::int64_t now) {
  const std::int64_t start = month_start(now);
  double sum = 0;
  for (const auto& e : entries) {
    if (!row_matches_record(e, record)) continue;
    if (auto at = started_secs(e); at && *at < start) continue;
    auto it = e.find("cost_usd");
    if (it != e.end() && it->is_number()) sum += it->get<double>();
  }
  return sum;
}

// Gives one row per record, in the same order. Metered records get a spend and no windows; the
// others get their windows and no spend.
std::vector<AccountRow> fold_windows(const std::vector<AccountRecord>& records, const std::vector<Json>& entries,
                                     const std::optional<provider_cap::CapSnapshot>& snapshot, std::int64_t now) {
  std::vector<AccountRow> rows;
  for (const auto& r : records) {
    AccountRow row;
    row.account = r.id;
    row.provider = r.provider;
    row.billing = r.billing;
    row.show = r.show;
    row.limit_tokens = r.limit_tokens;
    if (r.billing == "metered") {
      row.spend_usd = ledger_spend(entries, r, now);
    } else {
      // The first lane of this provider that has a reset time applies to all the record's windows;
      // lanes without one are passed over.
      std::optional<std::int64_t> lane_reset;
      if (snapshot)
        for (const auto& lane : snapshot->lanes)
          if (lane.provider == r.provider && lane.reset_epoch) {
            lane_reset = lane.reset_epoch;
            break;
          }
      for (const auto& w : r.windows) {
        const std::int64_t end = window_end(w, r.reset_timezone, now);
        // Tokens are counted from the computed window, for example 54000 - 18000 = 36000. The
        // lane's reset replaces only the reported end and does not move this start.
        const std::int64_t start = end - (w == "5h" ? k5h : kWeek);
        row.windows.push_back(WindowRow{w, ledger_tokens(entries, r, start), lane_reset.value_or(end)});
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A configured path is used exactly as written. Otherwise the ledger sits beside the home
// directory, or is a bare relative name when the home path has no parent.
fs::path ledger_path(const fs::path& config_dir, const paths::AgentsHome& home) {
  if (auto v = agents_config::config_lookup(config_dir, {"paths", "ledger_json"}); v && v->as_string())
    return fs::path(*v->as_string());
  const fs::path parent = home.path().parent_path();
  return parent.empty() ? fs::path("ledger.json") : parent / "ledger.json";
}

// An unreadable file, invalid JSON or an `entries` that is not an array gives an empty list, so
// callers cannot tell these from an empty ledger.
std::vector<Json> ledger_entries(const fs::path& ledger) {
  auto text = safe_read::read_regular(ledger, safe_read::kStateDocCap);
  if (!text) return {};
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("entries");
  if (it == doc->end() || !it->is_array()) return {};
  return std::vector<Json>(it->begin(), it->end());
}

// Without configured records the result is empty and the capacity snapshot is not read. A missing
// ledger still gives a row per record, with zero totals.
std::vector<AccountRow> account_rows(const fs::path& config_dir, const paths::AgentsHome& home, std::int64_t now) {
  const auto entries = ledger_entries(ledger_path(config_dir, home));
  const auto records = account_records(config_dir);
  if (records.empty()) return {};
  return fold_windows(records, entries, provider_cap::read_persisted_snapshot(home.path()), now);
}

}  // namespace jiv::capacity::learned
