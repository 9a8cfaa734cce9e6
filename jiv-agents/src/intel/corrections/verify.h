#pragma once
// The corrections-verify verb: the corrections log and the events journal read
// into corrections and ended sessions, each correction judged, and the verdicts
// printed as JSON rows or as one operator action per line.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "intel/corrections/corrections.h"

namespace jiv::corrections_verify {

/// The verb's usage line.
inline constexpr std::string_view kUsage =
    "usage: jiv-agents corrections-verify (--json | -J | --markdown) [--since <Nd>] [--log <path>] "
    "[--events <path>] [--now <rfc3339>]";

/// The corrections of a corrections log's text stamped at or after `cutoff`,
/// of the kinds "skill-commit" and "git-rule-edit" only, sorted by time with
/// equal times in log order. Lines that do not read are skipped.
std::vector<AppliedCorrection> read_corrections(std::string_view log_text, TimePoint cutoff);

/// The sessions of an events journal's text that have a termination row: each
/// with its blocking loop checks and its latest termination (the first read of
/// equal times), sorted by end time, equal times in session id order. Rows that
/// do not read are skipped.
std::vector<SessionEnd> read_sessions(std::string_view events_text);

/// Whether a termination reason ends a run unfinished; a reason that does not
/// classify does not.
bool stopped_reason(std::string_view reason);

enum class Format { json, markdown };

/// What the arguments ask for.
struct Flags {
  Format format = Format::json;
  std::uint64_t since_days = 90;                ///< the window, in days before `now`
  std::optional<std::filesystem::path> log;     ///< the corrections log, else the default
  std::optional<std::filesystem::path> events;  ///< the events journal, else the default
  std::optional<TimePoint> now;                 ///< the window's end, else the clock
  bool help = false;                            ///< print the usage and stop
};

/// An argument the verb refuses: the line to print, and whether the usage follows it.
struct FlagError {
  std::string text;
  bool usage = false;
  std::string message() const { return text; }
};

/// The arguments after the verb's word, read in order; the first error stops
/// the read, and a help flag ends it. Exactly one of the two formats must be
/// asked for, which is checked after the read, so an argument error wins.
Result<Flags, FlagError> read_flags(const std::vector<std::string>& args);

/// `now` less `days` whole days; none when that leaves the clock's range.
std::optional<TimePoint> cutoff_of(TimePoint now, std::uint64_t days);

/// The verdicts as a JSON array indented by two spaces, and a newline.
std::string json_report(const std::vector<Verdict>& verdicts);

/// The commit of `claude_dir` that last touched the verdict's file before the
/// correction's time, asked of `git` (bounded by `timeout_s`); none when git
/// fails, finds nothing or answers anything but 40 characters.
std::optional<std::string> revert_sha(const std::filesystem::path& claude_dir, const Verdict& verdict,
                                      const std::string& git = "git", std::uint64_t timeout_s = 30);

/// The verdicts as one Markdown line each with what to do about it; a worse
/// correction without a sha has its commit looked up in `claude_dir`.
std::string markdown_report(const std::vector<Verdict>& verdicts, const std::filesystem::path& claude_dir);

/// The verb: reads the arguments after `corrections-verify`, prints the report
/// on `out` or a refusal on `err`, and answers the exit code.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

/// `run` on the process's standard streams.
int run(const std::vector<std::string>& args);

}  // namespace jiv::corrections_verify
