/*
 * Closes operator questions whose backlog work is over. The facts reader gathers node statuses and
 * question rows, node_closed_question_ids picks the open questions that a finished or superseded
 * node settles, and close_questions appends a close row for each. run_clear_settled drives the
 * three in that order and reports the outcome as an event, a JSON line and an exit status. Only
 * the closing step and the event write; the reading and picking can be used on their own.
 */
#include "needs/inbox/question_sweep.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "board/scope/scope.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "journal/event_store/journal_text.h"
#include "journal/events/events.h"
#include "needs/escalation/escalation.h"
#include "home/paths/paths.h"
#include "needs/held/held.h"
#include "needs/inbox/args.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::question_sweep {

namespace fs = std::filesystem;
using json_text::Json;

RungFacts read_closed_rung_facts(const fs::path& cwd, const fs::path& home) {
  RungFacts facts;
  // A failed open or query leaves the rows empty. With no statuses no question counts as settled,
  // so an unreadable backlog leaves questions open and never closes them.
  if (auto conn = backlog::read_connection(org_board::scope::graph_json_path())) {
    backlog::RowQuery q;
    q.fields = std::vector<std::string>{"id", "status"};
    q.include_archived = true;
    if (auto rows = backlog::query_rows(*conn, q, backlog::RowReadMode::Normal)) {
      for (const auto& row : *rows) {
        auto id = row.find("id");
        auto status = row.find("status");
        if (id != row.end() && id->is_string() && status != row.end() && status->is_string())
          facts.rows.emplace_back(id->get<std::string>(), status->get<std::string>());
      }
    }
  }
  std::string text;
  // The journals are joined into one text before the reduction, so a question asked in one journal
  // meets its close row from another. The added newline keeps the last row of one journal apart
  // from the first row of the next.
  for (const auto& journal : needs::question_journals(needs::state_root(paths::AgentsHome::at(home)), cwd)) {
    text += event_store::journal_text(journal, {"operator_question", "operator_question_closed", "question_sweep"});
    text += '\n';
  }
  facts.activity = event_store::activity_values(text);
  return facts;
}

std::map<std::string, std::string> status_map(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::map<std::string, std::string> out;
  for (const auto& [id, status] : rows) out[id] = status;
  return out;
}

CloseResult close_questions(const fs::path& home, const std::vector<std::string>& ids, std::uint64_t now,
                            std::string_view closed_by) {
  // The time is worked out once before the loop, so every row of one sweep carries the same stamp.
  const fs::path journal = provider_cap::questions_path(home);
  // A time past the calendar's end cannot be written as a date.
  const std::string ts = now <= 253402300799ull ? time_text::rfc3339_like_from_secs(now) : "1970-01-01T00:00:00Z";
  CloseResult out;
  for (const auto& id : ids) {
    Json data = Json::object();
    data["question_id"] = id;
    data["answer"] = "";
    data["reason"] = "node-closed";
    data["closed_by"] = std::string(closed_by);
    Json row = Json::object();
    row["ts"] = ts;
    row["type"] = "operator_question_closed";
    row["source"] = "daemon";
    row["data"] = std::move(data);
    // An id counts as closed only after its append succeeded; a failure is noted and the loop goes
    // on with the next id.
    if (auto r = provider_cap::append_questions_row(journal, row); r)
      out.closed.push_back(id);
    else
      out.errors.push_back("question " + id + ": " + r.error());
  }
  return out;
}

}  // namespace jiv::question_sweep

namespace jiv::needs {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

std::string text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Other statuses, such as "in_review" or "deferred", leave the question open, since the work may
// still need its answer.
bool settles(const std::string& status) { return status == "done" || status == "superseded"; }

}  // namespace

// One pass over the rows collects the last data of each question and the set of closed ids; a
// second pass judges what is left. Because closes are gathered in full first, a close row counts
// even when it stands before its question.
std::vector<std::string> node_closed_question_ids(const std::vector<Json>& activity,
                                                  const std::map<std::string, std::string>& statuses) {
  // The pointers refer into `activity`, which must stay unchanged while they are in use.
  std::map<std::string, const Json*> open;
  std::set<std::string> closed;
  // Stands in for a row without `data`; it has no question_id, so such a row is dropped below and
  // never stored in `open`.
  static const Json kNoData = Json::object();
  for (const Json& row : activity) {
    if (!row.is_object()) continue;
    const std::string type = text_at(row, "type");
    if (type != "operator_question" && type != "operator_question_closed") continue;
    auto d = row.find("data");
    const Json& data = d != row.end() ? *d : kNoData;
    auto qid = data.is_object() ? data.find("question_id") : data.end();
    if (!data.is_object() || qid == data.end() || !qid->is_string()) continue;
    if (type == "operator_question")
      open[qid->get<std::string>()] = &data;  // a restated question replaces the earlier row
    else
      closed.insert(qid->get<std::string>());
  }
  std::vector<std::string> out;
  for (const auto& [id, data_ptr] : open) {
    const Json& data = *data_ptr;
    if (closed.count(id)) continue;
    if (escalation::why_user_is_user_only(text_at(data, "why_user"))) continue;
    std::vector<std::string> nodes;
    if (auto n = data.find("node"); n != data.end() && n->is_string()) nodes.push_back(n->get<std::string>());
    if (auto b = data.find("blocks"); b != data.end() && b->is_array())
      for (const auto& e : *b)
        if (e.is_string()) nodes.push_back(e.get<std::string>());
    // One settled node is enough. With blocks ["n-rev", 7, "n-sup"] the 7 is skipped, n-rev in
    // review does not settle, and n-sup superseded does. A question naming no node, or only nodes
    // missing from the map, stays open.
    bool settled = std::any_of(nodes.begin(), nodes.end(), [&](const std::string& node) {
      auto it = statuses.find(node);
      return it != statuses.end() && settles(it->second);
    });
    if (settled) out.push_back(id);
  }
  // The map already walks ids in byte order.
  return out;
}

int run_clear_settled(const fs::path& home, const fs::path& cwd) {
  auto facts = question_sweep::read_closed_rung_facts(cwd, home);
  auto ids = node_closed_question_ids(facts.activity, question_sweep::status_map(facts.rows));
  auto result = question_sweep::close_questions(home, ids, now_secs(), "clear-settled");
  // The event carries the number of closed questions, the printed document their ids. If one of
  // three appends fails, the event says closed 2 and "partial", and the status is 1. The result of
  // the emit is discarded, so a lost event does not change the status.
  Json event = Json::object();
  event["closed"] = result.closed.size();
  event["tasks_closed"] = 0;
  event["legacy_moved"] = 0;
  event["outcome"] = result.errors.empty() ? "ok" : "partial";
  event["closed_by"] = "clear-settled";
  (void)events::EventEmitter(paths::AgentsHome::at(home).events_jsonl(), "daemon").emit("question_sweep", event);
  Json doc = Json::object();
  doc["cleared"] = result.closed;
  doc["errors"] = result.errors;
  doc["as_of"] = now_secs();
  std::string line = doc.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return result.errors.empty() ? 0 : 1;
}

}  // namespace jiv::needs
