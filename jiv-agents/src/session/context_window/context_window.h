#pragma once
// How large a model's context window is: measured figures configured under
// `routing.models`, else the id-based default; how urgently a session's context
// should be compacted; and the check of a provider's compaction receipt.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "config/agents_config/agents_config.h"

namespace jiv::context_window {

/// The id-based default window: 1,000,000 tokens for the long-context families, else 200,000.
std::uint64_t window_for_model(std::string_view model);

/// True when the id, ASCII lower-cased, names the gpt-6-astra family.
bool is_astra_model(std::string_view model);

/// A window lookup: a configured row's measured figure, or the id-based default.
struct WindowReading {
  std::uint64_t window = 0;
  std::optional<std::string> measured_at;  ///< YYYY-MM-DD; present exactly for a configured row
  std::optional<std::string> source;       ///< the row's context_source; never without measured_at
};

/// The smallest measured window the rows give `model`, else the id-based default;
/// each row passed over for a fault is named in a warning on standard error.
WindowReading window_from_rows(std::string_view model, const agents_config::ConfigArray& rows);

/// `window_from_rows` over the `routing.models` configured for `dir`.
WindowReading window_reading(std::string_view model, const std::filesystem::path& dir);

/// Why a context figure or receipt cannot be had.
struct ContextWindowError {
  enum class Kind { Missing, Invalid, Unreadable };
  Kind kind;
  std::string text;
  /// e.g. Invalid("compaction receipt thread mismatch")
  std::string message() const;
};

/// The effective window of a session in tokens: for the gpt-6-astra family,
/// derived from the Codex session's declared settings in its registry row;
/// for every other model the id-based default.
Result<std::uint64_t, ContextWindowError> effective_window_for_model(std::string_view model,
                                                                     std::string_view session_id);

/// How urgently a session's context should be compacted.
enum class CompactionBand { None, Prepare, Action };

/// "None", "Prepare" or "Action".
std::string_view band_name(CompactionBand band);

/// The band of a session of `model` holding `used` tokens of `window`.
CompactionBand compaction_band(std::string_view model, std::uint64_t used, std::uint64_t window);

/// The token use of one assistant turn of a transcript.
struct UsageRecord {
  std::string model;  ///< empty when the record names none
  std::uint64_t input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
};

/// The usage of one transcript line: an assistant record whose usage has integer
/// input tokens; nothing for any other line.
std::optional<UsageRecord> parse_usage_record(const json_text::Json& line);

/// The latest usage record near the end of a transcript: the last 256 KiB are
/// searched, then the last 2 MiB; nothing when neither holds one.
Result<std::optional<UsageRecord>, ContextWindowError> read_last_usage(const std::filesystem::path& transcript);

/// The session id a Codex rollout declares in its first record ("/payload/id",
/// non-blank), read from at most its first 64 KiB; nothing for any other file.
std::optional<std::string> rollout_session_id(const std::filesystem::path& rollout);

/// A copy of the receipt when it confirms a completed compaction of `thread_id`.
Result<json_text::Json, ContextWindowError> verify_compaction_receipt(const json_text::Json& receipt,
                                                                      std::string_view thread_id);

}  // namespace jiv::context_window
