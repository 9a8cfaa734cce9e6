/*
 * Keeps tasks as rows appended to a journal: one row type files a task, another closes it, and the
 * open tasks are whatever a fold over the text leaves. Nothing is edited in place. `file_once`,
 * `close` and `reconcile` take the lock first, then read and fold, then append, so that no other
 * writer using the lock can slip in between the check and the write. The fold and selection
 * helpers work on text or lists handed to them and write nothing.
 */
#include "feed/fleet_task/fleet_task.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/query.h"
#include "os/entropy/entropy.h"
#include "os/file_lock/file_lock.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::fleet_task {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Older or damaged rows may lack a member or hold another type there; both read as empty text, so
// one odd member does not cost the whole row.
std::string text_of(const Json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void append_row(const fs::path& journal, const char* type, Json data) {
  Json row = Json::object();
  row["ts"] = time_text::now_rfc3339_like();
  row["type"] = type;
  row["source"] = "daemon";
  row["data"] = std::move(data);
  // A failed append leaves the row missing; the next read simply does not see it.
  (void)provider_cap::append_questions_row(journal, row);
}

// Long enough for every writer ahead in the queue to fold and append; a holder
// stuck past it is reported rather than waited on for ever.
std::chrono::milliseconds g_lock_wait{20000};

// The lock is handed back by value and is held for as long as the caller keeps it. Callers must
// therefore leave it in a local until their last append.
Result<file_lock::FileLock, std::string> hold(const fs::path& journal) {
  auto lock = file_lock::lock_exclusive(lock_path(journal), g_lock_wait);
  if (!lock) return Err(lock.error().message());
  return std::move(*lock);
}

// Holds just the members that every filing shares. `run` and `node` are added by the callers,
// which treat them differently.
Json filing(const std::string& id, const std::string& lane, const std::string& key, const std::string& cwd,
            const std::string& text) {
  Json data = Json::object();
  data["task_id"] = id;
  data["lane"] = lane;
  data["key"] = key;
  data["cwd"] = cwd;
  data["text"] = text;
  return data;
}

}  // namespace

// Replays the rows in journal order and returns the open tasks in the order they were filed. For
// example, file A, file B, close A leaves B. A close takes effect only on a task filed before it,
// and an id filed again after its close is open again.
std::vector<Task> fold_open_tasks(std::string_view journal_text) {
  std::vector<Task> open;
  while (!journal_text.empty()) {
    const auto nl = journal_text.find('\n');
    // On a last line without a newline `nl` is npos, so the slice takes the rest of the text and
    // the loop then ends.
    std::string_view line = journal_text.substr(0, nl);
    journal_text = nl == std::string_view::npos ? std::string_view() : journal_text.substr(nl + 1);
    line = text::trim(line);
    // A cheap text test spares the parser unrelated rows. "fleet_task" is also the start of
    // "fleet_task_closed", so both row types pass it.
    if (line.empty() || line.find("fleet_task") == std::string_view::npos) continue;
    auto row = json_text::parse(line);
    if (!row || !row->is_object()) continue;
    const std::string type = text_of(*row, "type");
    const auto d = row->find("data");
    // Data that is missing or no object becomes an empty one, and the row is then dropped for want
    // of a task id.
    const Json data = d != row->end() && d->is_object() ? *d : Json::object();
    auto id = data.find("task_id");
    if (id == data.end() || !id->is_string()) continue;
    const std::string task_id = id->get<std::string>();
    if (type == "fleet_task") {
      // While an id is open, a second filing of it is ignored and the first row's text stands.
      if (std::any_of(open.begin(), open.end(), [&](const Task& t) { return t.task_id == task_id; })) continue;
      open.push_back(Task{task_id, text_of(data, "lane"), text_of(data, "key"), text_of(data, "cwd"),
                          text_of(data, "text"), text_of(data, "run"), text_of(data, "node"), text_of(*row, "ts")});
    } else if (type == "fleet_task_closed") {
      std::erase_if(open, [&](const Task& t) { return t.task_id == task_id; });
    }
  }
  return open;
}

// Picks the tasks whose node has ended and leaves closing them to the caller. A task without a
// node, or with one that `statuses` does not list, is not picked.
std::vector<std::string> node_closed_task_ids(const std::vector<Task>& open,
                                              const std::map<std::string, std::string>& statuses) {
  std::vector<std::string> out;
  for (const auto& t : open) {
    if (t.node.empty()) continue;
    const auto it = statuses.find(t.node);
    if (it != statuses.end() && (it->second == "done" || it->second == "superseded")) out.push_back(t.task_id);
  }
  return out;
}

