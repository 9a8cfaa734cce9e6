/*
 * Turns a session's remembered state and a fresh reading into a decision, and moves that memory to
 * and from JSON text. A pass would decode the prior state, call `decide` with it, and encode the
 * state carried in the result, since each outcome carries the state to remember next. `decide`
 * itself touches neither files nor configuration, so the clock and both limits arrive as
 * arguments. The settings readers look their keys up under `burn_watch` and fall back to a default
 * instead of reporting a bad value.
 */
#include "arms/burn_watch/burn_state.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "config/agents_config/agents_config.h"

namespace jiv::burn_watch::arm {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Reads one key into `out`: absent or null leaves it unset; a value of another
// type fails the whole record.
template <class T>
bool take(const Json& doc, const char* key, std::optional<T>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, double>) {
    // Accepts integers too, so a cost written as 2 reads back as 2.0.
    if (!it->is_number()) return false;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (!it->is_number_unsigned()) return false;
  } else {
    if (!it->is_number_integer()) return false;
    // The parser stores non-negative integers as unsigned, so one above INT64_MAX would turn
    // negative in the signed conversion below; it fails the record instead.
    if (it->is_number_unsigned() && it->template get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return false;
  }
  out = it->template get<T>();
  return true;
}

// Absent or null leaves `out` as the caller set it, which for a fresh BurnState is false.
bool take_flag(const Json& doc, const char* key, bool& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Clamps instead of overflowing, which is undefined for signed integers. Timestamps come from a
// file or a reading and may be extreme: subtracting a hugely negative one gives the maximum, so it
// counts as very long ago.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::optional<agents_config::ConfigValue> setting(const fs::path& dir, const char* key) {
  return agents_config::config_lookup(dir, {"burn_watch", key});
}

// The upper bound depends on T: 4294967296 does not fit a 32-bit threshold and gives the fallback,
// where a bare cast would wrap it to 0 and turn the check off.
template <class T>
T non_negative(const fs::path& dir, const char* key, T fallback) {
  auto v = setting(dir, key);
  if (!v || !v->is_integer()) return fallback;
  const std::int64_t n = *v->as_integer();
  if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) return fallback;
  return static_cast<T>(n);
}

// The five measured values of the reading, over the memory of `base`.
BurnState with_reading(BurnState base, const BurnReading& r) {
  // Assigned even when the reading has no value, so a lost `touched_at` or `last_commit_at` erases
  // the remembered one.
  base.cost_usd = r.cost_usd;
  base.commits = r.commits;
  base.touched_at = r.touched_at;
  base.last_commit_at = r.last_commit_at;
  base.head = r.head;
  return base;
}

// A value seen for the first time counts as moved; a value that went missing does not.
template <class T>
bool moved(const std::optional<T>& now, const std::optional<T>& before) {
  return now && (!before || *now != *before);
}

}  // namespace

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// keys in the file.
std::string encode_state(const BurnState& s) {
  Json j = Json::object();
  j["cost_usd"] = opt(s.cost_usd);
  j["head"] = opt(s.head);
  j["commits"] = opt(s.commits);
  j["touched_at"] = opt(s.touched_at);
  j["last_commit_at"] = opt(s.last_commit_at);
  j["attempts"] = s.attempts;
  j["escalated"] = s.escalated;
  j["last_wake_at"] = opt(s.last_wake_at);
  j["task_key"] = opt(s.task_key);
  j["task_cwd"] = opt(s.task_cwd);
  j["escalation_noted"] = s.escalation_noted;
  j["first_edit_noted"] = s.first_edit_noted;
  return j.dump();
}

std::optional<BurnState> decode_state(std::string_view text) {
  auto doc = json_text::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  BurnState s;
  std::optional<std::uint64_t> attempts;
  const bool ok = take(*doc, "cost_usd", s.cost_usd) && take(*doc, "head", s.head) &&
                  take(*doc, "commits", s.commits) && take(*doc, "touched_at", s.touched_at) &&
                  take(*doc, "last_commit_at", s.last_commit_at) && take(*doc, "attempts", attempts) &&
                  take_flag(*doc, "escalated", s.escalated) && take(*doc, "last_wake_at", s.last_wake_at) &&
                  take(*doc, "task_key", s.task_key) && take(*doc, "task_cwd", s.task_cwd) &&
                  take_flag(*doc, "escalation_noted", s.escalation_noted) &&
                  take_flag(*doc, "first_edit_noted", s.first_edit_noted);
  if (!ok) return std::nullopt;
  if (attempts) {
    // Checked before narrowing, because 4294967296 would otherwise become 0 and restart the count
    // of wakes.
    if (*attempts > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    s.attempts = static_cast<std::uint32_t>(*attempts);
  }
  return s;
}

std::optional<fs::path> state_path(const fs::path& home, std::string_view session) {
  if (session.empty() || session.size() > 64) return std::nullopt;
  // With dots and slashes refused, the id stays a single file name inside `burn-watch`.
  for (char c : session) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return std::nullopt;
  }
  return home / "burn-watch" / (std::string(session) + ".json");
}

