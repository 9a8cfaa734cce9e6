#pragma once
// A session is cancelled by a sentinel file; its text may say who, why and how.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace jiv::cancel_sentinel {

enum class SentinelKind { Plain, Final, Lead };

struct CancelPayload {
  std::optional<std::string> author;
  std::optional<std::string> reason;
  std::optional<std::string> via;
};

struct CancelHit {
  std::filesystem::path path;
  std::optional<std::string> author;
  std::optional<std::string> reason;
  std::optional<std::string> via;
  SentinelKind kind = SentinelKind::Plain;

  std::string attribution() const;
  std::string termination_message() const;
  nlohmann::ordered_json termination_data(const std::string& session_id) const;
};

/// The first `author:`, `reason:` and `via:` lines of a sentinel's text.
CancelPayload parse_cancel_payload(std::string_view text);

/// The sentinel file at `path`; an unreadable one still counts, without payload.
CancelHit read_hit(const std::filesystem::path& path, SentinelKind kind);

/// The current sentinel of a session: for driver "lead" the manifest with the
/// extension `cancelled`, else the project's final then plain target sentinel.
/// One older than `start` (RFC 3339) is stale and skipped.
std::optional<CancelHit> check_cancel_sentinel(const std::filesystem::path& project,
                                               const std::filesystem::path& manifest,
                                               const std::optional<std::string>& start, std::string_view driver);

}  // namespace jiv::cancel_sentinel
