/*
 * Turns the config files that apply to a directory into the plain numbers and booleans the daemon
 * runs on. Each getter hands a key path and an acceptance test to one shared walk, which reads and
 * parses the candidates afresh and stops at the first value the test takes. The upper and lower
 * limits are applied after that walk, so a number that is out of range ends the search and gives
 * the default rather than passing to the next file.
 */
#include "config/agents_config/agents_config_daemon.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::agents_config {

namespace {

// The first candidate file whose value at `key` the `accept` test takes decides;
// unreadable files, bad TOML, missing tables and wrong types are passed over.
template <class T>
std::optional<T> first_decided(const std::filesystem::path& dir, const KeyPath& key,
                               const std::function<std::optional<T>(const ConfigValue&)>& accept) {
  for (const auto& file : config_candidates(dir)) {
    auto text = safe_read::read_regular(file, safe_read::kConfigCap);
    if (!text) continue;
    auto doc = parse_document(*text);
    if (!doc) continue;
    const ConfigValue* v = &*doc;
    // A step into something that is not a table finds nothing, so `self_heal = false` cannot
    // answer for `self_heal.enabled`.
    for (const auto& step : key) {
      v = v->get(step);
      if (!v) break;
    }
    if (!v) continue;
    if (auto decided = accept(*v)) return decided;
  }
  return std::nullopt;
}

std::optional<bool> as_bool(const ConfigValue& v) { return v.as_bool(); }

bool bool_setting(const std::filesystem::path& dir, const KeyPath& key, bool fallback) {
  return first_decided<bool>(dir, key, as_bool).value_or(fallback);
}

// Text that is not an unsigned decimal, such as "-60", counts as unset, so the caller goes on to
// the files.
std::optional<uint64_t> env_seconds(const char* name) {
  auto raw = env::var(name);
  if (!raw) return std::nullopt;
  return text::parse_decimal<uint64_t>(text::trim(*raw));
}

}  // namespace

uint64_t retire_interval_s(const std::filesystem::path& dir, uint64_t retire_grace_secs) {
  uint64_t value = 300;
  if (auto env = env_seconds("JIV_AGENTS_RETIRE_INTERVAL_SECS")) {
    value = *env;
  } else {
    value = first_decided<uint64_t>(dir, {"agents", "retire_interval_s"}, [](const ConfigValue& v) {
              auto i = v.as_integer();
              // A negative number is declined here and the next file is asked, while 0 to 4 is
              // accepted and becomes 300 below.
              return i && *i >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(*i)) : std::nullopt;
            }).value_or(300);
  }
  // The floor comes before the cap: with a grace of 30 a value of 3 becomes 300, then 10.
  if (value < 5) value = 300;
  uint64_t cap = std::max<uint64_t>(retire_grace_secs / 3, 5);
  return std::min(value, cap);
}

bool self_heal_enabled(const std::filesystem::path& dir) {
  return bool_setting(dir, {"recovery", "self_heal", "enabled"}, true);
}

bool mux_bool(const std::filesystem::path& dir, const std::string& key, bool fallback) {
  return bool_setting(dir, {"mux", key}, fallback);
}

bool notify_on_done_enabled(const std::filesystem::path& dir) { return mux_bool(dir, "notify_on_done", false); }

bool notify_on_blocked_enabled(const std::filesystem::path& dir) { return mux_bool(dir, "notify_on_blocked", true); }

double slot_cutover_threshold_pct(const std::filesystem::path& dir) {
  auto decided = first_decided<double>(dir, {"slot_cutover", "threshold_pct"}, [](const ConfigValue& v) {
    if (auto i = v.as_integer()) return std::optional<double>(static_cast<double>(*i));
    return v.as_float();
  });
  // NaN needs its own test because both comparisons are false for it.
  if (!decided || std::isnan(*decided) || *decided < 1.0 || *decided > 100.0) return 90.0;
  return *decided;
}

bool startup_destructive_recovery_enabled(const std::filesystem::path& dir) {
  return bool_setting(dir, {"recovery", "startup_destructive"}, false);
}

}  // namespace jiv::agents_config
