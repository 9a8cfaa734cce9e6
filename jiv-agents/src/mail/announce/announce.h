#pragma once
// The mail bus file (its places, the locked append with its size rotation, the
// reader of every generation, the message ids) and announcements: one bus line
// addressed to a whole scope of live sessions.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::announce {

/// The bus and registry places an announcement uses.
struct AnnouncePaths {
  std::filesystem::path bus;       ///< messages.jsonl of the bus
  std::filesystem::path registry;  ///< registry.json in the agents home
  std::filesystem::path chats;     ///< the chat index directory every append records into
  std::filesystem::path root;      ///< the agents home's parent (the home itself without one)
  /// The places of the agents home `home`.
  static AnnouncePaths at(const std::filesystem::path& home);
  /// The places of the agents home of the environment; none without one.
  static std::optional<AnnouncePaths> from_env_opt();
};

/// "jvmail-" and 12 lowercase hex digits from the random source.
std::string new_msg_id();

/// Refuses the bare system sender "jiv", then appends as `append_line_open` does.
Result<void, std::string> append_line(const std::filesystem::path& bus, const json_text::Json& line,
                                      const std::filesystem::path& chats);

/// Appends one compact JSON line to the bus under its lock (bounded by
/// JIV_BUS_LOCK_TIMEOUT_SECS, 5 s by default), rotating the file by size first
/// and recording "send" and "announce" lines in the chat index at `chats`.
Result<void, std::string> append_line_open(const std::filesystem::path& bus, const json_text::Json& line,
                                           const std::filesystem::path& chats);

/// The bus lines of every generation present, highest number (oldest) first, then
/// the live file; torn and blank lines are skipped.
std::vector<json_text::Json> read_bus_segments(const std::filesystem::path& bus);

/// The parameters of one announcement.
struct SendArgs {
  std::string scope;              ///< "all", "leads", "project:<name>" or a team name
  std::string subject;            ///< may be empty
  std::string expires = "24h";    ///< a number and "m", "h" or "d"
  std::string from;               ///< the sender's name
  std::string sender_kind;        ///< "operator" or "agent"
  std::optional<std::string> from_session;  ///< the sender's session, when the caller knows it
  bool urgent = false;
  bool json = false;  ///< only the verb's output reads it
};

/// What a successful send wrote.
struct SendReceipt {
  std::string id;
  std::string scope;
  std::vector<std::string> superseded;
  std::size_t audience = 0;
};

/// A refused or failed send: exit code 12 (registry), 2 (refused) or 1 (failed).
struct SendError {
  int code = 1;
  std::string text;
  std::string message() const { return text; }
};

/// Team names to the projects they stand for, as the territory comparison reads them.
using TeamMap = std::map<std::string, std::string>;

/// Resolves the sender and the audience, applies the rate limit and the expiry
/// rules, lists the announcements this one supersedes and appends its line. An
/// "operator" sender is believed only from a caller with no agent identity.
Result<SendReceipt, SendError> send_announcement(const SendArgs& args, std::string_view body,
                                                 const AnnouncePaths& paths, const std::optional<TeamMap>& teams);

/// `send_announcement` with the caller's agent identity given rather than looked
/// up: an "operator" sender from a caller that has one must hold a team row.
Result<SendReceipt, SendError> send_announcement_from(const SendArgs& args, std::string_view body,
                                                      const AnnouncePaths& paths, const std::optional<TeamMap>& teams,
                                                      bool caller_is_agent);

/// True when the calling process runs as an agent: a harness session variable is
/// set, or its own session resolves.
bool caller_has_agent_identity();

/// A system sender's notice to every live session (24 h, urgent); the new message
/// id, or the refusal text (rate limit, no live recipient, a failed append).
Result<std::string, std::string> announce_all(const std::string& from, const std::string& subject,
                                              const std::string& body, const AnnouncePaths& paths);

/// The same for the agents home of the environment ("no agents home" without one).
Result<std::string, std::string> announce_all(const std::string& from, const std::string& subject,
                                              const std::string& body);

/// A row's session: its non-empty `harness_session_id`, else the id it resumes by.
std::optional<std::string> row_session_id(const json_text::Json& row);

/// The first file below `dir` (within `depth` levels, links never followed)
/// whose name holds `session`; depth first in listing order.
std::optional<std::filesystem::path> walk_session_file(const std::filesystem::path& dir, std::string_view session,
                                                       uint8_t depth);

/// A session's transcript: `{session}.jsonl` in a Claude project directory, or
/// with `codex` a file naming it in the Codex sessions tree; none when absent.
std::optional<std::filesystem::path> transcript_path(const std::filesystem::path& home, std::string_view session,
                                                     bool codex);

/// Where the announcement `announcement` (id `id`) arrived among its audience,
/// from the bus lines and each session's transcript; appends a landed row for
/// every landing a transcript proves and the bus did not record yet.
json_text::Json announce_receipt(const std::vector<json_text::Json>& bus, const json_text::Json& announcement,
                                 const std::string& id, const AnnouncePaths& paths,
                                 const std::filesystem::path& home);

/// Whether an announcement to `scope` reaches the team `team` (a row's role scope).
bool team_answers(const std::optional<std::string>& team, std::string_view scope, const std::optional<TeamMap>& teams);

}  // namespace jiv::announce
