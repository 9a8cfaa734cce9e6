#pragma once
// The keys of the needs overlay ("needs me"): move along its rows, jump to the
// pane of an agent that waits, answer an agent's on-screen prompt by number,
// open a question's page, and stage a change to the operator's own items (add,
// done, drop). Keys never run a child: a staged change waits in the view for
// the client's own-items task, one at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mux/input/folds.h"
#include "mux/input/modal_keys.h"
#include "mux/wire/records.h"

namespace jiv::client {
class View;
struct DispatchIo;
}  // namespace jiv::client

namespace jiv::client::questions {
struct Desk;
}  // namespace jiv::client::questions

namespace jiv::client::overlay_keys {

/// One row of the overlay as its keys see it.
struct OwnItemRow {
  uint64_t item = 0;
  bool operator==(const OwnItemRow&) const = default;
};
/// An agent that waits: where its pane is, how to attach it, and the prompt it shows.
struct AgentPromptRow {
  std::optional<uint64_t> workspace, tab, pane;
  std::optional<std::string> attach;
  std::optional<proto::AnswerablePrompt> prompt;
  bool operator==(const AgentPromptRow&) const = default;
};
struct QuestionRow {
  std::string id;
  bool operator==(const QuestionRow&) const = default;
};
/// A need with no agent to go to.
struct OtherRow {
  bool operator==(const OtherRow&) const = default;
};
using AnswerRow = std::variant<OwnItemRow, AgentPromptRow, QuestionRow, OtherRow>;

/// The notice of Enter on a row that has no pane to go to.
inline constexpr std::string_view kNoPaneHere = "no pane here - focus it manually";

/// The overlay's rows in the order it shows them: the desk's projection, each
/// agent need tied to the sideline's agent of that name when there is one.
std::vector<AnswerRow> answer_rows(const View& v, const questions::Desk& d);

/// The overlay's keys over `rows` (taken once for the read).
Routed answer_keys(View& v, DispatchIo& io, input_folds::Pending& pending, questions::Desk& d,
                   const std::vector<AnswerRow>& rows, std::string_view bytes);
/// The same over the desk's rows now; with no desk the overlay has no rows.
Routed answer_keys(View& v, DispatchIo& io, input_folds::Pending& pending, questions::Desk* d,
                   std::string_view bytes);

}  // namespace jiv::client::overlay_keys
