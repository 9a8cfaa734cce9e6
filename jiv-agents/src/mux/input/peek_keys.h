#pragma once
// The keys of the overlays that deal with agents waiting for the operator: the
// peek (jump to the agent, step to the next one, answer its on-screen prompt by
// number, mail it, respawn it) with its reply field. The answers overlay's keys
// are in answers_keys.h.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mux/input/folds.h"
#include "mux/input/modal_keys.h"

namespace jiv::proto {
struct AgentRow;
struct AnswerOption;
struct AnswerablePrompt;
}  // namespace jiv::proto

namespace jiv::client {
class View;
struct DispatchIo;
}  // namespace jiv::client

namespace jiv::client::overlay_keys {

/// The peek's pending bytes and those of its reply field.
struct PeekInput {
  input_folds::Pending keys, mail;
};

/// Opens the peek on `row` for `name` and asks the server for its body.
std::optional<std::string> fetch_peek(View& v, DispatchIo& io, size_t row, std::string name,
                                      std::chrono::steady_clock::time_point now);
/// The option of the agent's on-screen prompt that digit `d` chooses, if any.
const proto::AnswerOption* option_for_digit(const proto::AgentRow& row, char d);
/// The option of `prompt` that digit `d` chooses: the first whose number text starts with it.
const proto::AnswerOption* option_for_digit(const proto::AnswerablePrompt& prompt, char d);
/// Sends the chosen option's keystroke to the agent's pane, tied to the prompt it answers.
std::optional<std::string> answer_prompt(DispatchIo& io, const proto::AgentRow& row, const proto::AnswerOption& o);
/// The same for the prompt `q` shown in pane `pane`.
std::optional<std::string> answer_prompt(DispatchIo& io, uint64_t pane, const proto::AnswerablePrompt& q,
                                         const proto::AnswerOption& o);

/// The peek's keys (the reply field's while it is open).
Routed peek_keys(View& v, DispatchIo& io, PeekInput& in, std::string_view bytes,
                 std::chrono::steady_clock::time_point now);
/// The reply field's keys: the mail composer's, with the same draft file.
Routed peek_input_keys(View& v, DispatchIo& io, PeekInput& in, std::string_view bytes);

}  // namespace jiv::client::overlay_keys
