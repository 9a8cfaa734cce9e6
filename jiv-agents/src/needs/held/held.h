#pragma once
// Which backlog nodes an open operator question holds: every node a question
// names in its `blocks` while no close row has answered it, held by the oldest
// such question.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::needs {

/// Unix seconds of a journal row's `ts`: the exact UTC form, else its first 19
/// bytes read as UTC when they end on a character boundary, so a fraction and an
/// offset are ignored; nothing when neither reads.
std::optional<std::uint64_t> row_seconds(std::string_view ts);

/// The three question journals, in reading order: the working directory's space
/// `events.jsonl`, then the state root's `events.jsonl` and `questions.jsonl`.
std::vector<std::filesystem::path> question_journals(const std::filesystem::path& state_root,
                                                     const std::filesystem::path& cwd);

/// One held node and the question that holds it.
struct HeldRow {
  std::string node;
  std::string question_id;
  std::string question;  ///< first line of the question, at most 80 characters
  std::string ts;
  std::uint64_t seconds = 0;
};

/// Folds question rows (JSON lines) into the held rows, sorted by (seconds, question id).
std::vector<HeldRow> held_rows(const std::vector<std::string>& journal_texts);

/// Node id to the id of the question that holds it; empty when none is held. Never fails.
std::map<std::string, std::string> held_map(const std::filesystem::path& state_root, const std::filesystem::path& cwd);

}  // namespace jiv::needs
