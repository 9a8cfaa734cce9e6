#pragma once
// Readiness manifests: per harness, the screen-state rules that tell from a pane
// what the agent is doing. A manifest is a small TOML document; parsing checks it
// whole, compiles every pattern once and orders the rules, so that evaluation
// (evaluate.h) only runs what was compiled.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex/regex_engine.h"
#include "base/result/result.h"

namespace jiv::manifest {

/// Failure to load or parse a manifest; `text` is its one-line display.
struct ManifestError {
  enum class Kind { InvalidToml, Io, MissingField, UnknownRegion, BadRegex, GateTooDeep, GateShape };
  Kind kind = Kind::InvalidToml;
  std::string text;  ///< e.g. "rule busy: missing or wrong-typed field 'priority'"

  std::string message() const { return text; }
};

/// The part of a screen snapshot a gate reads.
struct Region {
  enum class Kind { WholeRecent, BottomNonEmptyLines, PromptBoxBody, OscTitle, OscProgress };
  Kind kind = Kind::WholeRecent;
  uint64_t lines = 0;  ///< N of bottom_non_empty_lines(N); 0 for the other selectors

  /// A selector as written in a rule; `rule` labels the error.
  static Result<Region, ManifestError> parse(std::string_view selector, std::string_view rule);
  bool operator==(const Region&) const = default;
};

/// A boolean test on a region's text: a leaf test or a combinator of children.
struct Gate {
  enum class Kind { Contains, Regex, LineRegex, All, Any, Not };
  Kind kind = Kind::Contains;
  std::string text;                  ///< the needle or the pattern as written
  std::optional<regex::Regex> re;    ///< compiled, for Regex and LineRegex
  std::vector<Gate> children;        ///< for All and Any; Not has exactly one
};

/// Reads the numbered options of an on-screen question.
struct AnswerGrammar {
  enum class Send { Digit, DigitEnter };
  regex::Regex option;  ///< declares the named groups idx and label
  Send send = Send::Digit;
};

/// One screen-state rule of a manifest.
struct ManifestRule {
  std::string id;     ///< stored exactly as written
  std::string state;  ///< "working", "idle" or "blocked" in the built-in set
  int32_t priority = 0;
  Region region;
  Gate gate;
  std::optional<std::pair<Region, Gate>> context;  ///< must also match, on its own region
  std::optional<AnswerGrammar> answer;
  bool skip_state_update = false;  ///< the screen must not replace the recorded state
};

/// A readiness manifest: its rules in evaluation order.
struct Manifest {
  uint32_t min_engine_version = 0;  ///< stored, compared with nothing
  std::vector<ManifestRule> rules;  ///< highest priority first, ties in document order

  /// A whole document; the first failure is the result and nothing partial survives.
  static Result<Manifest, ManifestError> parse(std::string_view document);
};

/// The text of the built-in manifest registered under exactly that harness name.
std::optional<std::string_view> bundled_manifest(std::string_view harness);

/// The names of the built-in manifests, in byte order.
std::vector<std::string_view> bundled_harnesses();

/// Whether `harness` may name a file in an override directory: one path component
/// of letters, digits, "-", "_" and ".". Harness names come from registry rows that
/// agents write, so any other name would let a row point the read outside the
/// directory; such names have no override.
bool override_name_ok(std::string_view harness);

/// The manifest of a harness: `<dir>/<harness>.toml` when a directory is given and
/// the file exists (an unreadable or invalid file is the error, with no fallback),
/// else the built-in one; none when there is neither.
Result<std::optional<Manifest>, ManifestError> load_manifest(
    std::string_view harness, const std::optional<std::filesystem::path>& dir = std::nullopt);

}  // namespace jiv::manifest
