#pragma once
// The user turns of a Claude Code or Codex transcript and where each one came
// from: the operator, a relay (mail, another session, a task notification), a
// keepalive, or the harness itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace jiv::json_text {
class SharedLine;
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
};

/// The provenance of one transcript row, told without a mail-bus index:
/// user text with no marker is Unknown, never Operator.
Provenance classify_turn(const Row& row);

/// One user-side row already classified: its time, text and provenance.
struct ClassifiedTurn {
  std::optional<double> ts;
  std::string text;
  Provenance provenance;
};

/// The turns `claude_shaped_turns` (or, with `codex`, `codex_shaped_turns`)
/// gives, each with `classify_turn` of its row, read without building each
/// row's document where its text has the plain shape.
std::vector<ClassifiedTurn> classified_turns(std::string_view transcript, bool codex);

/// The turn one line gives as `classified_turns` reads it, if any: the step of
/// that reader that a pass over the transcript for several readers calls.
std::optional<ClassifiedTurn> classified_turn_of(json_text::SharedLine& line, bool codex);

}  // namespace jiv::provenance
