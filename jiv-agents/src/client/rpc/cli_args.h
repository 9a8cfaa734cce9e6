#pragma once
// Declared argument sets: the few verbs that declare their flags to a small
// parser instead of scanning words by hand (the spawn axes, review-summary,
// scratch), the shared --json switch, and the one-line refusal a parser error
// turns into.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result/result.h"

namespace jiv::cli_args {

/// A refusal of the words a verb was given: one line, printed after "jiv-agents: ".
struct Refusal {
  std::string text;
  std::string message() const { return text; }
};

/// A parser failure as the parser renders it: "error: {complaint}" and usage lines.
struct ParseError {
  std::string rendered;
  std::string message() const { return rendered; }
};

/// One line "{prefix}: {complaint}" from a parser error (never a line break, never "error:").
std::string refusal_line(const ParseError& e, const std::string& prefix);

/// The shared machine-output switch (--json, -J).
struct JsonOnly {
  bool json = false;
};

/// The spawn head's axis flags, read once and removed before the rest of the spawn grammar.
struct SpawnAxes {
  std::optional<std::string> route, provider, harness, model, effort, account, substrate;
  size_t fence = 0;  ///< index of the first "--"/"--argv", or the word count

  /// Reads the axes before the fence; a refusal line on a missing value or a parser error.
  static Result<SpawnAxes, Refusal> scan(std::span<const std::string> words);
  /// The words without the axis words (and their values) before the fence.
  static std::vector<std::string> strip_axes(std::span<const std::string> words, size_t fence);
};

/// The arguments of review-summary.
struct ReviewSummaryArgs {
  std::optional<std::filesystem::path> events;
  std::optional<std::string> branch, head, flags;
  bool evidence = false;
  bool declared_round = false;
  /// Parses the words after the verb (no program name in front).
  static Result<ReviewSummaryArgs, ParseError> try_parse_from(std::span<const std::string> words);
};

/// Options of `scratch sweep`.
struct SweepArgs {
  std::optional<int64_t> since_days;
  std::optional<uint64_t> threshold;
  std::optional<std::filesystem::path> jobs_dir;
  bool dry_run = false;
  JsonOnly json;
};

/// Options of `scratch report`.
struct ReportArgs {
  std::optional<int64_t> since_days;
  JsonOnly json;
};

/// The arguments of scratch: one required subcommand.
struct ScratchArgs {
  enum class Cmd { sweep, report } cmd = Cmd::sweep;
  SweepArgs sweep;
  ReportArgs report;
  /// Parses the words after the verb.
  static Result<ScratchArgs, ParseError> try_parse_from(std::span<const std::string> words);
};

/// The flags of restart (no positional words).
struct RestartArgs {
  bool force = false;
  bool mux = false;
  bool if_drifted = false;
  bool keepers_only = false;
  JsonOnly json;
  /// Parses the words after the verb.
  static Result<RestartArgs, ParseError> try_parse_from(std::span<const std::string> words);
};

}  // namespace jiv::cli_args
