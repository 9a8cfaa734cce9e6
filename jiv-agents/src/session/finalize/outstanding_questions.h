#pragma once
// A session that stops early often ends on a question to the operator in its
// last message; once the worker is gone nobody would answer it. The question is
// read from the transcript and filed in the operator's inbox, once per session.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "session/finalize/front_end.h"

namespace jiv::finalize {

/// The note every filed question carries.
inline constexpr std::string_view kOutstandingNote =
    "the asker went quiet on this question; resume its session or re-dispatch its node, then clear this with done";

/// The text of the last assistant record of the transcript whose text is not
/// blank, cut to 4000 characters; none when the file cannot be read or has none.
std::optional<std::string> last_assistant_text(const std::filesystem::path& transcript);

/// The trimmed message (cut to 600 characters and "…") when it reads as a
/// request to the operator; none otherwise.
std::optional<std::string> extract_operator_question(std::string_view text);

/// True when the inbox already holds a question of `session_id`; false also when
/// the inbox cannot be read.
bool session_already_filed(const std::filesystem::path& cwd, std::string_view session_id,
                           std::chrono::milliseconds limit = kJivStepLimit);

/// Files the question with the note (and the node, when there is one); true
/// when `jiv` took it.
bool file_outstanding_question(const std::filesystem::path& cwd, std::string_view question,
                               const std::optional<std::string>& node_id,
                               std::chrono::milliseconds limit = kJivStepLimit);

}  // namespace jiv::finalize