// Returns the ids of unclosed questions that start with one of the known prefixes, in the order
// asked. Unlike the task fold, it gathers asked and closed ids separately and compares them at the
// end, so a close counts wherever it stands in the journal, and a closed id stays closed.
std::vector<std::string> legacy_question_ids(std::string_view journal_text) {
  // The notices machines once filed as operator questions, by their leading text.
  static constexpr std::string_view kPrefixes[] = {
      "heal: PR ",     "pr-nudge: PR #", "[watchdog-stale:",           "[watchdog-friction:",
      "[reap-hold:",   "[watchdog-unfinished-work:", "[lead-escalation:",
  };
  std::vector<std::pair<std::string, std::string>> asked;
  std::set<std::string> closed;
  while (!journal_text.empty()) {
    const auto nl = journal_text.find('\n');
    std::string_view line = journal_text.substr(0, nl);
    journal_text = nl == std::string_view::npos ? std::string_view() : journal_text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty() || line.find("operator_question") == std::string_view::npos) continue;
    auto row = json_text::parse(line);
    if (!row || !row->is_object()) continue;
    const std::string type = text_of(*row, "type");
    const auto d = row->find("data");
    if (d == row->end() || !d->is_object()) continue;
    const auto id = d->find("question_id");
    if (id == d->end() || !id->is_string()) continue;
    if (type == "operator_question") {
      const auto q = d->find("question");
      if (q == d->end() || !q->is_string()) continue;
      const std::string qid = id->get<std::string>();
      // The first text recorded for an id decides whether it matches a prefix; later rows with the
      // same id change nothing.
      if (std::none_of(asked.begin(), asked.end(), [&](const auto& a) { return a.first == qid; }))
        asked.emplace_back(qid, q->get<std::string>());
    } else if (type == "operator_question_closed") {
      closed.insert(id->get<std::string>());
    }
  }
  std::vector<std::string> out;
  for (const auto& [qid, question] : asked) {
    if (closed.count(qid)) continue;
    // The prefix must open the question; the same words further in do not count. A question
    // shorter than the prefix compares as unequal, since `substr` stops at its end.
    if (std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                    [&](std::string_view p) { return std::string_view(question).substr(0, p.size()) == p; }))
      out.push_back(qid);
  }
  return out;
}

Result<std::vector<Task>, std::string> open_tasks(const fs::path& journal) {
  // A journal that cannot be read must come back as an error. Taken for an empty one, it would
  // make the callers file tasks that are already open.
  auto text = event_store::journal_text_checked(
      journal, event_store::EventQuery::of_types({"fleet_task", "fleet_task_closed"}));
  if (!text) return Err(text.error().message());
  return fold_open_tasks(*text);
}

