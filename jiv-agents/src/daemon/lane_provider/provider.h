#pragma once
// The daemon's per-harness knowledge in one table: one stateless provider per
// harness, found by its exact name, with the terminal operations for the
// harnesses hosted in a pane.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "daemon/lane_provider/readiness.h"

namespace jiv::provider {

using Json = json_text::Json;

/// The provider's view of one registry row.
struct AgentEntry {
  std::string name;
  std::string provider;  ///< the harness name used for the lookup
  std::filesystem::path cwd;
  std::optional<std::string> substrate;
  std::optional<std::string> session_id;  ///< an empty text counts as absent

  /// The session id when present and not empty.
  std::optional<std::string> session() const;
};

/// What a create command line reads.
struct CreateRequest {
  std::string name;
  std::string prompt;
  std::filesystem::path cwd;
  std::optional<std::string> session_id;
  std::optional<std::string> effort;
  bool yolo = false;
};

/// What a resume command line reads.
struct ResumeRequest {
  std::string session_id;
  std::string prompt;
  std::filesystem::path cwd;
  bool yolo = false;
};

/// One output line of a harness, read.
struct SessionStarted {
  std::string session_id;
};
struct AssistantText {
  std::string text;
};
struct ToolUse {
  std::string name;
  Json input;
};
struct Completed {
  std::string text;
  uint64_t latency_ms = 0;
};
struct StreamError {
  std::string message;
};
struct Unparsed {
  std::string line;
};
using StreamEvent = std::variant<SessionStarted, AssistantText, ToolUse, Completed, StreamError, Unparsed>;

/// A reachability probe that reached no definite answer: the agent is unmeasured, not gone.
struct ReachabilityProbeError {
  std::string provider;
  std::string text;
  ReachabilityProbeError(std::string provider, std::string message)
      : provider(std::move(provider)), text(std::move(message)) {}
  std::string message() const { return text; }
};

/// A per-harness operation whose command-line or stream rules are not built yet.
struct ProviderError {
  std::string text;
  std::string message() const { return text; }
};

struct Backoff {
  std::chrono::milliseconds first{500};
  std::chrono::milliseconds max{30000};
  uint32_t factor_bound = 2000;
  friend bool operator==(const Backoff&, const Backoff&) = default;
};

/// The restart proposal for a harness hosted in a terminal; nothing reads it yet.
struct RestartPolicy {
  Backoff backoff;
  uint32_t max_restarts = 5;
  friend bool operator==(const RestartPolicy&, const RestartPolicy&) = default;
};

/// The framing of text typed into a harness's input.
struct Envelope {
  enum class Kind { Json, None };
  Kind kind = Kind::None;
  /// The bytes to type for `text` from `from` (when given).
  std::string wrap_input(std::string_view text, const std::optional<std::string>& from = std::nullopt) const;
};

struct Provider;

/// The terminal operations of a provider hosted in a pane.
struct ProviderWithPty {
  const Provider* provider;
  readiness::ReadinessDetector (*make_detector)();
  Envelope::Kind envelope_kind;

  /// A newly made detector.
  std::unique_ptr<readiness::ReadinessDetector> readiness_detector() const;
  /// A newly made envelope.
  Envelope envelope() const { return Envelope{envelope_kind}; }
  /// The same policy for every terminal provider.
  RestartPolicy default_restart_policy() const { return RestartPolicy{}; }
};

/// One harness's provider: a constant entry of the provider table.
struct Provider {
  std::string_view harness;
  const ProviderWithPty* pty;  ///< null for a harness not hosted in a terminal

  /// The harness name.
  std::string_view name() const { return harness; }
  /// The command line that starts a new session with its first prompt.
  Result<std::vector<std::string>, ProviderError> create_argv(const CreateRequest& req) const;
  /// The command line that continues `req.session_id` with one more prompt.
  Result<std::vector<std::string>, ProviderError> resume_argv(const ResumeRequest& req) const;
  /// One line of the harness's machine-readable output.
  Result<StreamEvent, ProviderError> parse_stream_event(std::string_view line) const;
  /// Whether the harness's own store still holds the agent's session.
  Result<bool, ReachabilityProbeError> reachability(const AgentEntry& agent, std::chrono::milliseconds budget) const;
  /// The terminal view of this provider, or null.
  const ProviderWithPty* as_pty() const { return pty; }
};

/// The provider whose name is exactly `name`; null for any other text.
const Provider* for_name(std::string_view name);

/// Every provider, in table order.
const std::vector<const Provider*>& all_providers();

}  // namespace jiv::provider
