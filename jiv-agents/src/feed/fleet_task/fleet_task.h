#pragma once
// Fleet tasks. A producer (its lane) files a task about one working directory
// for the operator; the task stays open until something closes it. They live
// only as `fleet_task` and `fleet_task_closed` rows of the operator questions
// journal, and the open tasks are always folded again from it.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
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

/// The open tasks of one lane in one working directory, in filing order (both
/// compared exactly); the key plays no part.
std::vector<Task> tasks_of(const std::vector<Task>& open, std::string_view lane, std::string_view cwd);

/// The org board's objects of the open tasks, in order: every field a string
/// (empty, never null) under the keys id, lane, key, cwd, text, run, node, ts.
json_text::Json board_objects(const std::vector<Task>& open);

/// What a reconcile did: "asked" (a new task filed), "duplicate" (the one open
/// for the lane's key kept), "closed" or "none" (an empty report); the id is
/// empty for the last two.
struct Reconciled {
  std::string outcome, id;
  bool operator==(const Reconciled&) const = default;
};

/// Makes the lane's open tasks for `cwd` what the lane reports now: with
/// `empty`, none; otherwise exactly one whose key is `key`, the one open kept
/// or else a new one filed, every other of the lane's tasks in `cwd` closed as
/// superseded.
Result<Reconciled, std::string> reconcile(const std::filesystem::path& journal, const std::string& lane,
                                          const std::string& key, const std::string& cwd, const std::string& text,
                                          const std::string& run, bool empty);

/// The lock beside `journal` that file_once, close and reconcile hold from
/// their fold to their last append, so two of them at once never both file.
std::filesystem::path lock_path(const std::filesystem::path& journal);
/// How long they wait for that lock before giving up with its error (20 s
/// unless a test shortens it).
void set_lock_wait(std::chrono::milliseconds wait);

}  // namespace jiv::fleet_task
