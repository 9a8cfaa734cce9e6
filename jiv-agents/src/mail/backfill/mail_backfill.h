#pragma once
// `jiv-agents mail-backfill run`: the messages Claude sessions sent each other
// through the harness's `SendMessage` tool never reached the bus. The sender's
// transcript holds the call and the receiver's the delivered block; each send is
// paired with the one block that carries its text, and, with `--apply`, written
// to the bus under an id derived from the sending row, so a rerun adds nothing.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jiv::mail_backfill {

/// One `SendMessage` call of an assistant row.
struct SendRow {
  std::string row_uuid, row_ts, sender_session, body, sender_transcript;
  std::optional<std::string> summary;
};

/// One block a user row received.
struct BlockRow {
  std::string body, receiving_session, receiver_transcript;
  std::optional<std::string> from_name;
};

/// A block's attributes (a repeated name keeps its last value) and its body as matched.
struct Block {
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string body;
};

/// The `<cross-session-message ...>` blocks of a text, in order.
std::vector<Block> parse_blocks(std::string_view content);

/// The blocks of one user row, with the row's session and the transcript.
std::vector<BlockRow> receiver_blocks_in(const std::string& content, const std::string& session,
                                         const std::string& transcript);

/// The text's words joined by single blanks, cut to `limit` characters.
std::string norm_head(std::string_view text, std::size_t limit);

/// Seconds since the epoch of an RFC 3339 time, a time without an offset (UTC)
/// or a bare date (UTC midnight); none for anything else.
std::optional<double> ts_epoch(std::string_view text);

/// Appends the ".jsonl" files up to three directory levels below `dir`.
void collect_jsonl(const std::filesystem::path& dir, int depth, std::vector<std::filesystem::path>& out);

/// "jvmail-bf-" and the first 12 hex digits of SHA-256("{sender session}|{row uuid}").
std::string backfilled_id(std::string_view sender_session, std::string_view row_uuid);

/// `run` and its arguments; the exit status.
int run_mail_backfill(std::span<const std::string> args, std::ostream& out, std::ostream& err);
/// The verb over the process's own streams.
int run_verb(std::span<const std::string> args);

/// The arguments after `run`.
int run_backfill(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace jiv::mail_backfill
