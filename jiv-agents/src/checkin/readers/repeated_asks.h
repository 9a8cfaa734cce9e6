#pragma once
// Requests a lead keeps putting to the operator turn after turn: the asks of
// its recent replies, near-identical ones folded together, each that recurs
// reported with its count and the two ways out of waiting.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/regex/regex_engine.h"
#include "checkin/records/own_transcript.h"
#include "checkin/records/records.h"

namespace jiv::json_text {
class SharedLine;
}

namespace jiv::repeated_asks {
using lead_checkin::Json;
using lead_checkin::ValueOrError;
}

namespace jiv::repeated_asks {

/// Clock times such as 9:05 or 14:30z, compiled once.
const regex::Regex& clock_regex();

/// Lower case, without quotation marks, number signs, asterisks, greater-than
/// signs, backticks and curly double quotes.
std::string normalize(std::string_view text);

/// The word set of a normalised text.
std::set<std::string> tokens(std::string_view text);

/// The asks of one message, normalised, in order; duplicates kept.
std::vector<std::string> asks_in(std::string_view text);

/// {"replies": n, "asks": [{"text", "count"}, ...]}: the groups seen in three
/// replies or more, most seen first.
Json fold(const std::vector<std::string>& replies);

/// The end-of-turn replies of a transcript (at most the last 20, oldest first).
std::vector<std::string> replies_of(std::string_view harness, std::string_view transcript);

/// `replies_of` taken one transcript line at a time, for a pass that feeds
/// several readers.
class Scan {
 public:
  explicit Scan(std::string_view harness);
  Scan(Scan&&) noexcept;
  Scan& operator=(Scan&&) noexcept;
  ~Scan();
  void line(json_text::SharedLine& line);
  /// The replies of the lines taken; once only.
  std::vector<std::string> replies();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// {"unmeasured": reason}.
Json unmeasured(std::string_view reason);

/// The reading over an already found own transcript.
ValueOrError reading_of(const lead_checkin::TranscriptOutcome& transcript);
/// The same with the transcript's lines already taken by `scanned` (none: read here).
ValueOrError reading_of(const lead_checkin::TranscriptOutcome& transcript, Scan* scanned);

/// The reading over the calling session's own transcript.
ValueOrError reading();

/// The page lines of the first "repeated_asks" reading.
std::vector<std::string> lines(const std::vector<lead_checkin::Reading>& readings);

/// "repeated ask: {text} x{count}" of one `asks` element.
std::string ask_line(const Json& ask);

}  // namespace jiv::repeated_asks
