#pragma once
// The decide door: one ruling recorded with who made it and on what authority,
// the reads that back it, the decision it replaces and its trace, appended to
// the project journal and then the recall store, projected into the graph
// store; and the reindex that repairs the recall store and refills it from the
// journals.

#include <optional>
#include <string>
#include <vector>

#include "needs/decide/decider.h"

namespace jiv::decide_door {

/// The door's words as typed.
struct DecideDoor {
  std::optional<std::string> subject;
  std::optional<std::string> decision;
  std::vector<std::string> options;
  std::vector<std::string> reads;
  std::optional<std::string> question_id;
  std::optional<std::string> rationale;
  std::optional<std::string> supersedes;
  std::optional<std::string> answers_ask;
  std::optional<std::string> decision_class;
  std::optional<std::string> overturns;
  std::optional<std::string> decided_by;
  std::optional<std::string> authority;
  std::optional<std::string> graduation;
  std::optional<std::string> graduation_ref;
  std::optional<std::string> origin;
};

/// The usage line.
extern const char* const kDecideUsage;

/// Parses the words after `decide` and records the ruling; the exit code.
int run_decide_door(const std::vector<std::string>& words);

/// Checks and records one ruling, printing all the door prints; the exit code.
int decide_door_write(const DecideDoor& door, const DecideIdentity& identity);

/// Repairs and refills the recall store; prints the summary; the exit code.
int run_decide_reindex(const std::vector<std::string>& words);

}  // namespace jiv::decide_door
