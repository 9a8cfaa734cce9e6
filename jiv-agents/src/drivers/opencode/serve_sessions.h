#pragma once
// An OpenCode agent on the "thread" substrate is one session on its home's serve
// daemon. Every text reaches a session through a short-lived "opencode run
// --attach" writer; HTTP only creates sessions, grants directories, reads the
// message list and takes back a session a failed spawn made.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "drivers/opencode/opencode_ask.h"
#include "drivers/opencode/opencode_serve.h"

namespace jiv::opencode_serve {

using Json = nlohmann::ordered_json;
using opencode_ask::AskOutcome;

/// What a spawn is given.
struct SpawnInputs {
  fs::path home;
  std::string name;
  std::string prompt;
  std::string from_name;
  std::string cwd;  ///< raw path bytes
  std::optional<std::string> model, effort, node;
};

/// Spawns an agent as a new session, with the extra writable directories of JIV_WORKER_ADD_DIRS.
AskOutcome dispatch_opencode_serve(const SpawnInputs& in);

/// The same with the extra writable directories given.
AskOutcome dispatch_opencode_serve_inner(const SpawnInputs& in, const std::vector<std::string>& extra_dirs);

/// Asks a registered serve agent (by name or full session id) and waits for its reply to this ask.
/// Asks to one agent are serialised on its lock.
AskOutcome ask_registered_session(const fs::path& home, const std::string& name, const std::string& message,
                                  const std::string& from_name, const std::optional<std::string>& model,
                                  std::chrono::seconds timeout);

/// Sends a text into the session of the agents home's OpenCode row that owns `session_id`; the new message id.
Result<std::string, std::string> steer_registered_session(const std::string& session_id, const std::string& text,
                                                          std::chrono::seconds timeout);

/// Sends a text into a session and waits until it shows a new message; that message's id.
Result<std::string, std::string> steer_existing_session(const fs::path& home, const std::string& session_id,
                                                        const std::string& text,
                                                        const std::optional<std::string>& model, const fs::path& cwd,
                                                        std::chrono::seconds timeout);

/// Starts one writer attached to the server and the session, without waiting for it.
Result<pid_t, std::string> spawn_attach_writer(const ServeHandle& serve, const std::string& session_id,
                                               const std::string& text, const std::optional<std::string>& model,
                                               const fs::path& cwd, const fs::path& log_path,
                                               const std::string& agent_name);

/// The session's message list.
Result<Json, std::string> fetch_messages(const std::string& base_url, const std::string& token,
                                         const std::string& session_id);

/// The text of the first new assistant message of `after` (any new one).
std::optional<std::string> new_assistant_text_after(const Json& before, const Json& after);

/// The id of the first message of `after` not in `before`, of any role.
std::optional<std::string> new_message_id_after(const Json& before, const Json& after);

/// The reply to the text this caller delivered: the new user message carrying
/// `sent`, then the first new assistant message after it that answers it (its
/// "parentID", when the server gives one, names that message).
std::optional<std::string> reply_to_delivered(const Json& before, const Json& after, const std::string& sent);

/// External-directory grants for servers before 2.0.0.
Json permission_rules_for(const std::vector<std::string>& dirs);
/// External-directory grants for servers from 2.0.0 on.
Json permission_rules_for_v2(const std::vector<std::string>& dirs);

/// The working directory as it goes into a query: unreserved bytes kept, others %XX.
std::string percent_encode_path(std::string_view bytes);

}  // namespace jiv::opencode_serve
