/*
 * Carries out the operator's two actions on attention items, answering one and archiving several.
 * Both read the current items under the state root, look up the ids and refuse those that are
 * absent or not open. `run_answer` checks the arguments and the caller first, then takes a lock,
 * picks one answer form and appends a row. `run_archive` sorts its ids into refused and closable
 * and hands the closable ones to the question clearing. Messages go to standard error, and
 * standard output carries one JSON line.
 */
#include "needs/inbox/doors.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "graph/lock/agent_lock.h"
#include "graph/model/settings.h"
#include "home/paths/paths.h"
#include "needs/attention/attention.h"
#include "needs/attention/attention_arm.h"
#include "needs/inbox/args.h"
#include "needs/projection/team_holder.h"
#include "needs/questions/question_clear.h"

namespace jiv::needs {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Two doors answering one item at once must not both find it open: the door
// reads the item and records the answer under this lock, so the second one
// finds the first one's row. (The recorder's own lock only orders the rows.)
constexpr auto kDoorLockWait = std::chrono::seconds(5);

void door_line(const std::string& line) {
  std::string out = "jiv-agents: " + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void print_line(const Json& doc) {
  std::string out = doc.dump() + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : std::string()) + parts[i];
  return out;
}

// The pointer refers into `items`, so the caller must keep that vector alive and unchanged while
// using it; null means no item has the id.
const attention::AttentionItem* find_item(const std::vector<attention::AttentionItem>& items, std::string_view id) {
  for (const auto& item : items)
    if (item.id == id) return &item;
  return nullptr;
}

}  // namespace

// The order of the tests decides which refusal is shown: a pin is refused even when it is marked
// reversible, and the team is looked up only once reversibility allows it. The value is trimmed
// first, so ` no ` counts as `no`; an absent or unfamiliar value is treated as not recorded.
std::optional<std::string> delegable(const attention::AttentionItem& item, const fs::path& cwd) {
  if (item.kind == "pin") return "a pin has no delegate: " + item.id;
  if (!item.reversible) return "reversibility not recorded: the user decides " + item.id;
  const std::string_view r = text::trim(*item.reversible, text::Blanks::Unicode);
  if (r == "no") return "irreversible: the user decides " + item.id;
  if (r != "yes" && r != "costly") return "reversibility not recorded: the user decides " + item.id;
  if (attention_reply::team_holder(item, cwd)) return std::nullopt;
  return "no live team covers " + (item.node ? *item.node : std::string("its node")) + "; answer it yourself";
}

