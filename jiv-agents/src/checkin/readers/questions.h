#pragma once
// The operator questions that concern a lead's team, read from the question
// pages: those still open ("held") and the decisions already recorded for nodes
// of the team's scope ("answered"), with their page lines and the line rules
// the other worker readings share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "checkin/records/records.h"

namespace jiv::lead_answers {

using lead_checkin::Json;
using lead_checkin::Reading;
using lead_checkin::ValueOrError;

/// (file stem, whole text) of each page read, in the order found.
using PageList = std::vector<std::pair<std::string, std::string>>;

/// The scope's node ids, in byte order.
using NodeIds = std::set<std::string>;

/// The ".md" pages of a questions folder, the unreadable, non-UTF-8 and
/// conflict-marked ones left out; "questions folder {path} unreadable: {error}"
/// when it cannot be listed.
Result<PageList, std::string> read_question_pages(const std::filesystem::path& dir);

/// The held reading of the lead's scope: `open` and the `rows` oldest first,
/// from the questions folder the attention arm's `items.json` names.
ValueOrError held_reading(std::string_view scope);

/// The same with the attention directory and the time (Unix seconds) given.
ValueOrError held_reading_in(const std::filesystem::path& attention_dir, std::string_view scope,
                             std::uint64_t now_secs);

/// The held value of pages already sorted by stem.
Json held_from_pages(const PageList& pages, std::string_view scope);

/// The answered reading: the decisions recorded in the project's questions
/// folder for nodes in `node_ids`, oldest first.
ValueOrError answered_reading(const std::filesystem::path& cwd, const NodeIds& node_ids);

/// The answered value of pages in listing order.
Json answered_from_pages(const PageList& pages, const NodeIds& node_ids);

/// A named reading's value with its `rows`, or the reading's failure text.
struct ReadingRows {
  std::optional<std::string> error;
  Json value;  ///< null when there is no such reading
  std::vector<Json> rows;
};
ReadingRows reading_rows(const std::vector<Reading>& readings, std::string_view name);

/// The page lines of the "held" and "answered" readings.
std::vector<std::string> held_lines(const std::vector<Reading>& readings);
std::vector<std::string> answered_lines(const std::vector<Reading>& readings);

/// The first "x-" followed by 4 to 8 hex digits (the whole letter-digit run) in
/// a page or session name.
std::optional<std::string> node_from_name(std::string_view name);

/// The text's white-space runs folded to single blanks, cut after 200
/// characters with "...".
std::string one_line(std::string_view text);

/// How many rows a line builder shows.
inline constexpr std::size_t kRowsShown = 25;

}  // namespace jiv::lead_answers
