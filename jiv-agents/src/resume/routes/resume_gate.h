#pragma once
// The checks between a registry row and its resumption: a recorded working
// directory, the fleet's loop pause, and the node holders, with the node
// reservation that keeps a second writer off a branch while the resume runs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::resume_gate {

using json_text::Json;

/// The node reservations one gate call took itself, under their holder: not
/// those it only renewed, which belong to a resume of the session still running.
struct Reservation {
  std::string holder;
  std::vector<std::string> keys;
};

/// A gate's answer: the code counts only when refused.
struct Verdict {
  bool refused = false;
  int code = 0;
  Reservation reserved;  ///< what a passed gate took
};

/// The holder of every node reservation the gate takes for a session.
std::string reserve_holder(std::string_view session_id);

/// The node holder check, then a reservation on each of the session's nodes.
/// Refuses (17) when another live writer holds one of them, when the holders
/// cannot be read, or when a reservation cannot be taken; a refusal gives back
/// the reservations this call took.
Verdict gate_and_reserve(const paths::AgentsHome& home, const std::string& name, const std::string& session_id);

/// Refuses (19) a session whose loops a fleet incident pauses, or whose pause
/// cannot be verified.
Verdict pause_refusal_for_entry(const paths::AgentsHome& home, const std::string& name, const std::string& session_id,
                                const Json& row, const std::string& cwd);

/// Prints the refusal of a working directory that is gone; gives 13.
int gone_cwd_refusal(const std::string& cwd, const std::string& name);

/// Prints the refusal of a row without a working directory; gives 13.
int missing_cwd_refusal(const std::string& name, const std::string& session_id);

/// Gives back this process's session claim on the id (none for an empty id) and
/// the node reservations a gate took; every failure is ignored.
void release_revival_claims(const std::string& session_id, const Reservation& reserved);

/// True when the holder, past its first colon, is the session id (ASCII case ignored).
bool holder_is_self(std::string_view holder, std::string_view session_id);

/// Who holds a claim key live, for the holder check: the claim's holder, else
/// for a node key a reachable registry session working on that node.
std::optional<std::string> refused_line(const paths::AgentsHome& home, const std::vector<Json>& graph_rows,
                                        const std::string& session_id, const std::string& key);

}  // namespace jiv::resume_gate
