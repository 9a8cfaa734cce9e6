#pragma once
// The door an agent asks the operator through: a question that a live law
// already answers, that lacks its context, that the asker can decide, or that
// repeats an open one is turned away; an accepted one is recorded in the
// project journal and the questions index, and the asker learns where it ranks
// among the open questions the operator's listing shows.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result/result.h"
#include "plans/law_match/law_match.h"

namespace jiv::question_intake {

using Json = nlohmann::ordered_json;

/// Questions longer than this many characters are stored cut.
inline constexpr std::size_t kStoredChars = 2000;

struct IntakeRequest {
  std::string question;
  std::optional<std::string> ask;
  std::vector<std::string> options;
  std::vector<std::string> blocks;
  std::optional<std::string> node;
  std::optional<std::string> subject;
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> asker;
  std::vector<law_match::LawRow> laws;
  std::filesystem::path storage_root;
  std::optional<std::filesystem::path> index_path;
  std::optional<std::filesystem::path> journal_path;
  std::optional<std::string> display_name;
  std::optional<std::uint64_t> render_cap;
};

/// The request of one JSON object, or the reader's error text.
Result<IntakeRequest, std::string> parse_request(std::string_view text);

struct IntakeAnswer {
  int exit_code = 0;
  std::vector<std::string> lines;
  std::optional<std::string> qid;
  std::optional<std::string> refusal;
  std::optional<std::string> open_id;
  bool truncated = false;
  std::optional<std::size_t> position;
  std::optional<std::size_t> total;
};

/// The answer as printed, its keys in their fixed order.
Json answer_json(const IntakeAnswer& answer);

/// The whole intake against the agents home; every failure is in the answer.
IntakeAnswer run_intake(const IntakeRequest& request, const std::filesystem::path& agents_home);

/// A question's title: `title` trimmed when not blank, else the first line of
/// `body` that is not blank and not a "---" line, past a leading front-matter block.
std::string title_of(std::string_view body, std::string_view title);

/// The question-intake verb: the request on stdin, the answer on stdout.
int run_question_intake();

}  // namespace jiv::question_intake
