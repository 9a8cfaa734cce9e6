#pragma once
// Skill drift: a session that carries a skill's text across a compaction acts on
// that copy, which may no longer match the skill's file. The reading finds the
// carried skills the session has not loaded again and compares each with its file.

#include <string>
#include <utility>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "checkin/records/own_transcript.h"
#include "checkin/records/records.h"

namespace jiv::json_text {
class SharedLine;
}

namespace jiv::skill_drift {

/// {unmeasured: reason, carried: null, stale: []}.
json_text::Json unmeasured_json(std::string_view reason);

/// `fold` taken one transcript line at a time, for a pass that feeds several
/// readers.
class Scan {
 public:
  void line(json_text::SharedLine& line);
  /// The reading over the lines taken, its carried skills compared with their files now.
  json_text::Json value() const;

 private:
  std::vector<std::pair<std::string, std::string>> carried_;
  json_text::Json compacted_at_ = nullptr;
  std::vector<std::string> loaded_;
};

/// The reading of a Claude transcript's text: {compacted_at, carried, stale}.
json_text::Json fold(std::string_view transcript);

/// The reading of the calling session's own transcript, or a failure text.
std::variant<json_text::Json, std::string> reading();

/// The reading of the own transcript already found (or why there is none), so
/// a beat whose meters share it reads it once.
std::variant<json_text::Json, std::string> reading_of(const lead_checkin::TranscriptOutcome& transcript);
/// The same with the transcript's lines already taken by `scanned` (none: read here).
std::variant<json_text::Json, std::string> reading_of(const lead_checkin::TranscriptOutcome& transcript,
                                                      const Scan* scanned);

/// The page lines of the first "skill_drift" reading (none without one).
std::vector<std::string> lines(const std::vector<lead_checkin::Reading>& readings);

}  // namespace jiv::skill_drift
