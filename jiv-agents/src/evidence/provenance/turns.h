#pragma once
// The user turns of a Claude Code or Codex transcript and where each one came
// from: the operator, a relay (mail, another session, a task notification), a
// keepalive, or the harness itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "evidence/provenance/bus_index.h"

namespace jiv::json_text {
class SharedLine;
}
namespace jiv::regex {
class Regex;
}

namespace jiv::provenance {

using Row = nlohmann::ordered_json;

/// One user-side row of a transcript.
struct Turn {
  std::optional<double> ts;  ///< epoch seconds
  std::string text;
  Row row;
};

/// Whether a row is a user turn: a Claude "user" row that is not meta, or a
/// Codex user message.
bool is_user_turn(const Row& row);
/// A Claude "user" row the harness injected (a truthy `isMeta`).
bool is_meta_row(const Row& row);
/// The row's text: its content string, or its text parts joined by spaces.
std::string turn_text(const Row& row);
/// The row's `timestamp` (else `ts`) in epoch seconds, to the microsecond.
std::optional<double> turn_ts_epoch(const Row& row);

/// The working directory a transcript records: the first string `cwd` of its
/// rows (a row's own `cwd`, else its `payload.cwd`), read row by row up to the
/// first that names one; none when no row does, when a row is not text (the
/// search ends there) or when the file cannot be read.
std::optional<std::string> first_cwd_row(const std::filesystem::path& transcript);

/// The session metadata on the first line of a Codex rollout file.
struct RolloutMeta {
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
};

/// The `payload.session_id` (else `payload.id`) and `payload.cwd` strings of a
/// rollout's first line; both none when that line cannot be read or parsed.
RolloutMeta rollout_meta(const std::filesystem::path& rollout);

/// The session id a rollout file's name (without its extension) carries: its
/// trailing 36 bytes when they hold exactly four dashes, else the whole stem.
std::string rollout_session_id(std::string_view stem);

/// Whether a parsed row is one the turn readers below keep: a Claude-shaped
/// transcript's row of `type` "user" or, with `codex`, a Codex user message.
bool keeps_turn(const Row& row, bool codex);

/// The user turns and meta rows of a Claude-shaped transcript, in line order.
std::vector<Turn> claude_shaped_turns(std::string_view transcript);
/// The user turns of a Codex rollout, in line order.
std::vector<Turn> codex_shaped_turns(std::string_view transcript);

/// Where a turn came from.
enum class Origin { Operator, Relay, Harness, Keepalive, Unknown };
enum class RelayKind { JivMail, TeammateMessage, CrossSession, TaskNotification, BusRow, NativePeer };
enum class HarnessKind {
  CommandInvocation,
  Synthetic,
  CompactionPreamble,
  BashEcho,
  InterruptMarker,
  StopHook,
  LoopWakeup,
  SkillBody
};

struct Provenance {
  Origin origin = Origin::Unknown;
  RelayKind relay = RelayKind::JivMail;          ///< for Relay only
  HarnessKind harness = HarnessKind::Synthetic;  ///< for Harness only
  bool operator==(const Provenance&) const = default;

  /// "operator", "keepalive", "unknown", "relay_{kind}" or "harness_{kind}".
  std::string_view label() const;
  /// Every label, each once, in the order reports list them.
  static const std::vector<std::string_view>& all_labels();
};

/// What the mail bus adds to a text's classification: the index (none skips
/// the bus step) and the session the text was found in.
struct TextContext {
  const BusIndex* bus = nullptr;
  std::string_view session;
};

/// The answer of `classify_text`.
struct TextVerdict {
  enum class Kind { Typed, Marker, BusMatch };
  Kind kind = Kind::Typed;
  std::string text;         ///< Typed: the cleaned text
  std::string_view marker;  ///< Marker: its word (jiv_mail, no_user_text, command_invocation, ...)

  /// The marker word, "bus_row" for a bus match; none for typed text.
  std::optional<std::string_view> word() const;
};

/// Whether a user turn's text carries a marker of mail, the harness or a relay,
/// is the body of a bus message addressed to the context's session, or is typed
/// (its cleaned text: trimmed, every reminder block removed, trimmed again).
TextVerdict classify_text(std::string_view text, const TextContext& context);

/// A text trimmed, every reminder block removed, trimmed again: what a typed
/// turn's text is judged by.
std::string cleaned_text(std::string_view text);

/// A value's truth as the harness's own rows mean it: true, a non-zero number,
/// a non-empty text, array or object.
bool truthy(const Row* value);

/// "(?s)<system-reminder>.*?</system-reminder>", compiled once for the process.
const regex::Regex& system_reminder_re();

/// The provenance of one transcript row: user text with no marker is Unknown,
/// never Operator; with a bus index, the body of a message addressed to
/// `session` is a relayed bus row.
Provenance classify_turn(const Row& row, const BusIndex* index = nullptr, std::string_view session = {});

/// One user-side row already classified: its time, text and provenance.
struct ClassifiedTurn {
  std::optional<double> ts;
  std::string text;
  Provenance provenance;
};

/// The turns `claude_shaped_turns` (or, with `codex`, `codex_shaped_turns`)
/// gives, each with `classify_turn` of its row, read without building each
/// row's document where its text has the plain shape.
std::vector<ClassifiedTurn> classified_turns(std::string_view transcript, bool codex, const BusIndex* index = nullptr,
                                             std::string_view session = {});

/// The turn one line gives as `classified_turns` reads it, if any: the step of
/// that reader that a pass over the transcript for several readers calls.
std::optional<ClassifiedTurn> classified_turn_of(json_text::SharedLine& line, bool codex,
                                                const BusIndex* index = nullptr, std::string_view session = {});

}  // namespace jiv::provenance
