/*
 * Judges how much headroom each harness and account has, and applies that reading to single lanes.
 * The capacity reading gathers a harness's accounts from inventory rows and configured records,
 * weighs each one by a refresh answer or else by the runtime state, and condenses them to one
 * state and window. The row readers then look a lane up in that finished reading and do not touch
 * the state again. The JSON helpers answer a wrong type with null or nothing, so missing or
 * malformed evidence ends as "unknown" instead of an exception.
 */
#include "routing/route_slot/route_capacity.h"

#include <chrono>
#include <algorithm>
#include <cmath>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "routing/route_gather/lane_vocabulary.h"
#include "spawn/gate/fallback_chain.h"
#include "spawn/gate/lanes.h"
#include "spawn/gate/provider_cap_verbs.h"
#include "spawn/gate/spawn_gate_lanes.h"

namespace jiv::route_slot {

namespace fs = std::filesystem;
namespace fc = fallback_chain;

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

// The pointer leads into obj and is valid only while obj lives unchanged; a missing key, a
// non-text value and a non-object all give null.
const std::string* text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The state root for a reader that has already looked up the configured value.
fs::path state_root(const fs::path& cwd, const std::optional<agents_config::ConfigValue>& configured) {
  if (auto d = agents_config::state_dir(cwd, configured ? &*configured : nullptr)) return *d;
  return default_state_dir();
}

// The one reader of the runtime state lives with the gate's quota locks.
template <class Root>
Json read_runtime_state(const Root& root) {
  return spawn_gate_lanes::runtime_state_under(root);
}

// Orders verdicts for choosing a harness's best account. Any other word ranks 1, above
// "exhausted", so a harness with one exhausted and one unknown account reads "unknown" rather than
// spent.
int rank(std::string_view word) {
  if (word == "ok" || word == "available") return 3;
  if (word == "low") return 2;
  if (word == "exhausted" || word == "blocked") return 0;
  return 1;
}

// JSON has no way to write infinity or NaN, so such a time becomes null, as an absent one does.
Json time_or_null(const std::optional<double>& t) { return t && std::isfinite(*t) ? Json(*t) : Json(nullptr); }

// A proof file name is built from the harness only when the harness is a plain
// word, so a row's harness text can never name a file outside the directory.
bool plain_word(std::string_view h) {
  // A single dot is allowed, so "a.b" passes, while "a..b", "../x" and the empty string do not.
  if (h.empty() || h.find("..") != std::string_view::npos) return false;
  for (char c : h)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// Names the account a harness is signed in with, as its proof file states it. A ".tainted" marker
// beside the file voids the proof whatever the file holds. The text is trimmed, so "\nb\n" names
// account b, and a blank file proves nothing.
std::optional<std::string> active_account(const fs::path& providers, const std::string& harness) {
  if (!plain_word(harness)) return std::nullopt;
  std::error_code ec;
  if (fs::exists(providers / (".active-" + harness + ".tainted"), ec)) return std::nullopt;
  auto text = safe_read::read_regular(providers / (".active-" + harness), 4096);
  if (!text) return std::nullopt;
  std::string id = trimmed(*text);
  if (id.empty()) return std::nullopt;
  return id;
}

// A clock set before 1970 reads as 0, which keeps the later cast to an unsigned hour well defined.
double clock_secs() {
  const double s = std::chrono::duration<double>(time_text::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// Gives the age in its largest fitting unit, cut off rather than rounded: 59.9 seconds is "59s",
// 3600 is "1h" and 86399 is still "23h". A time in the future counts as "0s".
std::string age_text(double observed) {
  const double age = std::max(0.0, clock_secs() - observed);
  const auto whole = [](double v) { return std::to_string(static_cast<uint64_t>(v)); };
  if (age < 60) return whole(age) + "s";
  if (age < 3600) return whole(age / 60) + "m";
  if (age < 86400) return whole(age / 3600) + "h";
  return whole(age / 86400) + "d";
}

// Brings a state word to the form the comparisons expect: " OK " becomes "ok", and null or blank
// text becomes "unknown".
std::string lowered_state(const std::string* s) {
  std::string t = s ? trimmed(*s) : std::string();
  t = text::unicode_lower(t);
  return t.empty() ? "unknown" : t;
}

}  // namespace

fs::path default_state_dir() { return spawn_gate_lanes::default_state_dir(); }

Json runtime_state_payload(const fs::path& cwd) { return spawn_gate_lanes::runtime_state_payload(cwd); }

// A failed run, output that does not parse and JSON that is no object all come back as nothing.
// The capacity reading takes that as no refresh and falls back to the runtime state.
std::optional<Json> refresh_usage_readings(const fs::path& cwd, uint64_t timeout_secs, uint32_t timeout_nanos) {
  // Seconds past what nanoseconds can count are clamped by the runner anyway.
  const uint64_t secs = std::min<uint64_t>(timeout_secs, 24ull * 366 * 3600);
  // The sum is counted in nanoseconds. The 366 days allowed above are about 3.2e16 of them, which
  // 64 bits hold easily, while UINT64_MAX seconds would overflow.
  const auto timeout = std::chrono::seconds(secs) + std::chrono::nanoseconds(timeout_nanos);
  auto out = provider_cap_verbs::run_jiv_output({"config", "accounts", "usage", "--refresh", "--json"}, cwd, timeout);
  if (!out) return std::nullopt;
  auto v = json_text::parse(*out);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

namespace {

using Records = std::optional<agents_config::ConfigValue>;

// The result points into obj, so the caller must keep obj alive for as long as it uses the member.
const Json* object_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

// A value of another type counts as absent, so a time written as "soon" is ignored instead of
// throwing.
std::optional<double> number_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
}

// The account's recorded health, when it records either time.
std::optional<fc::ProviderHealth> health_of(const Json* health, const std::string& account) {
  if (!health) return std::nullopt;
  auto it = health->find(account);
  if (it == health->end()) return std::nullopt;
  fc::ProviderHealth h{number_at(*it, "rate_limited_until"), number_at(*it, "last_error_at")};
  // An entry with neither time is reported as no health at all, so the headroom check sees the
  // same input as for an account without an entry.
  if (!h.rate_limited_until && !h.last_error_at) return std::nullopt;
  return h;
}

// The account's usage snapshot, when its entry is a well-formed one.
std::optional<fc::Snapshot> usage_of(const Json* usage, const std::string& account) {
  if (!usage) return std::nullopt;
  auto it = usage->find(account);
  if (it == usage->end() || !it->is_object()) return std::nullopt;
  return fc::Snapshot::from_refresh_row(*it);
}

// Appends a member whose key the object does not hold yet, without searching it.
void append_member(Json& object, const std::string& key, Json value) {
  // emplace_back makes no check for duplicates: a repeated key would leave two members of the same
  // name, so callers must pass distinct keys.
  json_text::members(object).emplace_back(key, std::move(value));
}

// Collects a harness's accounts, rows before configured records, in order of first appearance. Ids
// are trimmed before the duplicate check, so " work " and "work" are one account, and blank ids
// are dropped. Later code relies on the ids being distinct when it appends members without a
// search.
std::vector<std::string> accounts_of(const std::string& harness, const Json& rows, const Records& records) {
  std::vector<std::string> out;
  auto add = [&](std::string_view id) {
    std::string t = trimmed(id);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) return;
    out.push_back(std::move(t));
  };
  if (rows.is_array())
    for (const auto& row : rows) {
      const std::string* h = text_at(row, "harness");
      const std::string* a = text_at(row, "account");
      if (h && a && *h == harness) add(*a);
    }
  if (records)
    if (const auto* list = records->as_array())
      for (const auto& rec : *list) {
        if (!rec.as_table()) continue;
        const agents_config::ConfigValue* h = rec.get("harness");
        // "cli" is consulted only when "harness" is missing. A record with harness "claude" and
        // cli "codex" belongs to claude, and one whose harness is no text belongs to nobody.
        if (!h) h = rec.get("cli");
        const std::string* hs = h ? h->as_string() : nullptr;
        const agents_config::ConfigValue* id = rec.get("id");
        const std::string* ids = id ? id->as_string() : nullptr;
        if (hs && ids && *hs == harness) add(*ids);
      }
  return out;
}

}  // namespace

std::vector<std::string> harness_accounts(const std::string& harness, const Json& rows, const fs::path& cwd) {
  return accounts_of(harness, rows, agents_config::config_lookup(cwd, {"accounts", "records"}));
}

// Builds one entry per harness. Its four per-account maps share the same keys, and state and
// window sum them up: the proven account's verdict if there is one, else the best account's,
// unless the identity proof matches none of the accounts.
Json capacity(const Json& inventory, const fs::path& cwd, const std::optional<Json>& refresh, double now) {
  // These four are reported even when no row names them; other harnesses follow in the order in
  // which the rows first mention them.
  std::vector<std::string> harnesses = {"claude", "codex", "gemini", "opencode"};
  // A static empty array lets rows be a reference in both cases, so the inventory's rows are not
  // copied.
  static const Json kNoRows = Json::array();
  const Json& rows = inventory.is_object() && inventory.contains("rows") && inventory["rows"].is_array()
                         ? inventory["rows"]
                         : kNoRows;
  for (const auto& row : rows)
    if (const std::string* h = text_at(row, "harness")) {
      std::string t = trimmed(*h);
      if (!t.empty() && std::find(harnesses.begin(), harnesses.end(), t) == harnesses.end())
        harnesses.push_back(std::move(t));
    }
  // One reading of the configuration files serves the state root and the
  // account records, which are the same for every harness of one reading.
  static const agents_config::KeyPath kRead[] = {{"state_dir"}, {"accounts", "records"}};
  const auto configured = agents_config::config_lookups(cwd, kRead);
  // The answers are taken by position: index 0 is the state directory and 1 the account records,
  // so they must keep the order of kRead.
  const fs::path root = state_root(cwd, configured[0]);
  const Records& records = configured[1];
  // health and usage below point into this value, so it has to outlive the loop over the
  // harnesses.
  const Json state = read_runtime_state([&] { return root; });
  // Each account's entries are read where they lie; nothing else of the state is looked at.
  const Json* health = object_member(state, "provider_health");
  const Json* usage = object_member(state, "usage");
  const fs::path providers = root / "providers";

  Json reading = Json::object();
  json_text::members(reading).reserve(harnesses.size());
  for (const auto& h : harnesses) {
    const auto accounts = accounts_of(h, rows, records);
    Json evidence = Json::object();
    // Once a proof file names an account, every account of the harness gets a mark: "proven" for
    // that one, "mismatch" for the rest. Without a proof the map stays empty, which later means
    // that identity plays no part.
    if (!accounts.empty())
      if (auto active = active_account(providers, h)) {
        json_text::members(evidence).reserve(accounts.size());
        for (const auto& a : accounts) append_member(evidence, a, a == *active ? "proven" : "mismatch");
      }
    Json verdicts = Json::object(), sources = Json::object(), observed = Json::object(), resets = Json::object();
    for (Json* m : {&verdicts, &sources, &observed, &resets}) json_text::members(*m).reserve(accounts.size());
    std::optional<std::pair<std::string, std::string>> best;
    for (const auto& a : accounts) {
      std::string word, source;
      std::optional<double> seen, back;
      const Json* entry = nullptr;
      if (refresh && refresh->is_object())
        if (auto it = refresh->find(a); it != refresh->end()) entry = &*it;
      // The refresh answered for this account but without windows, so the account reads "unknown"
      // with the given reason, for example "refresh:unknown" for an empty object. It does not fall
      // back to the runtime state; only an account missing from the refresh does.
      if (entry && !(entry->is_object() && entry->contains("windows"))) {
        word = "unknown";
        const std::string* why = text_at(*entry, "reason");
        source = "refresh:" + (why ? *why : std::string("unknown"));
      } else {
        fc::Headroom hr;
        if (entry) {
          // A refreshed row is weighed alone: no recorded health is passed, so a rate limit noted
          // in the runtime state does not count against it.
          hr = fc::headroom(now, std::nullopt, fc::Snapshot::from_refresh_row(*entry));
        } else {
          hr = fc::headroom(now, health_of(health, a), usage_of(usage, a));
        }
        word = fc::verdict_text(hr.verdict);
        source = hr.reason;
        seen = hr.observed_at;
        back = hr.resets_at;
      }
      // The accounts are distinct, so each is appended without a search.
      append_member(verdicts, a, word);
      append_member(sources, a, source);
      append_member(observed, a, time_or_null(seen));
      append_member(resets, a, time_or_null(back));
      // The comparison is strict, so among accounts of equal rank the first one keeps its place
      // and supplies the window text.
      if (!best || rank(word) > rank(best->first)) best = std::pair{word, source};
    }
    std::string st = "unknown", window = "absent";
    std::optional<std::string> proven;
    bool mismatch = false;
    for (auto it = evidence.begin(); it != evidence.end(); ++it) {
      if (*it == "proven" && !proven) proven = it.key();
      if (*it == "mismatch") mismatch = true;
    }
    // The proven account decides even when another has more room: with a "ok", b "low" and b
    // proven, the harness reads "low" with window "identity:b".
    if (proven && verdicts.contains(*proven) && verdicts[*proven].is_string()) {
      st = verdicts[*proven].get<std::string>();
      window = "identity:" + *proven;
    } else if (mismatch) {
      // A proof exists but names none of these accounts, so st stays "unknown" and the best
      // verdict is deliberately passed over.
      window = "identity-unproven";
    } else if (best) {
      st = best->first;
      window = best->second;
    }
    Json entry = Json::object();
    json_text::members(entry).reserve(7);
    append_member(entry, "state", std::move(st));
    append_member(entry, "window", std::move(window));
    append_member(entry, "accounts", std::move(verdicts));
    append_member(entry, "sources", std::move(sources));
    append_member(entry, "observed_at", std::move(observed));
    append_member(entry, "evidence", std::move(evidence));
    append_member(entry, "resets", std::move(resets));
    append_member(reading, h, std::move(entry));  // the harnesses are distinct
  }
  return reading;
}

Json capacity_summary(const Json& readings) {
  Json out = Json::object();
  if (!readings.is_object()) return out;
  for (auto it = readings.begin(); it != readings.end(); ++it) {
    const std::string* st = text_at(*it, "state");
    out[it.key()] = st ? *st : std::string("unknown");
  }
  return out;
}

// Reads a lane's verdict from its own account when the row names one, otherwise from the harness
// as a whole. Without an entry for the harness the state is "unknown", with no window or age.
RowCapacity row_capacity(const Json& row, const Json* entry) {
  const std::string* acct = text_at(row, "account");
  const std::string account = acct ? trimmed(*acct) : std::string();
  if (!entry) return {"unknown", "", ""};
  const Json& e = *entry;
  RowCapacity out;
  if (!account.empty()) {
    const std::string* st = e.is_object() && e.contains("accounts") ? text_at(e["accounts"], account.c_str()) : nullptr;
    out.state = lowered_state(st);
    const std::string* src = e.is_object() && e.contains("sources") ? text_at(e["sources"], account.c_str()) : nullptr;
    // An account without a source of its own borrows the harness's window text.
    if (!src) src = text_at(e, "window");
    out.window = src ? *src : "";
    // The age tells two cases apart: "never" when the account is listed without a numeric time,
    // and empty when it is not listed at all.
    if (e.is_object())
      if (auto obs = e.find("observed_at"); obs != e.end() && obs->is_object())
        if (auto it = obs->find(account); it != obs->end())
          out.age = it->is_number() ? age_text(it->get<double>()) : "never";
    return out;
  }
  // An entry may also be a bare state word instead of an object; it then has a state but no
  // window.
  if (!e.is_object()) {
    out.state = lowered_state(e.is_string() ? &e.get_ref<const std::string&>() : nullptr);
    return out;
  }
  out.state = lowered_state(text_at(e, "state"));
  const std::string* w = text_at(e, "window");
  out.window = w ? *w : "";
  return out;
}

size_t outdated_lane_count(const std::vector<std::pair<std::string, std::string>>& pairs, const Json& rows,
                           const Json& reading) {
  size_t count = 0;
  // Epoch time starts at midnight UTC, so whole hours modulo 24 give the UTC hour of the day.
  const uint64_t hour = static_cast<uint64_t>(clock_secs()) / 3600 % 24;
  for (const auto& [label, name] : pairs) {
    if (!rows.is_object()) break;
    auto it = rows.find(name);
    if (it == rows.end()) continue;
    const Json& row = *it;
    // A lane outside its hours is passed over. Hours that do not parse set no limit, so such a
    // lane is still judged.
    if (const std::string* hours = text_at(row, "utc_hours"))
      if (auto w = route_gather::parse_utc_hours(trimmed(*hours))) {
        const auto [s, e] = *w;
        // The start hour is included and the end hour is not. When the start is not below the end
        // the span runs over midnight: 22 to 6 holds 23 and 5 but not 6.
        const bool inside = s < e ? (hour >= s && hour < e) : (hour >= s || hour < e);
        if (!inside) continue;
      }
    const std::string* h = text_at(row, "harness");
    const Json* entry = nullptr;
    if (h && reading.is_object())
      if (auto r = reading.find(trimmed(*h)); r != reading.end()) entry = &*r;
    const RowCapacity rc = row_capacity(row, entry);
    // For a row with an account the window is that account's source where it has one. Other
    // unknowns, such as "identity-unproven" or a failed refresh, are not counted.
    if (rc.state == "unknown" && (rc.window == "stale" || rc.window == "absent")) ++count;
  }
  return count;
}

// One of the three keys in the request, even with a malformed value, is enough to stop the fresh
// reading. The maps the request lacks are then returned empty rather than filled in. The order of
// the result is counts, errors, caps.
std::tuple<Json, Json, Json> vendor_maps(const Json& request, const fs::path& cwd) {
  const bool given = request.is_object() && (request.contains("vendor_caps") || request.contains("vendor_counts") ||
                                             request.contains("vendor_count_errors"));
  Json fresh;
  if (!given) {
    std::optional<fs::path> registry;
    if (auto home = paths::AgentsHome::from_env_opt()) registry = home->registry_json();
    fresh = spawn_gate_lanes::vendor_lane_readings(cwd, registry);
  }
  // If the fresh reading is no object, the request stands in; it holds none of the keys here, so
  // all three maps come out empty.
  const Json& source = given || !fresh.is_object() ? request : fresh;
  auto map = [&](const char* key) {
    const Json* v = source.is_object() && source.contains(key) ? &source[key] : nullptr;
    return v && v->is_object() ? *v : Json::object();
  };
  return {map("vendor_counts"), map("vendor_count_errors"), map("vendor_caps")};
}

}  // namespace jiv::route_slot
