#pragma once
// The questions index read back: each question's newest row by id, the ids a
// close row has answered, and the open questions in the order the operator's
// listing ranks them. Every call reads the whole index afresh.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace jiv::question_rows {

using Json = nlohmann::ordered_json;

/// The question rows of an index: each id with its newest row, in the order the
/// id was first seen, and the ids a close row names.
struct QuestionRows {
  std::vector<std::pair<std::string, Json>> rows;
  std::set<std::string> closed;
};

/// One open question as the listing ranks it.
struct OpenRow {
  std::string id;
  std::string ts;
  std::optional<std::string> subject;
  std::optional<std::string> node;
  std::uint64_t blocks = 0;
  bool operator==(const OpenRow&) const = default;
};

/// The rows of a journal's text (one envelope a line). Never fails.
QuestionRows fold_text(std::string_view text);
/// The rows of the index at `index`; empty when it cannot be read.
QuestionRows question_rows(const std::filesystem::path& index);

/// The open questions of a journal's text, newest first, as the listing ranks
/// them: the fold of `fold_text` keeping only the fields a rank reads, so a
/// large index is read without building each row's document.
std::vector<OpenRow> open_of_text(std::string_view text);
/// The open questions of the index at `index`.
std::vector<OpenRow> open_rows(const std::filesystem::path& index);

struct Position {
  std::optional<std::size_t> position;  ///< 1-based; none when the id is not open
  std::size_t total = 0;
};
/// Where `id` ranks among the open questions of `open`.
Position position_in(const std::vector<OpenRow>& open, std::string_view id);
/// Where `id` ranks among the open questions of the index at `index`.
Position receipt_position(const std::filesystem::path& index, std::string_view id);

/// The id of the first open question of the index, in the listing's order, whose
/// subject, trimmed, is `subject` and whose node is exactly `node`: the one an
/// intake's duplicate check finds walking `open_rows`.
std::optional<std::string> first_open_on(const std::filesystem::path& index, std::string_view subject,
                                         std::string_view node);

}  // namespace jiv::question_rows
