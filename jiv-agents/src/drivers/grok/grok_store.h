#pragma once
// Grok's own session store: one directory per session holding its
// `chat_history.jsonl`, inside one of the entries of the sessions root.

#include <filesystem>
#include <string>
#include <string_view>

namespace jiv::grok_store {

/// The Grok home: `GROK_HOME`, else `.grok` in the home directory.
std::filesystem::path grok_home();

/// `sessions` under the Grok home (`GROK_HOME`, else `.grok` in the home directory).
std::filesystem::path grok_sessions_root();

/// What a lookup found.
struct Lookup {
  enum class Kind { found, none, duplicate, unreadable };
  Kind kind = Kind::none;
  std::filesystem::path path;  ///< the transcript, when found
  std::string error;           ///< why the root could not be listed
};

/// The single `chat_history.jsonl` of the session's directory inside one of the
/// root's entries (sorted order); a session id that is not one plain path
/// component names no session.
Lookup lookup_session(const std::filesystem::path& root, std::string_view session_id);

}  // namespace jiv::grok_store
