#pragma once
// The session origin record: a small JSON file "{session_id}.jiv.json" written once
// beside a harness transcript, saying on which machine and host, under which harness
// and when the session was first recorded. Records of other machines in the same
// directory are left alone; stale records of this machine whose transcripts are
// gone are swept while writing.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "base/result/result.h"

namespace jiv::session_origin {

/// One session's origin; the fields are also the keys on disk, in this order.
struct SessionOrigin {
  std::string machine;          ///< 64 hex digits of SHA-256 of the platform machine id; empty when unknown
  std::string host;             ///< the host name; empty when unknown
  std::string harness;          ///< as the caller gives it
  std::string session_id;       ///< as the caller gives it
  std::string transcript_path;  ///< the transcript's path, invalid UTF-8 replaced
  std::string recorded_at;      ///< RFC 3339 UTC with "+00:00" and the shortest exact fraction

  /// A record built from this machine's identity and host name at time `now`.
  static SessionOrigin build(std::string_view machine, std::string_view host, std::string_view harness,
                             std::string_view session_id, const std::filesystem::path& transcript,
                             std::chrono::system_clock::time_point now);
  /// The record as a YAML front-matter block: "origin:" and one indented line
  /// per field, each value a JSON string literal; seven lines, no final newline.
  std::string frontmatter() const;
  bool operator==(const SessionOrigin&) const = default;
};

/// The machine identity of a platform machine id: SHA-256 as 64 lower-case hex
/// digits, or the empty text for an empty id (never the digest of nothing).
std::string machine_identity(std::string_view platform_machine_id);

/// True for 1 to 64 characters, each an ASCII hex digit of either case or "-".
bool usable_session_id(std::string_view id);

/// The record as it stands on disk: two-space indented JSON, no final newline.
std::string record_text(const SessionOrigin& origin);

/// Why a record text does not read.
struct ReadError {
  std::string text;

  std::string message() const { return text; }
};

/// Reads a record: an object with the six string keys in any order (unknown keys
/// ignored), or an array of the six strings in field order.
Result<SessionOrigin, ReadError> read_record_text(std::string_view text);

/// The record as a transcript bundle carries it: compact JSON, keys in field order.
std::string record_compact_text(const SessionOrigin& origin);

/// "{session_id}.jiv.json" in the transcript's directory (a bare file name's is the
/// current one); none for an id that is no usable session id, or the root or empty path.
std::optional<std::filesystem::path> record_path(const std::filesystem::path& transcript,
                                                 std::string_view session_id);

/// The record of `session_id` beside `transcript` (in its directory); nothing for
/// an id that is no usable session id, a path without a parent, or a file that
/// is missing, unreadable or not a whole record.
std::optional<SessionOrigin> read_beside(const std::filesystem::path& transcript, std::string_view session_id);

/// An I/O failure while writing a record.
struct WriteError {
  std::string text;

  std::string message() const { return text; }
};

/// Creates the record file beside the transcript unless one exists; true when this
/// call created it. `this_machine` is the caller's machine identity (the sweep runs
/// only when it is not empty); `now` judges which records are stale.
/// The transcript's directory must already exist: the path comes from a session
/// report, so no directory is ever created for it. `folder_names`, when given, are
/// the names of the files in that directory as the caller has just read them; the
/// sweep judges by them instead of reading the directory again.
Result<bool, WriteError> write_if_absent(const SessionOrigin& origin, std::string_view this_machine,
                                         std::chrono::system_clock::time_point now,
                                         const std::vector<std::string>* folder_names = nullptr);

/// Writes the record beside a transcript just placed on this machine, named by
/// the record's own session id; the directory is created when missing and the
/// file exclusively, so an existing record is kept (false). False without a
/// record path; directory, create and write failures are errors.
Result<bool, WriteError> write_record_beside(const std::filesystem::path& transcript, const SessionOrigin& origin);

/// The card's one line: who ("host (this machine)", "(another machine, id ...)",
/// ...) by `this_machine`, then harness, session id and the recorded transcript path.
std::string origin_text(const SessionOrigin& origin, std::string_view this_machine);

}  // namespace jiv::session_origin
