#pragma once
// What the needs listings print, as the client holds it: the operator's
// questions and pins with the answers already given, the needs of agent
// sessions, and the operator's own items. Every reader is strict: a document
// with one bad record is refused whole, so a view never shows half a listing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/view/needs_queue.h"

namespace jiv::needs_overlay {

/// One numbered answer of a question.
struct QuestionOption {
  std::uint32_t n = 0;
  std::string text;
  std::optional<std::string> next;
  std::vector<std::string> pros, cons;
  bool operator==(const QuestionOption&) const = default;
};

/// The asker's recommended option.
struct QuestionRecommendation {
  std::uint32_t option = 0;
  std::string why;
  std::optional<std::string> downside;
  bool operator==(const QuestionRecommendation&) const = default;
};

/// Who asked; `live` false marks the asking session gone.
struct QuestionAsker {
  std::string handle;
  std::optional<std::string> session_id, harness;
  std::optional<bool> live;
  std::optional<std::string> reach;
  bool operator==(const QuestionAsker&) const = default;
};

/// One operator question or pin.
struct QuestionItem {
  std::string id, kind, title;
  std::optional<std::string> body;
  std::optional<QuestionAsker> asker;
  std::optional<std::string> node;
  std::vector<std::string> blocks;
  std::string created_at, priority;
  bool ready = false;
  std::vector<std::string> missing;
  std::string state;
  bool settled = false;
  std::vector<QuestionOption> options;
  std::optional<std::string> blocked_because, options_rationale;
  std::optional<QuestionRecommendation> recommendation;
  std::optional<std::string> unknowns, reversible, cost_if_wrong, meanwhile, klass;  ///< `klass` is `class`
  bool operator==(const QuestionItem&) const = default;
};

/// One question already answered.
struct AnsweredItem {
  std::string id, title;
  std::optional<std::string> asker;
  std::string answer;
  std::optional<std::string> rung, outcome;
  std::string at;
  bool operator==(const AnsweredItem&) const = default;
};

/// The whole document of the items listing.
struct QuestionsResponse {
  std::vector<QuestionItem> items;
  std::vector<AnsweredItem> answered;
  std::optional<std::uint64_t> as_of;
};

/// A held set of questions: the kept items of a listing, or the index page's.
struct QuestionsFold {
  std::vector<QuestionItem> items;
  std::vector<AnsweredItem> answered;
  std::optional<std::uint64_t> as_of;
  bool operator==(const QuestionsFold&) const = default;
};

/// One need of an agent session, from the needs fold; the view holds them for its queue.
using FoldItem = client::FoldItem;

/// One of the operator's own items.
struct MineItem {
  std::uint64_t n = 0;
  std::string text;
  bool done = false;
  std::optional<std::string> node;
  bool operator==(const MineItem&) const = default;
};

/// The whole document of the operator's items listing.
struct MineResponse {
  std::vector<MineItem> mine;
};

/// The items listing's document; none when unreadable.
std::optional<QuestionsResponse> read_questions_response(std::string_view text);
/// The needs fold's array; none when unreadable.
std::optional<std::vector<FoldItem>> read_fold_items(std::string_view text);
/// The operator's items document; none when unreadable.
std::optional<MineResponse> read_mine_response(std::string_view text);

/// True for the kinds and states the client keeps: a `question` or `pin`, `open` or `answered`.
bool keep_question(const QuestionItem& item);
/// A listing as held: its kept items in order, its answers and `as_of` unchanged.
QuestionsFold fold_of(QuestionsResponse response);

/// The items of `fold` whose state is exactly `open` and that are not settled, in order.
std::vector<const QuestionItem*> open_questions(const QuestionsFold* fold);
/// The settled items of `fold`, whatever their state, in order.
std::vector<const QuestionItem*> settled_questions(const QuestionsFold* fold);

}  // namespace jiv::needs_overlay
