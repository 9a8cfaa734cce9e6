/*
 * Merges the built-in nudge settings with the configured ones, works out from a pull request's
 * comments whether a bot may be nudged again, and posts a nudge through the gh program. A config's
 * comment text does double duty: it is the text searched for among the comments to count earlier
 * nudges, and it is handed on in the result as the bot's nudge text. The pull request itself is
 * therefore the record, and nothing here keeps state between calls.
 */
#include "loopcheck/coverage/nudge.h"

#include <sys/wait.h>

#include <algorithm>

#include "base/time_text/time_text.h"
#include "os/env/env.h"
#include "loopcheck/coverage/bot_verdict.h"
#include "loopcheck/reads/bounded_run.h"
#include "loopcheck/reads/read_bounds.h"

namespace jiv::loopcheck::coverage {

namespace {

bool contain_each_other(std::string_view a, std::string_view b) {
  return login_matches_bot(a, b) || login_matches_bot(b, a);
}

// Whole minutes from `t` to `now`, truncated, never below zero.
std::int64_t minutes_to(std::chrono::system_clock::time_point t, std::chrono::system_clock::time_point now) {
  if (t >= now) return 0;
  return std::chrono::duration_cast<std::chrono::minutes>(now - t).count();
}

}  // namespace

std::vector<NudgeConfig> resolved_nudge_configs(const std::vector<NudgeSetting>& settings) {
  std::vector<NudgeConfig> configs;
  for (const auto& p : bot_profiles()) {
    if (p.nudge_by_default && !p.nudge_text.empty()) configs.push_back({std::string(p.login), std::string(p.nudge_text)});
  }
  for (const auto& s : settings) {
    // Held as a copy, since the erase below would leave a pointer or reference into `configs`
    // dangling. It may come from an earlier setting as well as from a built-in profile.
    std::optional<NudgeConfig> remembered;
    for (const auto& c : configs) {
      if (contain_each_other(c.login, s.login)) {
        remembered = c;
        break;
      }
    }
    // Runs before the validity check, so a disabled or invalid entry still removes its bot.
    std::erase_if(configs, [&](const NudgeConfig& c) { return contain_each_other(c.login, s.login); });
    if (!s.valid || !s.enabled) continue;
    // A handle that is set but empty does not fall back to the remembered comment; it ends in the
    // `continue` below and the bot stays removed.
    const std::string comment = s.review_handle ? *s.review_handle : remembered ? remembered->comment : std::string();
    if (comment.empty()) continue;
    configs.push_back({s.login, comment, s.wait_minutes.value_or(remembered ? remembered->window_minutes : 15),
                       s.ceiling.value_or(remembered ? remembered->max_nudges : 3)});
  }
  return configs;
}

// The result points into `configs`, so it is valid only while that vector lives unchanged.
const NudgeConfig* nudge_config_for(const std::vector<NudgeConfig>& configs, std::string_view bot) {
  for (const auto& c : configs) {
    if (contain_each_other(c.login, bot)) return &c;
  }
  return nullptr;
}

BotNudge classify_bot_nudge(std::string_view bot, const nlohmann::json& comments, const NudgeConfig* config,
                            std::chrono::system_clock::time_point now) {
  BotNudge out;
  out.login = std::string(bot);
  if (!config || config->comment.empty()) return out;
  out.comment = config->comment;
  out.max_nudges = config->max_nudges;
  std::optional<std::chrono::system_clock::time_point> first, last;
  for (const auto& c : array_or_empty(&comments)) {
    // Matching is by text alone and case-sensitive; the comment's author is not looked at.
    if (string_at(c, "/body").find(config->comment) == std::string::npos) continue;
    ++out.nudges_seen;
    if (auto t = time_text::parse_rfc3339(string_at(c, "/createdAt"))) {
      if (!first || *t < *first) first = *t;
      if (!last || *t > *last) last = *t;
    }
  }
  // Without one readable time there is no window to measure, although the nudges were still
  // counted.
  if (!last) {
    out.state = NudgeState::due;
    return out;
  }
  out.minutes_since_last = minutes_to(*last, now);
  out.minutes_since_first = minutes_to(*first, now);
  // A window too long to be a span of milliseconds never passes.
  constexpr std::uint64_t kMaxWindow = static_cast<std::uint64_t>(INT64_MAX / 60000);
  const bool in_window =
      config->window_minutes > kMaxWindow ||
      now - *last < std::chrono::minutes(static_cast<std::int64_t>(config->window_minutes));
  // The window is tested before the ceiling: with 2 of 2 nudges used and the last one 5 minutes
  // old, a 15-minute window still gives waiting, not exhausted.
  out.state = in_window                            ? NudgeState::waiting
              : out.nudges_seen < out.max_nudges ? NudgeState::due
                                                 : NudgeState::exhausted;
  return out;
}

bool post_nudge_comment(const std::string& gh, const std::filesystem::path& cwd, std::int64_t pr,
                        std::string_view comment) {
  if (env::var("JIV_LOOPCHECK_NO_COMMENT") == std::optional<std::string>("1")) return false;
  auto run = bounded_run::bounded_read(gh, {"pr", "comment", std::to_string(pr), "--body", std::string(comment)}, cwd,
                                       "nudge_comment", read_bounds::stopgate_read_timeout());
  return run && WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0;
}

}  // namespace jiv::loopcheck::coverage
