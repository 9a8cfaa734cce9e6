#pragma once
// The stop identity: who is stopping, under which ids a manifest may name the
// session and which harness runs it; with the manifest field reader and the
// stop hook's block answer in the running harness's form.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::stop {

/// The stop identity, built once per stop run.
struct Fire {
  std::string session_id;                             ///< the payload's session id
  std::string transcript_path;                        ///< the transcript path
  std::string session_key;                            ///< transcript base name, else the session id
  std::vector<std::string> raw_identity_candidates;   ///< ids a manifest may name this session by
  std::string primary_id;                             ///< the first candidate, or empty
  std::string turn_id;                                ///< the payload's turn id
  std::optional<std::string> harness;                 ///< the detected harness
  std::optional<std::string> last_assistant_message;  ///< the turn's final message
  std::optional<std::string> goal;                    ///< the goal payload as compact JSON text
};

/// Builds the identity from the stop payload's fields and the environment.
Fire build_fire(std::string session_id, std::string transcript_path, std::string turn_id,
                std::optional<std::string> last_assistant_message, std::optional<std::string> goal);

/// The value of the first `key: value` line whose key is one of `keys`; empty
/// and "null" values are passed over.
std::optional<std::string> first_raw_field(std::string_view text, std::initializer_list<std::string_view> keys);

/// The session name a transcript path encodes (Grok's chat_history.jsonl: its directory).
std::optional<std::string> transcript_basename(std::string_view path);

/// The harness the stop runs under, or none.
std::optional<std::string> detect_harness(std::string_view transcript_path, std::string_view turn_id);

/// True under Claude Code with no other harness present.
bool claude_block_form();

/// Prints a block in the running harness's form; returns 0 (Claude Code) or 2.
int emit_block_for_harness(std::string_view reason);

/// The session key as a file-name part: what a payload says never reaches the
/// file system as a path.
std::string file_key(std::string_view session_key);

}  // namespace jiv::stop
