#pragma once
// Thread resume for control, the confirmation of a thread start or resume reply,
// the resolved sandbox, and thread compaction with its notifications.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result/result.h"

namespace jiv::codex_thread {

using Json = nlohmann::ordered_json;

struct ThreadStartError {
  enum class Kind { InvalidResponse, NotConfirmed, Server };
  Kind kind = Kind::InvalidResponse;
  std::string server_message;
  std::string message() const;
};

struct ConfirmedThread {
  std::string thread_id;
  std::string path;  ///< the rollout file
};

std::string thread_resume_control_request_json(std::uint64_t id, std::string_view thread_id,
                                               const std::filesystem::path& cwd);
std::string thread_compact_start_request_json(std::uint64_t id, std::string_view thread_id);

Result<ConfirmedThread, ThreadStartError> parse_thread_start_response(std::string_view reply);
/// "/result/sandbox" whatever it holds (null included), or nothing.
std::optional<Json> parse_resolved_sandbox(std::string_view reply);
/// "/result/sandbox/type" when it is a non-empty string.
std::optional<std::string> parse_resolved_sandbox_type(std::string_view reply);

struct CompactionEvent {
  enum class Kind { Started, ItemCompleted, ThreadCompacted };
  Kind kind = Kind::Started;
  std::string turn_id;
  std::string item_id;  ///< empty for ThreadCompacted
  Json receipt;         ///< null for Started
};

/// The compaction event `message` is for `thread_id`, if it is one.
std::optional<CompactionEvent> parse_compaction_lifecycle(const Json& message, std::string_view thread_id);

}  // namespace jiv::codex_thread
