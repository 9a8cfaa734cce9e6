#pragma once
// What a session means by ending its turn, read from the tag in its last
// assistant text: a kept promise, an abort, a wait on a watcher, or nothing.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "loopcheck/reads/transcript_tail.h"

namespace jiv::loopcheck::intent {

struct Intent {
  enum class Kind { Promise, Aborted, Watching, None } kind = Kind::None;
  std::string reason;                            ///< Aborted, Watching
  std::optional<std::string> pr, timeout, task_id;  ///< Watching
  bool operator==(const Intent&) const = default;
};

struct IntentDetection {
  Intent intent;
  std::string source;  ///< "payload" or "transcript"
};

/// The intent of `message` when given (source "payload"), else of the newest
/// assistant texts of the transcript (source "transcript").
IntentDetection detect_intent(const std::optional<std::string>& message, const std::filesystem::path& transcript);

/// The intent of one text by the tag grammar.
Intent detect_intent_from_text(std::string_view text);

/// The trimmed, non-empty `last_assistant_message` of a hook payload.
std::optional<std::string> extract_last_assistant_message(std::string_view payload);

/// The recovery hold a final answer declares.
std::optional<std::string> declared_recovery_hold(std::string_view text);

/// The word the fire row journals: "promise", "aborted", "watching" or "none".
std::string_view intent_word(const Intent& i);

}  // namespace jiv::loopcheck::intent
