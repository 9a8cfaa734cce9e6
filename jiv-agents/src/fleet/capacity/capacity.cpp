/*
 * Reads and writes the capacity state kept for each host and works out from it how many agents may
 * be live. effective() goes through read_state, which finds the host's file, reads it within a
 * size bound and hands the text to decode_state. Decoding is all or nothing: one member of the
 * wrong type or a missing required one discards the whole state, and the configured ceiling then
 * applies. encode_state writes the object form, and its keys must match the field tables the
 * decoders use.
 */
#include "fleet/capacity/capacity.h"

#include <ctime>
#include <functional>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/json_text/strict.h"
#include "claims/store/probes.h"
#include "fleet/capacity/internal/host_key.h"
#include "os/safe_read/safe_read.h"

namespace jiv::capacity {

namespace {

using json_text::Json;

// The daemon replaces the file by rename; anything larger is not its state.
constexpr std::size_t kStateCap = std::size_t{1} << 20;

// One record's members read from either form; `take` gets each present member
// by its index and says whether its value fits.
using Take = std::function<bool(std::size_t, const Json&)>;

// Array elements are matched to `fields` by position, object members by name. An array may be
// shorter than `fields` but not longer, and even an empty one returns true, so each caller has to
// track which members it saw. On failure the target may be partly filled and must be dropped.
bool read_record(const Json& v, std::span<const std::string_view> fields, const Take& take) {
  if (v.is_array()) {
    if (v.size() > fields.size()) return false;
    for (std::size_t i = 0; i < v.size(); ++i)
      if (!take(i, v[i])) return false;
    return true;
  }
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it)
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (it.key() == fields[i] && !take(i, it.value())) return false;
  return true;
}

template <class T>
bool unsigned_to(const Json& v, T& out) {
  // The range check comes before the cast, which would otherwise cut the value silently:
  // 4294967297 read into 32 bits would become 1. Negative and fractional numbers are refused.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v.get<std::uint64_t>());
  return true;
}

bool signed_to(const Json& v, std::int64_t& out) {
  // Unsigned values are handled first because they also pass is_number_integer. Without the check,
  // 9223372036854775808 would turn negative when read as a signed 64-bit number.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<std::int64_t>();
  return true;
}

bool float_to(const Json& v, double& out) {
  // Whole numbers pass as well, so a total of 16 reads as 16.0.
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

bool text_to(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// An optional member: null is absent.
template <class T, class F>
bool optional_to(const Json& v, std::optional<T>& out, F&& read) {
  // In the array form a null holds the place of an absent member, so that later ones keep their
  // position. Required members are read without this helper, and a null there fails the record.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T value{};
  if (!read(v, value)) return false;
  out = std::move(value);
  return true;
}

bool window_from(const Json& v, WindowRow& w) {
  static constexpr std::string_view kFields[] = {"window", "used_tokens", "reset_epoch"};
  bool seen[3] = {};
  bool ok = read_record(v, kFields, [&](std::size_t i, const Json& x) {
    seen[i] = true;
    switch (i) {
      case 0: return text_to(x, w.window);
      case 1: return unsigned_to(x, w.used_tokens);
      default: return signed_to(x, w.reset_epoch);
    }
  });
  return ok && seen[0] && seen[1] && seen[2];
}

// The first five members are required and the last two optional, which matches account_json: it
// always writes `windows`, even when empty, and leaves out a limit or spend that is not set.
bool account_from(const Json& v, AccountRow& a) {
  static constexpr std::string_view kFields[] = {"account", "provider", "billing",   "show",
                                                 "windows", "limit_tokens", "spend_usd"};
  bool seen[7] = {};
  bool ok = read_record(v, kFields, [&](std::size_t i, const Json& x) {
    seen[i] = true;
    switch (i) {
      case 0: return text_to(x, a.account);
      case 1: return text_to(x, a.provider);
      case 2: return text_to(x, a.billing);
      case 3:
        if (!x.is_boolean()) return false;
        a.show = x.get<bool>();
        return true;
      case 4:
        if (!x.is_array()) return false;
        a.windows.clear();
        for (const auto& w : x) {
          // Each row is filled in place, so a bad window leaves a half-read row behind. That does
          // no harm, as the failure makes decode_state drop the whole state.
          if (!window_from(w, a.windows.emplace_back())) return false;
        }
        return true;
      case 5: return optional_to(x, a.limit_tokens, unsigned_to<std::uint64_t>);
      default: return optional_to(x, a.spend_usd, float_to);
    }
  });
  return ok && seen[0] && seen[1] && seen[2] && seen[3] && seen[4];
}

bool memory_from(const Json& v, MemoryFigure& m) {
  static constexpr std::string_view kFields[] = {"used_fraction", "total_gb", "compressor_occupied_gb",
                                                 "compressor_stored_gb"};
  // The slots follow the order of kFields. Changing one list without the other would put figures
  // into the wrong members without any error, as all four are doubles.
  double* slots[] = {&m.used_fraction, &m.total_gb, &m.compressor_occupied_gb, &m.compressor_stored_gb};
  bool seen[4] = {};
  bool ok = read_record(v, kFields, [&](std::size_t i, const Json& x) {
    seen[i] = true;
    return float_to(x, *slots[i]);
  });
  return ok && seen[0] && seen[1] && seen[2] && seen[3];
}

Json window_json(const WindowRow& w) {
  Json o = Json::object();
  o["window"] = w.window;
  o["used_tokens"] = w.used_tokens;
  o["reset_epoch"] = w.reset_epoch;
  return o;
}

Json account_json(const AccountRow& a) {
  Json o = Json::object();
  o["account"] = a.account;
  o["provider"] = a.provider;
  o["billing"] = a.billing;
  o["show"] = a.show;
  o["windows"] = Json::array();
  for (const auto& w : a.windows) o["windows"].push_back(window_json(w));
  if (a.limit_tokens) o["limit_tokens"] = *a.limit_tokens;
  if (a.spend_usd) o["spend_usd"] = *a.spend_usd;
  return o;
}


}  // namespace

std::string encode_state(const CapacityState& s) {
  Json o = Json::object();
  o["ceiling"] = s.ceiling;
  o["effective"] = s.effective;
  if (s.reason) o["reason"] = *s.reason;
  if (s.since) o["since"] = *s.since;
  if (s.slots_learned) o["slots_learned"] = *s.slots_learned;
  if (s.over_since) o["over_since"] = *s.over_since;
  if (s.calm_since) o["calm_since"] = *s.calm_since;
  if (s.memory) {
    Json m = Json::object();
    m["used_fraction"] = s.memory->used_fraction;
    m["total_gb"] = s.memory->total_gb;
    m["compressor_occupied_gb"] = s.memory->compressor_occupied_gb;
    m["compressor_stored_gb"] = s.memory->compressor_stored_gb;
    o["memory"] = std::move(m);
  }
  o["accounts"] = Json::array();
  for (const auto& a : s.accounts) o["accounts"].push_back(account_json(a));
  if (s.workers_live) o["workers_live"] = *s.workers_live;
  o["updated_epoch"] = s.updated_epoch;
  return json_text::compact_dumps(o, /*ensure_ascii=*/false);
}

std::optional<CapacityState> decode_state(std::string_view text) {
  // The strict reading refuses a repeated key at any depth and trailing text.
  auto parsed = json_text::parse_strict(text);
  if (!parsed) return std::nullopt;
  static constexpr std::string_view kFields[] = {"ceiling",    "effective",  "reason",   "since",
                                                 "slots_learned", "over_since", "calm_since", "memory",
                                                 "accounts",   "workers_live", "updated_epoch"};
  CapacityState s;
  bool seen[11] = {};
  // The case numbers are positions in kFields and also in the array form, so a field put in the
  // middle would change how existing arrays are read. For example,
  // [4,2,null,null,null,null,null,null,[],null,1700000000] gives a ceiling of 4, an effective cap
  // of 2, no accounts and the update time. Since that time is required and stands last, an array
  // needs all eleven elements.
  bool ok = read_record(parsed->value, kFields, [&](std::size_t i, const Json& x) {
    seen[i] = true;
    switch (i) {
      case 0: return unsigned_to(x, s.ceiling);
      case 1: return unsigned_to(x, s.effective);
      case 2: return optional_to(x, s.reason, text_to);
      case 3: return optional_to(x, s.since, signed_to);
      case 4: return optional_to(x, s.slots_learned, unsigned_to<std::uint32_t>);
      case 5: return optional_to(x, s.over_since, signed_to);
      case 6: return optional_to(x, s.calm_since, signed_to);
      case 7: return optional_to(x, s.memory, memory_from);
      case 8:
        if (!x.is_array()) return false;
        s.accounts.clear();
        for (const auto& a : x)
          if (!account_from(a, s.accounts.emplace_back())) return false;
        return true;
      case 9: return optional_to(x, s.workers_live, unsigned_to<std::uint64_t>);
      default: return signed_to(x, s.updated_epoch);
    }
  });
  if (!ok || !seen[0] || !seen[1] || !seen[10]) return std::nullopt;
  return s;
}

std::filesystem::path state_path(const std::filesystem::path& root) {
  return root / "capacity" / (internal::host_key(claims::machine_id(), claims::hostname()) + ".json");
}

std::optional<CapacityState> read_state(const std::filesystem::path& root) {
  // Regular files only, bounded: a longer or irregular file counts as torn.
  auto text = safe_read::read_regular(state_path(root), kStateCap);
  if (!text) return std::nullopt;
  return decode_state(*text);
}

Effective effective(const std::filesystem::path& root, std::uint32_t ceiling) {
  Effective e;
  e.ceiling = ceiling == 0 ? 1 : ceiling;
  e.max_live = e.ceiling;
  auto state = read_state(root);
  // Without a usable state, or with a learned cap of 0, the ceiling stands alone: `binding` stays
  // false and no reason is given.
  if (!state || state->effective == 0) return e;
  e.max_live = std::min(e.ceiling, state->effective);
  // A reason makes the cap binding even when it does not lower the ceiling. With a ceiling of 8, a
  // learned 5 gives 5 and binds; a learned 10 gives 8 and binds only if a reason is set. The
  // ceiling compared is the caller's, not the one stored in the state.
  e.binding = state->reason.has_value() || e.ceiling > state->effective;
  e.reason = state->reason;
  e.since = state->since;
  return e;
}

std::string Effective::clause() const {
  if (!binding) return fmt::format("max_live {} (effective cap unknown, using ceiling)", ceiling);
  if (!reason || !since) return fmt::format("effective cap {} of {}", max_live, ceiling);
  std::string at = "unknown";
  std::tm local{};
  const auto t = static_cast<std::time_t>(*since);
  char buf[16];
  // The comparison catches a `since` that does not fit time_t. If that, the local time conversion
  // or the formatting fails, the clause says "since unknown" and keeps the cap and the reason.
  if (static_cast<std::int64_t>(t) == *since && ::localtime_r(&t, &local) &&
      std::strftime(buf, sizeof buf, "%H:%M", &local) > 0)
    at = buf;
  return fmt::format("effective cap {} of {} ({} since {})", max_live, ceiling, *reason, at);
}

}  // namespace jiv::capacity
