#pragma once
// The outside pi coding agent as the spawn path sees it: where pi keeps its
// agent directory and session transcripts, how a session id finds its file, and
// which pi flags carry a spawn's model, thinking and tool choices. Nothing here
// starts pi or writes a file; every problem comes back as text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result/result.h"

namespace jiv::pi {

/// Where pi keeps session files.
struct PiSessionStore {
  std::filesystem::path dir;  ///< the directory of session files
  const char* source = "";    ///< "env", "settings" or "default"
  bool flat = false;          ///< named explicitly: files lie directly in `dir`, told apart by their header's cwd
};

/// The outcomes of resolving a session id to its transcript files.
struct NotFound {};
struct One {
  std::filesystem::path path;
};
struct Duplicate {
  std::vector<std::filesystem::path> paths;  ///< ascending path order
};
struct Unreadable {
  std::filesystem::path dir;  ///< the directory searched
  std::string reason;
};
using SessionLookup = std::variant<NotFound, One, Duplicate, Unreadable>;

/// The pi flags of one spawn.
struct PiRoute {
  std::vector<std::string> tokens;
  std::string note;
  const char* route_source = "";  ///< "explicit", "pi-settings" or "jiv-default"
};

/// The name of pi's per-directory session folder for `cwd` ("/work/app" gives "--work-app--").
std::string encode_cwd(const std::filesystem::path& cwd);

/// PI_CODING_AGENT_DIR (trimmed, "~/" expanded with HOME), else HOME/.pi/agent.
std::filesystem::path pi_agent_dir();

/// The variable's value when set, UTF-8 and not empty (untrimmed), else `fallback`.
std::string env_or(const char* name, std::string_view fallback);

/// The `sessionDir` string of a pi settings file; none when the file is missing or names none.
Result<std::optional<std::string>, std::string> read_session_dir_setting(const std::filesystem::path& path);

/// The session store that pi uses for `cwd`, or why it cannot be told.
Result<PiSessionStore, std::string> pi_store(const std::filesystem::path& cwd);

/// The session files of `session_id` for `cwd` in `store`.
SessionLookup lookup_sessions_in(const PiSessionStore& store, const std::filesystem::path& cwd,
                                 std::string_view session_id);

/// The session files of `session_id` in the folder of `cwd` under `root`.
SessionLookup lookup_sessions_under(const std::filesystem::path& root, const std::filesystem::path& cwd,
                                    std::string_view session_id);

/// The session files of `session_id` in a flat store whose header names `cwd`.
SessionLookup flat_lookup(const PiSessionStore& store, const std::filesystem::path& cwd, std::string_view session_id);

/// The session files of `session_id` for `cwd` in the store pi uses there; a store that
/// cannot be told is Unreadable with the agent directory's "sessions".
SessionLookup lookup_sessions(const std::filesystem::path& cwd, std::string_view session_id);

/// The refusal of a resume or attach whose id names several sessions for `cwd`; none otherwise.
std::optional<std::string> duplicate_resume_refusal(const std::filesystem::path& cwd, std::string_view session_id,
                                                    const SessionLookup& lookup);

/// The claim key that serialises creating the session of the pair (cwd, session id).
std::string create_claim_key(const std::filesystem::path& cwd, std::string_view session_id);

/// The command words that join pi to the live session `session_id` (program first).
std::vector<std::string> pi_attach_argv(std::string_view session_id);

/// The route for the spawn's model, thinking, tools and excluded tools, with pi's own
/// settings read from the agent directory.
PiRoute pi_route(std::string_view model, std::string_view thinking, std::string_view tools,
                 std::string_view exclude_tools);

/// As pi_route, with the settings of the given agent directory.
PiRoute pi_route_in(std::string_view model, std::string_view thinking, std::string_view tools,
                    std::string_view exclude_tools, const std::filesystem::path& agent_dir);

}  // namespace jiv::pi
