#pragma once
// `backlog note --graph G NODE TEXT`: a note appended to a node's thread (one of
// the four note kinds) or, with `--clear`, the node's current state cleared
// under its revision guard. Every refusal comes before the first write. The
// writer's identity and the claim-holder notice are shared with the comment
// verb.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::note_cli {

/// The writer stamped on a note or comment; `model` is never set here.
struct CommentIdentity {
  std::optional<std::string> session_id, harness, agent_name, model, working_node;
};

/// The calling agent's session (`self_session` when given and not empty),
/// harness, agent name (a spawn-handover claim's name, else `JIV_AGENT_NAME`
/// trimmed when not blank) and the node its session holds a claim on.
CommentIdentity comment_identity(const std::optional<std::string>& self_session);
/// The same rule over the caller's own session and harness as resolved already.
CommentIdentity comment_identity_from(const std::optional<std::string>& self_session,
                                      const std::optional<std::string>& resolved_session,
                                      const std::optional<std::string>& resolved_harness);

/// Sends `pointer` into the session of the live holder of the node's claim
/// through this program's `mail-inject`, without waiting for it: "pointer sent
/// to {holder}", or nothing when no live or suspect holder exists or the notice
/// could not be started.
std::optional<std::string> notice_holder(std::string_view node_id, std::string_view pointer);

/// The verb with its words after `note` (beginning with `--graph`); the exit code.
int run_note(const std::vector<std::string>& args);

/// `backlog comment` with the words after `comment`: a post or reply on a
/// node's thread, the thread itself (`--list`), or every open ask (`--open`).
int run_comment(const std::vector<std::string>& args);

/// "{n}s", "{n}m", "{n}h" or "{n}d" since an RFC 3339 `ts` (never negative);
/// text that is no timestamp comes back unchanged.
std::string comment_age(std::string_view ts);
/// The text before its first line feed, without a carriage return ending it.
std::string first_line(std::string_view text);

/// Prints the result: its compact JSON with `json`, else its "line".
void emit_human(bool json, const json_text::Json& result);

}  // namespace jiv::backlog::note_cli
