#pragma once
// Fleet tasks. A producer (its lane) files a task about one working directory
// for the operator; the task stays open until something closes it. They live
// only as `fleet_task` and `fleet_task_closed` rows of the operator questions
// journal, and the open tasks are always folded again from it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result/result.h"

namespace jiv::fleet_task {

/// One open task as the fold yields it; a field the row lacks is empty.
struct Task {
  std::string task_id, lane, key, cwd, text, run, node, ts;
  bool operator==(const Task&) const = default;
};

/// The open tasks of a journal's text, in filing order: `fleet_task` rows (the
/// first filing of an id wins) minus the ids of later `fleet_task_closed` rows.
std::vector<Task> fold_open_tasks(std::string_view journal_text);

/// The task ids, in task order, of the open tasks whose node is "done" or
/// "superseded" in `statuses`; a task without a node stays open.
std::vector<std::string> node_closed_task_ids(const std::vector<Task>& open,
                                              const std::map<std::string, std::string>& statuses);

/// The ids, in the order first seen, of the open operator questions of the
/// journal text that are machine-made notices now kept as fleet tasks (PR heal,
/// PR nudge, watchdog, reap-hold and lead-escalation notices).
std::vector<std::string> legacy_question_ids(std::string_view journal_text);

/// The open tasks of the journal, or its read error.
Result<std::vector<Task>, std::string> open_tasks(const std::filesystem::path& journal);

/// "ft-" and 8 lowercase hex digits from the kernel's random source; the
/// process stops with "OS CSPRNG unavailable" when there is none.
std::string new_task_id();

struct Filed {
  std::string task_id;
};
struct AlreadyOpen {
  std::string task_id;
};
using FileOutcome = std::variant<Filed, AlreadyOpen>;

/// Files a task unless one with the same lane, key and cwd is open.
Result<FileOutcome, std::string> file_once(const std::filesystem::path& journal, const std::string& lane,
                                           const std::string& key, const std::string& cwd, const std::string& text,
                                           const std::optional<std::string>& run,
                                           const std::optional<std::string>& node);

/// Closes every open task of the lane, key and cwd; success also when none matched.
Result<void, std::string> close(const std::filesystem::path& journal, const std::string& lane, const std::string& key,
                                const std::string& cwd, const std::string& reason, const std::string& closed_by);

/// Appends the close row of `task_id`, unchecked; a failed append leaves no row.
void close_by_id(const std::filesystem::path& journal, const std::string& task_id, const std::string& reason,
                 const std::string& closed_by);

}  // namespace jiv::fleet_task
