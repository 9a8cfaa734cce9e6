/*
 * Finds execute-phase session rows left open on unfinished nodes, judges each as held or gone and,
 * when applying, closes the gone ones. A first scan decides whether the roster of reachable
 * workers is needed, a second gives the verdicts, a third reaps through the graph store one row at
 * a time up to a cap, and the last builds the report lines. Verdicts come from the rows passed in,
 * while each reap works on the rows the store hands to its callback. An unreadable roster ends the
 * leg before anything is judged or reaped.
 */
#include "backlog/maintenance/abandoned.h"

#include <map>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"

#include "backlog/maintenance/detectors.h"
#include "backlog/ready/row_helpers.h"
#include "graph/keeper/session_reap.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"

namespace jiv::backlog::maintenance {

using json_text::Json;

namespace {

// The pointer leads into `obj` and is good only while that value lives unchanged. A non-object, a
// missing key and a non-string all give null.
const std::string* text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The pointers lead into `node`, which must outlive them.
std::vector<const Json*> open_do_rows(const Json& node) {
  std::vector<const Json*> out;
  auto s = node.find("sessions");
  if (s == node.end() || !s->is_array()) return out;
  for (const auto& row : *s)
    if (row.is_object() && graph_store::is_open_phase_row(row, "execute")) out.push_back(&row);
  return out;
}


std::string row_label(const AbandonedRow& r) {
  return fmt::format("{} {}", r.harness.value_or("None"), r.session_id ? std::string(text::first_code_points(*r.session_id, 8)) : "None");
}

}  // namespace

// Idle time runs from the latest of the row's start and its own session's progress notes. A start
// at 10:00, a note at 12:30 and a clock at 15:00 give 9000 seconds. Without any readable time
// there is no answer.
std::optional<std::int64_t> do_row_idle_s(const Json& node, const Json& do_row, std::int64_t now_ms) {
  std::optional<std::int64_t> latest;
  if (const std::string* started = text_of(do_row, "started_at")) latest = backlog_ready::parse_iso_str(*started);
  const auto sid = do_row.find("session_id");
  if (auto notes = node.find("progress_notes"); notes != node.end() && notes->is_array())
    for (const auto& note : *notes) {
      if (!note.is_object()) continue;
      auto source = note.find("source_session_id");
      // A note without a session id counts only for a row that has none either, so one session's
      // notes cannot keep another's row fresh.
      const bool same = source == note.end() ? sid == do_row.end() : (sid != do_row.end() && *source == *sid);
      if (!same) continue;
      if (const std::string* ts = text_of(note, "ts"))
        if (auto ms = backlog_ready::parse_iso_str(*ts); ms && (!latest || *latest < *ms)) latest = ms;
    }
  if (!latest) return std::nullopt;
  return (now_ms - *latest) / 1000;
}

AbandonedReport abandoned_leg(const std::vector<Json>& rows, const std::set<std::string>& claims,
                              const std::filesystem::path& graph_path, bool apply, std::int64_t bound_hours,
                              const ReachableWorkersSeam& reachable, std::int64_t now_ms) {
  const std::int64_t bound_s = bound_hours * 3600;
  std::map<std::string, std::vector<std::string>> roster;
  // The roster is read only once some row is past the bound.
  bool needed = false;
  // This scan ignores locks and status, so it may read the roster needlessly but cannot miss a
  // row: whatever is judged gone below is past the bound, and so had the roster read.
  for (const auto& node : rows) {
    for (const Json* row : open_do_rows(node))
      if (do_row_idle_s(node, *row, now_ms).value_or(0) > bound_s) {
        needed = true;
        break;
      }
    if (needed) break;
  }
  if (needed) {
    // A missing roster source is treated like a failed read. Going on with an empty roster would
    // make idle rows look as if they had no worker.
    auto read = reachable ? reachable()
                          : Result<std::map<std::string, std::vector<std::string>>, std::string>(
                                tl::unexpected(std::string("no roster source")));
    if (!read)
      return {{}, fmt::format("abandoned-do-row leg skipped: {}", fmt::format("roster unread ({})", read.error()))};
    roster = std::move(*read);
  }

  std::vector<AbandonedRow> found;
  for (const auto& node : rows) {
    const std::string* id = text_of(node, "id");
    if (!id || id->empty() || is_set(node, "locked_by") || is_set(node, "superseded_by")) continue;
    if (const std::string* status = text_of(node, "status"); status && (*status == "done" || *status == "superseded"))
      continue;
    for (const Json* row : open_do_rows(node)) {
      AbandonedRow r;
      r.node_id = *id;
      if (const std::string* h = text_of(*row, "harness")) r.harness = *h;
      if (const std::string* s = text_of(*row, "session_id")) r.session_id = *s;
      // Held is the default, and a single branch changes it. A live claim or a reachable worker
      // outranks any idle time.
      r.verdict = "held";
      auto workers = roster.find(*id);
      if (claims.count(*id)) {
        r.reason = "live claim";
      } else if (workers != roster.end() && !workers->second.empty()) {
        r.reason = fmt::format("reachable worker on node {}", fmt::join(workers->second, ", "));
      } else if (auto idle = do_row_idle_s(node, *row, now_ms)) {
        // The comparison is strict: with a 24 hour bound, 86400 idle seconds are held and 86401
        // are gone.
        if (*idle > bound_s) {
          r.verdict = "gone";
          r.reason = fmt::format("row idle {}h, no reachable worker on the node", *idle / 3600);
        } else {
          r.reason = fmt::format("row idle {}h, inside the {}h bound", *idle / 3600, bound_hours);
        }
      } else {
        // A row with no readable time is held, since its age cannot be shown.
        r.reason = fmt::format("row idle {}h, inside the {}h bound", "?", bound_hours);
      }
      found.push_back(std::move(r));
    }
  }

  std::map<std::string, std::variant<Json, std::string>> reaped;
  std::size_t reaped_ok = 0, gone = 0;
  if (apply) {
    for (const auto& r : found) {
      if (r.verdict != "gone") continue;
      // Counting continues past the cap so that the closing note can state the remainder. Refused
      // reaps use up the cap too.
      if (++gone > kReapCap) continue;
      Json receipt;
      std::optional<std::string> refusal;
      auto outcome = backlog::mutate_single_row(graph_path, "session_reap_open", [&](graph_store::Rows& all) {
        auto result = graph_keeper::session_reap_open(all, r.node_id, "execute", r.harness.value_or(""),
                                                      r.session_id.value_or(""), std::nullopt);
        if (!result) {
          // The refusal is kept outside the callback so that its own wording can be reported. A
          // failure of the store itself leaves it empty, and the outcome's message is used.
          refusal = result.error().message();
          return Result<bool, backlog::DbError>(tl::unexpected(backlog::DbError::failure(*refusal)));
        }
        receipt = std::move(*result);
        return Result<bool, backlog::DbError>(true);
      });
      if (outcome) {
        // The receipt is recorded only after the whole mutation succeeded, not as soon as the
        // callback filled it.
        reaped[r.node_id] = receipt;
        ++reaped_ok;
      } else {
        reaped[r.node_id] = refusal.value_or(outcome.error().message());
      }
    }
  }

  AbandonedReport report;
  // The total includes held rows, so "reaped 2 of 5" does not mean that three reaps failed.
  report.lines.push_back(apply ? fmt::format("abandoned-do-rows reaped {} of {} candidate(s)", reaped_ok, found.size())
                               : fmt::format("abandoned-do-row candidates {}", found.size()));
  for (const auto& r : found) {
    auto result = reaped.find(r.node_id);
    // No result means a dry run, a held row or a gone row beyond the cap.
    if (result == reaped.end()) {
      report.lines.push_back(fmt::format("  {} do row {} ({}): {}", r.verdict == "gone" ? "would reap" : "held",
                                         r.node_id, row_label(r), r.reason));
    } else if (const auto* text = std::get_if<std::string>(&result->second)) {
      report.lines.push_back(fmt::format("  warning: do-row reap of {} failed: {}", r.node_id, *text));
    } else {
      const Json& receipt = std::get<Json>(result->second);
      auto closed = receipt.find("row_closed");
      const std::string* after = text_of(receipt, "status_after");
      report.lines.push_back(fmt::format("  settled do row {} ({}): row_closed {}, status_after {} ({})", r.node_id,
                                         row_label(r),
                                         closed != receipt.end() && closed->is_boolean() && closed->get<bool>(),
                                         after ? *after : "None", r.reason));
    }
  }
  if (apply && gone > kReapCap)
    report.lines.push_back(fmt::format(
        "  NOTE: abandoned-do-row blast cap hit - {} gone row(s) not reaped (cap {}); re-run to continue",
        gone - kReapCap, kReapCap));
  return report;
}

}  // namespace jiv::backlog::maintenance