int run_answer(const fs::path& home, const fs::path& cwd, const NeedsArgs& args, std::string_view id) {
  // `--words` with an empty text still counts as a form, because presence is counted and not
  // content. Zero forms and two forms are refused alike.
  const int forms = (args.option ? 1 : 0) + (args.done ? 1 : 0) + (args.delegate ? 1 : 0) + (args.words ? 1 : 0);
  if (forms != 1) {
    door_line("needs --answer needs exactly one of --option <n>, --words <text>, --done, --delegate");
    return 2;
  }
  // An absent sink also differs from `mux`, so leaving `--sink` out is refused and reported as
  // `none`.
  if (args.sink != "mux") {
    door_line("needs --answer accepts only --sink mux (got " + (args.sink ? *args.sink : std::string("none")) + ")");
    return 2;
  }
  // The answer is recorded as the operator's; an agent session must not speak
  // for the operator, whatever sink it names.
  if (!question_clear::resolve_caller().is_operator) {
    door_line("needs --answer records the operator's answer, and this process runs inside an agent session; the operator "
        "answers " + std::string(id) + " at their own terminal or in the mux");
    return 2;
  }

  // The items are read only after this point, so the state tested below already includes a row
  // written by the door that held the lock before. A failure to get the lock returns 1, meaning
  // retry, unlike the refusals, which return 2.
  auto lock = agent_lock::AgentLock::acquire(paths::AgentsHome::at(home), "needs-answer", kDoorLockWait);
  if (!lock) {
    door_line("needs: another answer writer holds the lock; retry");
    return 1;
  }
  auto read = attention_arm::read_items_at(state_root(paths::AgentsHome::at(home)), cwd);
  const attention::AttentionItem* item = find_item(read.items, id);
  if (!item) {
    // An item may be missing only because its store could not be read, so the warnings are added
    // to the message.
    if (!read.warnings.empty())
      door_line(fmt::format("not found: {} (some stores unreadable: {})", id, joined(read.warnings, "; ")));
    else
      door_line(fmt::format("not found: {}", id));
    return 2;
  }
  if (item->state != "open") {
    door_line(fmt::format("not open: {} (state {})", id, item->state));
    return 2;
  }
  attention_arm::AnswerChoice choice;
  if (args.option) {
    // `parse_args` has already refused 0, so only the upper end needs a test. With three options,
    // 3 passes and 4 is refused; an item without options refuses every number.
    if (*args.option > item->options.size()) {
      door_line(fmt::format("option {} is outside 1..={} for {}", *args.option, item->options.size(), id));
      return 2;
    }
    choice = attention_arm::AnswerChoice::of_option(*args.option);
  } else if (args.done) {
    if (item->kind != "pin") {
      door_line(fmt::format("only a pin takes --done: {} is a question", id));
      return 2;
    }
    choice = attention_arm::AnswerChoice::of_done();
  } else if (args.delegate) {
    if (auto refusal = delegable(*item, cwd)) {
      door_line(*refusal);
      return 2;
    }
    choice = attention_arm::AnswerChoice::of_delegate();
  } else {
    // The count at the top leaves `--words` as the only form still possible here, so the optional
    // holds a value.
    choice = attention_arm::AnswerChoice::of_words(*args.words);
  }
  auto recorded = attention_arm::append_answer_row(id, "mux", choice, "sink", "mux");
  if (!recorded) {
    door_line("needs: " + recorded.error());
    return 1;
  }
  Json doc = Json::object();
  doc["recorded"] = true;
  doc["item_id"] = std::string(id);
  doc["superseded"] = recorded->superseded;
  print_line(doc);
  return 0;
}

int run_archive(const fs::path& home, const fs::path& cwd, const NeedsArgs& args,
                const std::optional<question_clear::Caller>& extra) {
  if (args.sink != "mux") {
    door_line("needs --archive accepts only --sink mux");
    return 2;
  }
  const fs::path root = state_root(paths::AgentsHome::at(home));
  auto read = attention_arm::read_items_at(root, cwd);
  // `own` collects the refusals made here, `to_close` the open ids. One refused id does not stop
  // the others from being closed.
  std::vector<std::string> own, to_close;
  for (const auto& id : args.archive) {
    const attention::AttentionItem* item = find_item(read.items, id);
    if (!item)
      own.push_back("not found: " + id);
    else if (item->state == "open")
      to_close.push_back(id);
    else
      own.push_back(fmt::format("not open: {} (state {})", id, item->state));
  }
  std::vector<std::string> lines = own;
  size_t archived = 0;
  int clear_status = 0;
  // With nothing to close the clearing is not run, so `archived` and `clear_status` stay 0 and the
  // result holds only the refusals.
  if (!to_close.empty()) {
    question_clear::ClearRequest request;
    request.ids = to_close;
    request.cap = 2000;
    request.provenance = Json::object();
    request.closed_by = "mux";
    request.journal_path = paths::space_dir(cwd) / "events.jsonl";
    request.index_path = root / "questions.jsonl";
    request.decisions_path = root / "decisions.jsonl";
    request.graph = backlog::settings::graph_path();
    request.repo_root = cwd;
    request.caller = extra;
    auto answer = question_clear::run_clear(request);
    lines.insert(lines.end(), answer.lines.begin(), answer.lines.end());
    archived = answer.closed.size();
    clear_status = answer.exit_code;
  }
  Json doc = Json::object();
  doc["archived"] = archived;
  doc["lines"] = lines;
  print_line(doc);
  // Only the refusals made here are repeated on standard error; the clearing's lines are in the
  // JSON document alone as far as this function prints them.
  for (const auto& line : own) door_line(line);
  // A non-zero status from the clearing takes precedence. If the clearing returns 0 but one id was
  // not found, the exit status is 2 even though other items were closed.
  if (!own.empty()) return clear_status != 0 ? clear_status : 2;
  return clear_status;
}

}  // namespace jiv::needs