// Four random bytes become "ft-" and eight hex digits. With no randomness to be had the process
// aborts, so no predictable id is handed out.
std::string new_task_id() {
  unsigned char bytes[4];
  if (entropy::fill(bytes, sizeof bytes) != 0) {
    std::fputs("OS CSPRNG unavailable\n", stderr);
    std::abort();
  }
  static const char* hex = "0123456789abcdef";
  std::string id = "ft-";
  for (unsigned char b : bytes) {
    // High half first: a byte of 63 gives 63 >> 4 = 3 and 63 & 15 = 15, so "3f".
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  return id;
}

// Files a task unless one with the same lane, key and directory is open, in which case that task's
// id comes back and its stored text stays, even if `text` differs. Absent `run` and `node` values
// are left out of the row.
Result<FileOutcome, std::string> file_once(const fs::path& journal, const std::string& lane, const std::string& key,
                                           const std::string& cwd, const std::string& text,
                                           const std::optional<std::string>& run,
                                           const std::optional<std::string>& node) {
  auto lock = hold(journal);
  if (!lock) return Err(lock.error());
  auto open = open_tasks(journal);
  if (!open) return Err(open.error());
  for (const auto& t : *open)
    if (t.lane == lane && t.key == key && t.cwd == cwd) return FileOutcome{AlreadyOpen{t.task_id}};
  const std::string id = new_task_id();
  Json data = filing(id, lane, key, cwd, text);
  if (run) data["run"] = *run;
  if (node) data["node"] = *node;
  append_row(journal, "fleet_task", std::move(data));
  return FileOutcome{Filed{id}};
}

Result<void, std::string> close(const fs::path& journal, const std::string& lane, const std::string& key,
                                const std::string& cwd, const std::string& reason, const std::string& closed_by) {
  auto lock = hold(journal);
  if (!lock) return Err(lock.error());
  auto open = open_tasks(journal);
  if (!open) return Err(open.error());
  // More than one open task can match, and all of them are closed. No match is a success that
  // writes nothing.
  for (const auto& t : *open)
    if (t.lane == lane && t.key == key && t.cwd == cwd) close_by_id(journal, t.task_id, reason, closed_by);
  return {};
}

// Takes no lock and does not check that the task is open, which lets callers that already hold the
// lock use it in a loop. A row for an unknown id is harmless, as the fold finds nothing to remove.
void close_by_id(const fs::path& journal, const std::string& task_id, const std::string& reason,
                 const std::string& closed_by) {
  append_row(journal, "fleet_task_closed", Json{{"task_id", task_id}, {"reason", reason}, {"closed_by", closed_by}});
}

// Changes a plain global for the whole process, so set it before other threads use these
// functions.
void set_lock_wait(std::chrono::milliseconds wait) { g_lock_wait = wait; }

// The suffix is joined to the full file name, so "q.jsonl" gets "q.jsonl.fleet-task.lock" beside
// it. Writers must name the journal by the same path to share the lock.
fs::path lock_path(const fs::path& journal) {
  fs::path p = journal;
  p += ".fleet-task.lock";
  return p;
}

// The key is left out of the comparison on purpose: tasks of one lane and directory with other
// keys are the ones `reconcile` has to supersede.
std::vector<Task> tasks_of(const std::vector<Task>& open, std::string_view lane, std::string_view cwd) {
  std::vector<Task> out;
  for (const auto& t : open)
    if (t.lane == lane && t.cwd == cwd) out.push_back(t);
  return out;
}

// Members a task lacks appear as empty strings, so every row has the same keys.
json_text::Json board_objects(const std::vector<Task>& open) {
  Json rows = Json::array();
  for (const auto& t : open)
    rows.push_back(Json{{"id", t.task_id}, {"lane", t.lane}, {"key", t.key}, {"cwd", t.cwd}, {"text", t.text},
                        {"run", t.run}, {"node", t.node}, {"ts", t.ts}});
  return rows;
}

// Leaves a lane with at most one open task per directory. With k1 open, a report of k2 files k2,
// closes k1 and answers "asked"; k2 again answers "duplicate" with the same id; `empty` then
// answers "closed", and once more "none".
Result<Reconciled, std::string> reconcile(const fs::path& journal, const std::string& lane, const std::string& key,
                                          const std::string& cwd, const std::string& text, const std::string& run,
                                          bool empty) {
  auto lock = hold(journal);
  if (!lock) return Err(lock.error());
  auto open = open_tasks(journal);
  if (!open) return Err(open.error());
  const auto matching = tasks_of(*open, lane, cwd);
  // An empty report takes precedence over key and text, which are not looked at. The answer
  // carries no id, as there may be several closed tasks or none.
  if (empty) {
    for (const auto& t : matching) close_by_id(journal, t.task_id, "set-empty", lane);
    return Reconciled{matching.empty() ? "none" : "closed", ""};
  }
  const auto kept = std::find_if(matching.begin(), matching.end(), [&](const Task& t) { return t.key == key; });
  if (kept != matching.end()) {
    // The comparison is by id and not by key, so further open tasks with the same key are closed
    // as well and one remains.
    for (const auto& t : matching)
      if (t.task_id != kept->task_id) close_by_id(journal, t.task_id, "superseded", lane);
    return Reconciled{"duplicate", kept->task_id};
  }
  const std::string id = new_task_id();
  Json data = filing(id, lane, key, cwd, text);
  // Stored even when empty, unlike in `file_once`; the fold reads an empty and an absent `run`
  // alike.
  data["run"] = run;
  // The new task is on record before the ones it supersedes close.
  append_row(journal, "fleet_task", std::move(data));
  // `matching` was taken before the append, so the new task is not in it and cannot be closed
  // here.
  for (const auto& t : matching) close_by_id(journal, t.task_id, "superseded", lane);
  return Reconciled{"asked", id};
}

}  // namespace jiv::fleet_task
