#pragma once
// The one-line message the sideline shows under an agent row: the agent's last
// message without its markdown marks, else the pull request's session to attach.

#include <optional>
#include <string>
#include <string_view>

#include "mux/records/records.h"

namespace jiv::client {

/// The text without its leading "#" marks and the blanks after them, and without every "**" and backtick.
std::string strip_md(std::string_view text);

/// The agent row's message line, or none.
std::optional<std::string> row_message_text(const proto::AgentRow& row);

}  // namespace jiv::client
