#pragma once
// A recorded review verdict mirrored onto GitHub as a pull-request review under
// a dedicated bot account, pinned to the reviewed commit: refused when the head
// moved, when the bot wrote the PR, when the verdict does not map, or when no
// attestation from a session other than the PR's author backs it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "review/publish/gh.h"

namespace jiv::publish_review {

struct Answer {
  std::string status;  ///< "posted", "skipped", "refused" or "failed"
  std::string reason;
  std::string receipt;
  std::optional<std::string> event, review_decision, stderr_text;

  static Answer done(std::string status, std::string reason);
  /// 0 posted; skipped: 2 without an attestation, 0 for a dry run, else 1; 1 otherwise.
  int exit_code() const;
  /// {"status","reason","event","review_decision","stderr","receipt","exit"}, in that order.
  nlohmann::ordered_json to_json() const;
};

/// An environment variable's value, or none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

/// The head-pinned pass over one payload; never fails.
Answer publish(const nlohmann::ordered_json& payload, const Gh& gh, const EnvLookup& env);

/// `review.bot_identity` and `review.bot_token_env`, trimmed, each the first
/// non-empty value of the worktree's, the canonical checkout's and the home's
/// `.jiv/config.toml`.
std::pair<std::optional<std::string>, std::optional<std::string>> review_config(const std::filesystem::path& cwd);

/// The login without a trailing "[bot]" (any case).
std::string strip_bot(std::string_view login);

/// "pass" → "APPROVE", "fail" → "REQUEST_CHANGES", anything else none.
std::optional<std::string> verdict_event(std::string_view verdict);

/// The `publish-review` verb: one payload on stdin, both passes, one JSON line.
int run_publish_review();

}  // namespace jiv::publish_review
