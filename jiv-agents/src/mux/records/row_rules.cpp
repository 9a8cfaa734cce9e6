/*
 * Small rules that turn facts gathered elsewhere into what an agent row shows: how it can be
 * reached, whether it can resume, whether it is alive, its short texts, its activity samples and
 * its slot names. Most are plain functions of their arguments, with process checks passed in as a
 * callback and the time as a number. ActivityRings and SlotNamer keep state between calls, so for
 * them the order of calls affects the result.
 */
#include "mux/records/row_rules.h"

#include <algorithm>

namespace jiv::proto {

// An attach id wins over any harness. With no harness both comparisons are false and the result is
// locate.
Reach reach_for(const std::optional<std::string>& attach_id, const std::optional<std::string>& harness) {
  if (attach_id) return Reach::drive;
  if (harness == "codex" || harness == "claude") return Reach::follow;
  return Reach::locate;
}

// The first matching test wins, so the order is part of the rule: a missing harness is reported
// before a missing session id, and live_elsewhere outranks even an exited session.
ResumeVerdict resume_verdict(const ResumeFacts& f) {
  std::optional<AgentNoPaneReason> reason;
  if (f.live_elsewhere) {
    reason = AgentNoPaneReason::live_paneless;
  } else if (!f.has_harness) {
    reason = AgentNoPaneReason::missing_harness;
  } else if (!f.harness_resumes) {
    reason = AgentNoPaneReason::unsupported_harness;
  } else if (!f.has_session_id) {
    reason = AgentNoPaneReason::missing_session_id;
  } else if (f.exited || f.liveness == Liveness::dead) {
    reason = std::nullopt;
  } else if (f.liveness == Liveness::alive) {
    reason = AgentNoPaneReason::live_paneless;
  } else {
    reason = AgentNoPaneReason::liveness_unmeasured;
  }
  ResumeVerdict v;
  v.resumable = !reason;
  // A row with an attach id that has not exited gets no reason, even when resumable is false.
  if (!f.has_attach_id || f.exited) v.no_pane_reason = reason;
  return v;
}

LivenessReading liveness_of(const LivenessFacts& f, const std::function<PidState(int64_t pid)>& probe) {
  LivenessReading r;
  // Pids below 2 are never probed, and this test also guards each dereference of f.pid.
  const bool real_pid = f.pid && *f.pid >= 2;
  if (f.status == "exited" || f.status == "permanent_dead" || f.status == "permanent-dead") {
    r.exited = true;
    // With neither a short id nor a pid, nothing is left to check, so the session counts as dead;
    // otherwise only a probe that says dead does.
    if (!f.has_short_id && !f.pid)
      r.liveness = Liveness::dead;
    else
      r.liveness = real_pid && probe(*f.pid) == PidState::dead ? Liveness::dead : Liveness::unconfirmed;
  } else if (f.status == "failed" || f.status == "orphaned") {
    r.liveness = Liveness::unconfirmed;
    if (real_pid) {
      const PidState s = probe(*f.pid);
      if (s == PidState::alive) r.liveness = Liveness::alive;
      if (s == PidState::dead) r.liveness = Liveness::dead;
    }
  } else {
    // Any status not named above counts as alive without a probe.
    r.liveness = Liveness::alive;
  }
  // A measured liveness at most two minutes old, and not from the future, overrides.
  if (f.liveness && f.liveness_measured_at && *f.liveness_measured_at <= f.now && f.now - *f.liveness_measured_at <= 120) {
    // Unknown words leave the earlier result alone, and exited is not touched here.
    if (*f.liveness == "alive") r.liveness = Liveness::alive;
    if (*f.liveness == "dead") r.liveness = Liveness::dead;
    if (*f.liveness == "unmeasured") r.liveness = Liveness::unconfirmed;
  }
  return r;
}

std::optional<std::string> loop_check_reason(uint64_t age_s) {
  if (age_s > kLoopCheckWindowS) return std::nullopt;
  if (age_s < 60) return "loop " + std::to_string(age_s) + "s ago";
  // Minutes round down, so 60 and 119 seconds both give "1m".
  return "loop " + std::to_string(age_s / 60) + "m ago";
}

OutsideWords outside_words(OutsideState state, const std::optional<std::string>& failure) {
  switch (state) {
    case OutsideState::stopping:
      return {"stopping\u2026", false};
    case OutsideState::stopped:
      return {std::nullopt, true};
    case OutsideState::removing:
      return {"removing\u2026", false};
    case OutsideState::failed:
      return {failure.value_or("stop failed"), false};
    case OutsideState::unknown:
      return {"state unknown", false};
  }
  return {};
}

std::optional<std::string> subline(const std::optional<std::string>& dir_text, const std::optional<std::string>& dir_base,
                                   const std::optional<std::string>& harness_title, std::string_view name) {
  static constexpr std::string_view kJoin = " \u00b7 ";
  std::optional<std::string> base;
  if (dir_text && dir_base)
    base = *dir_text + std::string(kJoin) + *dir_base;
  else if (dir_text)
    base = dir_text;
  else if (dir_base)
    base = dir_base;
  // A title equal to the name is dropped, as it would only repeat it.
  if (harness_title && *harness_title != name) return base ? *harness_title + std::string(kJoin) + *base : *harness_title;
  return base;
}

void ActivityRings::observe(const std::string& key, uint64_t calls, uint64_t errors, uint64_t now) {
  Ring& r = rings_[key];
  // Skipped calls leave the stored counts alone, so their growth goes into the next sample taken.
  if (r.sampled_at && now < *r.sampled_at + kEveryS) return;
  auto step = [](uint64_t now_count, uint64_t before) {
    // Growth of 300 is stored as 255, and a counter that went down gives 0 instead of wrapping.
    return static_cast<uint8_t>(now_count > before ? std::min<uint64_t>(now_count - before, 255) : 0);
  };
  r.samples.emplace_back(step(calls, r.calls), step(errors, r.errors));
  while (r.samples.size() > kSamples) r.samples.pop_front();
  r.calls = calls;
  r.errors = errors;
  r.sampled_at = now;
}

void ActivityRings::forget_idle(uint64_t now) {
  for (auto it = rings_.begin(); it != rings_.end();) {
    // erase returns the next iterator, so only the other branch advances.
    if (it->second.sampled_at && now >= *it->second.sampled_at + kForgetS)
      it = rings_.erase(it);
    else
      ++it;
  }
}

std::optional<std::vector<std::pair<uint8_t, uint8_t>>> ActivityRings::samples(const std::string& key) const {
  auto it = rings_.find(key);
  if (it == rings_.end()) return std::nullopt;
  return std::vector<std::pair<uint8_t, uint8_t>>(it->second.samples.begin(), it->second.samples.end());
}

// Repeats of "a" become "a#2", then "a#3". Portals, agents and other slots share one list, so no
// two names clash.
std::string SlotNamer::unique(std::string name) {
  std::string candidate = name;
  for (uint64_t suffix = 2; std::find(used_.begin(), used_.end(), candidate) != used_.end(); ++suffix)
    candidate = name + "#" + std::to_string(suffix);
  used_.push_back(candidate);
  return candidate;
}

std::string SlotNamer::portal(uint8_t seat) { return unique("portal" + std::to_string(seat)); }
std::string SlotNamer::agent(std::string_view jiv_id) { return unique(std::string(jiv_id)); }
std::string SlotNamer::other() { return unique("p" + std::to_string(++counter_)); }

}  // namespace jiv::proto
