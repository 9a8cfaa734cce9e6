#pragma once
// The few facts session truth keeps of a transcript's tail: each Claude Code or
// Codex line that counts as a turn becomes a record, and records are pushed in
// file order into a small summary (who spoke last, what the last text asks,
// when the last timed record was written, the model and the title). A
// compaction boundary starts a fresh summary that keeps only the model and
// title knowledge. Everything here is a pure function of its inputs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jiv::session_truth {

using Json = nlohmann::ordered_json;

/// One transcript line that counts as a turn.
struct TruthRecord {
  std::string role;                      ///< "assistant", "user", or the role the line names
  std::string text;                      ///< never empty
  std::optional<std::string> timestamp;  ///< the line's top-level `timestamp`, as written
  bool operator==(const TruthRecord&) const = default;
};

/// What the last text asks of its reader, strongest first.
struct Signal {
  enum Value { Watching, Promise, ApiError, YourMove, Plain };
  /// The first rule that holds: a watching tag, a promise tag, an API error at the
  /// start, a final "?", a help tag, an option prompt at the end; else Plain.
  static Value of(std::string_view text);
};

/// What one pushed record leaves in the summary.
struct TurnFacts {
  std::string role;                    ///< "peer" in place of "user" for mail
  std::optional<std::string> failure;  ///< "provider_4xx_quota" when the head names a limit
  bool api_error = false;
  Signal::Value signal = Signal::Plain;
  bool operator==(const TurnFacts&) const = default;
};

/// The texts of the turns a run of pushes leaves in a summary, held so that
/// only their facts are made, once, when the run is settled.
struct HeldTurns {
  std::string last_role, last_text;  ///< the last turn
  std::string own_role, own_text;    ///< the last turn not from a peer
  bool has_last = false;
  bool has_own = false;
};

/// The fold of a transcript's tail, from its start or its last compaction boundary.
struct TailSummary {
  std::optional<double> last_at;      ///< epoch seconds of the newest record whose stamp parsed
  std::optional<double> boundary_at;  ///< epoch seconds of the boundary this summary starts after
  std::optional<TurnFacts> last_turn;
  std::optional<std::string> last_text;  ///< whitespace collapsed, at most 200 characters
  std::optional<TurnFacts> last_non_peer_turn;
  std::optional<std::string> model;
  std::optional<std::string> title;
  uint64_t records = 0;
  uint64_t records_since_non_peer = 0;
  uint64_t records_since_stamp = 0;
  uint64_t model_hits = 0;
  bool model_scan_cut = false;  ///< the backward model search gave up at its byte budget

  bool operator==(const TailSummary&) const = default;

  /// Pushes one record; a "user" text framed as mail is pushed as "peer".
  void push(std::string role, std::string_view text, std::optional<std::string_view> stamp);
  /// As `push`, the turn's facts held in `held`; pushes so held and then
  /// `settle` leave the summary the plain pushes leave.
  void push_held(std::string role, std::string_view text, std::optional<std::string_view> stamp, HeldTurns& held);
  void settle(HeldTurns& held);
  /// Appends `run`, the held fold from an empty summary of lines that follow
  /// this summary's with no boundary among them, its held turns in `run_held`:
  /// the summary and `held` become what pushing those lines here would leave.
  void join_run(TailSummary&& run, HeldTurns&& run_held, HeldTurns& held);
  /// Records a model observation: the newest wins, and the search cut is cleared.
  void observe_model(std::string model);
  /// A fresh summary after the compaction boundary `line`, keeping only what is
  /// known of the model and title; `boundary_at` from the line's time stamp.
  static TailSummary after_boundary(const TailSummary& summary, std::string_view line);
};

/// The text of a content value: a trimmed string, or the non-empty pieces of a
/// block list (texts, "[tool_use: name]") joined by one space; else empty.
std::string extract_text(const Json* content);

std::optional<TruthRecord> parse_claude_record(const Json& line);
std::optional<TruthRecord> parse_codex_record(const Json& line);

/// RFC 3339 with an offset, in whole epoch seconds (fractions dropped).
std::optional<double> parse_stamp(std::string_view text);

/// The model a line names: the Claude Code rule for "claude", the Codex rule otherwise.
std::optional<std::string> model_of(std::string_view harness, const Json& line);
/// The agent name a Claude Code "agent-name" line gives, untrimmed.
std::optional<std::string> title_of(const Json& line);

/// What every line each boundary test accepts holds as written.
inline constexpr std::string_view kClaudeBoundaryNeedle = "\"compact_boundary\"";
inline constexpr std::string_view kCodexBoundaryNeedle = "\"type\":\"compacted\"";

bool claude_boundary(std::string_view line);
/// Looks only at the line's first 200 bytes; the line is not parsed.
bool codex_boundary(std::string_view line);

/// Folds one raw line into the summary; a line that is not JSON changes nothing.
void fold_claude(TailSummary& summary, std::string_view line);
void fold_codex(TailSummary& summary, std::string_view line);
/// The same with the turns' facts held; `TailSummary::settle` ends the run.
void fold_claude_held(TailSummary& summary, std::string_view line, HeldTurns& held);
void fold_codex_held(TailSummary& summary, std::string_view line, HeldTurns& held);

using RecordParser = std::optional<TruthRecord> (*)(const Json&);

/// The texts of the records in `text`, in file order, after its first `skip` lines.
std::vector<std::string> tail_records(std::string_view text, std::size_t skip, RecordParser parser);

/// Pieces trimmed, the empty ones dropped, the rest joined by one space.
std::string join_opencode_parts(const std::vector<std::string>& pieces);

}  // namespace jiv::session_truth
