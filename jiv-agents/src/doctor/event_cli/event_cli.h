#pragma once
// The `jiv doctor event` command line over event journals and their sibling
// stores. The classifier tells the front door which command lines are served
// here; `run` scans the options of the verb, checks the required ones, runs it,
// prints its one-line JSON result and answers the exit status.
//
// Exit statuses: 0 the verb did its work, 1 the work failed, 2 usage (and, with
// --validate-only, an envelope that is unreadable or no JSON object), 3 an
// envelope the event rules rejected.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::event_cli {

using Words = std::vector<std::string>;

/// The words from the verb on when the command line (the words after the
/// program name) is a native `doctor event` verb; nothing otherwise. Pure.
std::optional<Words> classify_doctor_event(std::span<const std::string> args);

/// Runs the verb in `words` (from the verb on) to completion; the exit status.
int run(std::span<const std::string> words);

/// The option values of one journal verb, as its scan leaves them.
struct Options {
  std::optional<std::string> events, file, out;  ///< paths, byte for byte
  std::optional<std::string> id, expect_type;    ///< text (invalid UTF-8 replaced)
  std::vector<std::string> types;                ///< every --type, in command-line order
  std::optional<std::int64_t> cutoff_ms;
  bool validate_only = false, include_rejected = false, no_import = false, legacy_fallback = false,
       store_path_only = false, dry_run = false;
  std::optional<std::string> projection;  ///< the last projection flag, as typed
};

/// Scans the words after `verb` (one of the journal verbs) for its options.
Options scan_options(std::string_view verb, std::span<const std::string> words);

/// The projection name a `rows` flag selects ("query", "status", "answered",
/// "next-answer"), or nothing for another word.
std::optional<std::string> projection_name(std::string_view flag);

/// Answers one read projection of the journal for `query`: the JSON value the
/// `rows` projection prints, or the refusal text.
Result<json_text::Json, std::string> read_projection(const std::filesystem::path& journal, const std::string& projection,
                                                     const json_text::Json& query);

/// One event handed to answer_records: its position (store seq or journal line
/// number), whether a recovery put it back, and its envelope.
struct PositionedEvent {
  std::int64_t position = 0;
  bool history_only = false;
  json_text::Json envelope;
};

/// One answer record per answered closing, paired with its question, ordered by
/// the closing time text and then the question id. Never fails.
json_text::Json answer_records(const std::vector<PositionedEvent>& events);

/// The next answer after the request's cursor for one of its addresses: the
/// object {prompt, cursor}, or the refusal text.
Result<json_text::Json, std::string> next_answer(const json_text::Json& request);

/// The filters of one search, the same for every journal it folds.
struct FindFilter {
  std::optional<std::string> kind;                          ///< compared byte for byte
  std::vector<std::pair<std::string, std::string>> fields;  ///< (name, text), every one must hold
  std::optional<std::int64_t> since_ms;                     ///< the stored ts_ms at or after it
  std::optional<std::string> session_id;
  std::uint64_t limit = 50;  ///< most envelopes kept in matching_rows, at least 1
};

/// Imports one journal into its store, reads every accepted row back and folds
/// the rows into the journal's fold record. An absent or unreadable journal is
/// written into the record; the fold never fails.
json_text::Json fold_journal(const std::filesystem::path& journal, const FindFilter& filter);

/// The value of a field of an envelope: at the top level, else under `data`,
/// else under `payload` (one level, a dotted name is a plain key).
const json_text::Json* field_lookup(const json_text::Json& envelope, std::string_view name);

/// Whether a value equals a text given on the command line.
bool field_matches(const json_text::Json& value, std::string_view text);

/// A millisecond instant as "YYYY-MM-DDTHH:MM:SS.mmmZ", or as a plain decimal
/// when its year falls outside 0000-9999.
std::string rfc3339(std::int64_t ms);

/// `find` with the words after it; the exit status.
int run_find(std::span<const std::string> words);

/// `emit-envelope`: judges or commits one envelope and hands a birth to its
/// owner, waiting at most `owner_bound` for its verdict.
int emit_envelope(const Options& o, std::chrono::milliseconds owner_bound);

/// The store verbs over their scanned options.
int import_verb(const Options& o);
int rows_verb(const Options& o);
int export_verb(const Options& o);
int prune_verb(const Options& o);

/// A path as results show it: invalid UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& p);

/// Prints a result value as one compact line on standard output.
void print_result(const json_text::Json& v);

}  // namespace jiv::event_cli
