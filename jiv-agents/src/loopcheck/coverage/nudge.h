#pragma once
// Asking a review bot again, not too often and not forever: the nudge settings
// resolved from the review settings, one bot's nudge state read from the pull
// request's comments, and the posting of the nudge comment.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace jiv::loopcheck::coverage {

struct NudgeConfig {
  std::string login, comment;
  std::uint64_t window_minutes = 15, max_nudges = 3;
  bool operator==(const NudgeConfig&) const = default;
};

/// One entry of the review settings' nudge table.
struct NudgeSetting {
  std::string login;
  std::optional<std::string> review_handle;
  std::optional<std::uint64_t> wait_minutes, ceiling;
  bool enabled = true, valid = true;
};

/// The built-in configs, then each setting in order replacing every config its
/// login matches; a disabled, invalid or comment-less setting switches its bot off.
std::vector<NudgeConfig> resolved_nudge_configs(const std::vector<NudgeSetting>& settings);

/// The first config whose login and `bot` contain one another, ignoring case.
const NudgeConfig* nudge_config_for(const std::vector<NudgeConfig>& configs, std::string_view bot);

enum class NudgeState { due = 0, waiting = 1, exhausted = 2, unconfigured = 3 };

struct BotNudge {
  std::string login, comment;
  std::uint64_t max_nudges = 0, nudges_seen = 0;
  std::int64_t minutes_since_last = 0, minutes_since_first = 0;
  NudgeState state = NudgeState::unconfigured;
  bool operator==(const BotNudge&) const = default;
};

BotNudge classify_bot_nudge(std::string_view bot, const nlohmann::json& comments, const NudgeConfig* config,
                            std::chrono::system_clock::time_point now);

/// Posts `comment` on PR `pr`; false when it was not posted (JIV_LOOPCHECK_NO_COMMENT=1 posts nothing).
bool post_nudge_comment(const std::string& gh, const std::filesystem::path& cwd, std::int64_t pr,
                        std::string_view comment);

}  // namespace jiv::loopcheck::coverage
