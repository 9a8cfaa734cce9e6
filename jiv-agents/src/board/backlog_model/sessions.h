#pragma once
// Four small decisions of the read model: what can be done with a session given
// its registry row, which mux command opens a harness session, which board
// features a backend other than the graph cannot serve, and the session ids a
// node row mentions.
//
// A session can be attached when its agent row has a pane or an attach id (the
// node view's own record once said a pane or a squad; the attach id is what
// `AttachAgent` carries, so that is the rule every viewer follows).

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "board/backlog_model/inputs.h"
#include "board/backlog_model/records.h"
#include "mux/records/records.h"
#include "mux/wire/messages.h"

namespace jiv::backlog_model {

struct Attach {
  bool operator==(const Attach&) const = default;
};
struct Resume {
  bool operator==(const Resume&) const = default;
};
struct Refused {
  std::string text;
  bool operator==(const Refused&) const = default;
};
using SessionAction = std::variant<Attach, Resume, Refused>;

/// Attach, resume, or why not ("no registry row", "working", "done", "not resumable").
SessionAction session_action(const proto::AgentRow* row);

struct OpenCommands {
  std::vector<proto::Command> commands;  ///< exactly one
};
struct OpenCommandLine {
  std::string line;
};
using OpenResult = std::variant<OpenCommands, OpenCommandLine, Refused>;

/// What opens the harness session `session_id`: a mux command, the adopt command
/// line when no agent row carries it, or the refusal of the row that does.
OpenResult open_session(const std::vector<proto::AgentRow>& agents, const std::string& session_id);

/// The board features the inputs' backend cannot serve; none on "graph".
std::vector<Unavailable> unavailable(const Inputs& inputs);

/// The distinct non-empty session ids of a row: its sessions' ids, then
/// `source_session_id`, then `spawned_by_session`.
std::vector<std::string> row_session_ids(const Json& row);
/// The same from the three members already found (each absent when null).
std::vector<std::string> row_session_ids(const Json* sessions, const Json* source_session_id,
                                         const Json* spawned_by_session);

/// The first agent row whose harness session id is exactly `session_id`.
const proto::AgentRow* agent_for_session(const std::vector<proto::AgentRow>& agents, const std::string& session_id);

}  // namespace jiv::backlog_model