BurnThresholds read_thresholds(const fs::path& dir) {
  const BurnThresholds d;
  BurnThresholds t;
  t.escalate_red_rounds = non_negative(dir, "escalate_red_rounds", d.escalate_red_rounds);
  t.escalate_conflict_merges = non_negative(dir, "escalate_conflict_merges", d.escalate_conflict_merges);
  t.escalate_diff_lines = non_negative(dir, "escalate_diff_lines", d.escalate_diff_lines);
  t.escalate_hours = non_negative(dir, "escalate_hours", d.escalate_hours);
  t.escalate_slot_wait_minutes = non_negative(dir, "escalate_slot_wait_minutes", d.escalate_slot_wait_minutes);
  t.first_edit_minutes = non_negative(dir, "first_edit_minutes", d.first_edit_minutes);
  return t;
}

bool enabled(const fs::path& dir) {
  auto v = setting(dir, "enabled");
  return !(v && v->is_bool() && *v->as_bool() == false);
}

std::int64_t idle_threshold(const fs::path& dir) {
  auto v = setting(dir, "idle_threshold_s");
  if (!v || !v->is_integer() || *v->as_integer() <= 0) return 7200;
  return *v->as_integer();
}

double spend_threshold(const fs::path& dir) {
  auto v = setting(dir, "spend_threshold_usd");
  // Written as a negated `>=` so that NaN, which fails every ordered comparison, also gives the
  // default.
  if (!v || !v->is_float() || !(*v->as_float() >= 0)) return 0.01;
  return *v->as_float();
}

BurnDecision decide(const std::optional<BurnState>& prior, const BurnReading& reading, std::int64_t now,
                    std::int64_t idle, double spend) {
  if (!prior) return Baseline{with_reading(BurnState{}, reading)};
  const BurnState& p = *prior;
  // A reading that lost what the last one had says nothing about progress.
  if ((p.cost_usd && !reading.cost_usd) || (p.commits && !reading.commits) || (p.head && !reading.head))
    return Hold{p};

  // A new `last_commit_at` alone is not progress here. Starting from an empty state below drops
  // the attempts, the escalation, the last wake time and both notes, which ends the streak.
  if (moved(reading.head, p.head) || moved(reading.commits, p.commits) || moved(reading.touched_at, p.touched_at)) {
    BurnState s = with_reading(BurnState{}, reading);
    // The task fields stay so the pass can close the task it filed.
    s.task_key = p.task_key;
    s.task_cwd = p.task_cwd;
    return Clear{s};
  }

  std::optional<std::string> reason;
  // Growth is measured from the previous pass, as each pass stores its own cost. The test is
  // inclusive, so a threshold of 0 burns even when the cost has not changed.
  if (p.cost_usd && reading.cost_usd && *reading.cost_usd - *p.cost_usd >= spend) {
    reason = fmt::format("spend grew to ${:.2f} with no new commit and no node touch", *reading.cost_usd);
  } else if (reading.touched_at && reading.last_commit_at) {
    const std::int64_t untouched = saturating_sub(now, *reading.touched_at);
    const std::int64_t uncommitted = saturating_sub(now, *reading.last_commit_at);
    // Both times must have reached the limit; a recent commit or a recent touch is enough to stay
    // quiet. Hours are whole and rounded down, so 10000 s prints as 2h.
    if (untouched >= idle && uncommitted >= idle)
      reason = fmt::format("node untouched {}h with no new commit in {}h", untouched / 3600, uncommitted / 3600);
  }
  // Starting from the prior state keeps the attempts, the escalation and the task fields, so a
  // quiet pass without progress pauses a streak but does not reset it.
  BurnState s = with_reading(p, reading);
  s.escalation_noted = false;
  s.first_edit_noted = false;
  if (!reason) return Clear{s};
  // `attempts` is not raised here: the caller must add one and set `last_wake_at` after a wake, or
  // the escalation is never reached.
  if (p.attempts < kMaxWakes) return Wake{s, *reason};
  s.escalated = true;
  // Looks at the prior flag, not the one just set, so the first pass past the limit escalates and
  // later ones hold until progress clears the flag.
  if (!p.escalated) return Escalate{s, *reason};
  return Hold{s};
}

}  // namespace jiv::burn_watch::arm
