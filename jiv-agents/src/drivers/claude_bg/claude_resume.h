#pragma once
// How the resume verb brings a Claude agent back, and whether the attach verb
// should point at a background session that has already exited: both read the
// session's messaging socket first and the session truth only when it is silent.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::claude_ask {
struct ClaudeHome;
}

namespace jiv::claude_resume {

/// The truth word of a session id for the resume road, or nothing without an answer.
using TruthState = std::function<std::optional<std::string>(const std::string& session_id)>;

/// The command line that resumes (or attaches to) the agent.
struct ResumePlan {
  std::vector<std::string> argv;
  std::optional<std::string> session_id;  ///< absent for an attach
};

/// The plan, or 13 after its refusal on stderr; prints its reasoning on stderr.
std::variant<ResumePlan, int> claude_resume_argv(const claude_ask::ClaudeHome& home, const json_text::Json& row,
                                                 const std::string& name, const TruthState& truth);

/// The text that points at an exited background session, or nothing. Prints nothing.
std::optional<std::string> claude_attach_pointer(const claude_ask::ClaudeHome& home, const json_text::Json& row,
                                                 const std::string& name, const TruthState& truth);

}  // namespace jiv::claude_resume
