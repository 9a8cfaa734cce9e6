#pragma once
// Cancel sentinels: a file whose presence cancels a running target or lead
// session, and whose text may say who cancelled, why and through what.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace jiv::cancel_sentinel {

enum class SentinelKind { Plain, Final, Lead };

struct CancelPayload {
  std::optional<std::string> author, reason, via;
};

struct CancelHit {
  std::filesystem::path path;
  std::optional<std::string> author, reason, via;
  SentinelKind kind = SentinelKind::Plain;

  /// " (author: a, reason: r)" and its three other forms.
  std::string attribution() const;
  /// "cancel sentinel present" and the attribution.
  std::string termination_message() const;
  /// The data of the Interrupted termination event.
  nlohmann::ordered_json termination_data(std::string_view session_id) const;
  /// A final sentinel stays in place once acted on.
  bool stays() const { return kind == SentinelKind::Final; }
};

/// The first author:, reason: and via: lines of a sentinel's text.
CancelPayload parse_cancel_payload(std::string_view text);

/// The hit built from the file at `path` (no payload when it cannot be read).
CancelHit read_hit(const std::filesystem::path& path, SentinelKind kind);

/// A current sentinel of the session (not older than `started_at`), or none.
std::optional<CancelHit> check_cancel_sentinel(const std::filesystem::path& project_dir,
                                               const std::filesystem::path& manifest,
                                               const std::optional<std::string>& started_at, std::string_view driver);

}  // namespace jiv::cancel_sentinel
