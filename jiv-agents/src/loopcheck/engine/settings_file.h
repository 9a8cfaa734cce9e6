#pragma once
// The loop check's review and budget settings from config.toml: one file parsed
// with the check's own tolerance rules, and the project file laid over the
// global one. A file that cannot be judged fails the login gate closed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "loopcheck/engine/budget.h"

namespace jiv::loopcheck::settings {

struct PeerEntry {
  std::string provider;
  std::optional<std::string> model, identity;
};

struct NudgeOverride {
  std::string bot;
  std::optional<std::int64_t> wait_minutes, ceiling;
  std::optional<std::string> review_handle;
  bool enabled = true;
  bool malformed = false;
};

/// The logins no reviewer can ever be: a NUL never occurs in a real one.
inline constexpr std::string_view kUnparseableSentinel{"\0unparseable-settings\0", 22};
inline constexpr std::string_view kMalformedReviewers{"\0malformed-reviewers", 20};

struct Settings {
  std::optional<std::int64_t> max_rounds, carry_interdiff_lines;
  std::optional<std::variant<std::vector<std::string>, std::string>> done_probes;  ///< commands, or the error text
  std::vector<std::string> external_reviewers;
  std::vector<PeerEntry> peers;
  std::vector<std::string> reviewers;
  std::vector<NudgeOverride> nudge_overrides;
  std::optional<std::vector<std::string>> github_apps, required_bots, optional_apps;
  std::optional<std::string> peer_identity, posture;
  BudgetSettings budget;
  bool ci_declared_none = false;
  std::optional<bool> self_review_required, github_approval_satisfies;
};

/// Asks whether the operator's opt-out claim of a loosening setting is live.
using OptoutCheck = bool (*)(std::string_view setting);

/// True while the "config-optout:" claim of `setting` is live and was taken
/// outside every agent session.
bool live_merge_gating_optout(std::string_view setting);

/// One file's text; `path` names it in messages, the journals take the event of
/// an unparseable file.
Settings parse_settings_text(std::string_view text, const std::filesystem::path& path,
                             const std::filesystem::path& project_journal, const std::filesystem::path& global_journal,
                             OptoutCheck optout = live_merge_gating_optout);

/// One file as the loader reads it: a missing file is empty; a file present but
/// unreadable (permission, not UTF-8) counts as unparseable, so review never
/// weakens because a file could not be read.
Settings load_settings_file(const std::filesystem::path& path, const std::filesystem::path& project_journal,
                            const std::filesystem::path& global_journal, OptoutCheck optout = live_merge_gating_optout);

/// The project record laid over the global one.
Settings overlay(Settings global, Settings project);

/// `normalize_reviewer`: trimmed, leading "/" removed.
std::string normalize_reviewer(std::string_view login);

}  // namespace jiv::loopcheck::settings
