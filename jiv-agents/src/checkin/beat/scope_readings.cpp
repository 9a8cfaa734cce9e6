/*
 * Turns the beat's already fetched board and fold, and a few outside sources, into readings that
 * hold either JSON or failure text. A reading first returns the failure of an input it depends on,
 * then picks members through member_ref, where a missing member reads as null. Escalations,
 * territory and the mail hold are split in two: an inner function judges data it is given, and an
 * r_ wrapper gathers that data from the process's surroundings. This lets the judging run on fixed
 * input and a fixed clock.
 */
#include "checkin/beat/scope_readings.h"

#include <system_error>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "checkin/beat/fold_fetch.h"
#include "checkin/records/jiv_verb.h"
#include "checkin/records/members.h"
#include "claims/store/holder_identity.h"
#include "home/paths/paths.h"
#include "mail/inject/hold_verb.h"
#include "os/env/env.h"
#include "pr/push/gh_api_pages.h"
#include "teams/territory/territory_rows.h"

namespace jiv::lead_checkin {

namespace fs = std::filesystem;

namespace {

// Anything that is not a number, including a missing count, reads as 0, so one odd member does not
// fail the whole reading.
std::int64_t signed_of(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return 0;
}

// Gives null when v holds a value. Test with this before calling value(), which throws
// std::bad_variant_access on a failure.
const std::string* failure(const ValueOrError& v) { return std::get_if<std::string>(&v); }
const Json& value(const ValueOrError& v) { return std::get<Json>(v); }

// Statuses outside this list, such as done, are left out: in_progress 2, ready 1 and done 9 give
// 3.
std::int64_t active_count(const Json& counts) {
  std::int64_t n = 0;
  for (const char* s : {"in_progress", "in_review", "ready", "blocked", "design"})
    n += signed_of(member_ref(counts, s));
  return n;
}

// Uses the error-code overload, so a working directory that has been removed becomes text in why
// instead of an exception.
std::optional<fs::path> current_dir(std::string& why) {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) {
    why = ec.message();
    return std::nullopt;
  }
  return cwd;
}

}  // namespace

Result<std::uint64_t, std::string> gh_open_prs() {
  std::string why;
  auto cwd = current_dir(why);
  if (!cwd) return Err("open PR listing failed: " + why);
  // gh fills in {owner} and {repo} from the repository of the directory it runs in, which is why
  // the working directory is needed first.
  auto pages = pr_push::gh_api_pages("gh", *cwd, "repos/{owner}/{repo}/pulls?state=open&per_page=100");
  if (!pages) {
    const std::string& text = pages.error();
    // Drops the text up to and including the 9 characters of " failed: ", so the message does not
    // say it twice. Text without that marker is used whole.
    auto at = text.find(" failed: ");
    const std::string rest = at == std::string::npos ? text : text.substr(at + 9);
    return Err("open PR listing failed: " + stderr_cause(rest));
  }
  // Sums over pages, so a full page of 100 and one of 7 give 107; a page that is not an array adds
  // nothing.
  std::uint64_t n = 0;
  for (const auto& p : *pages)
    if (p.is_array()) n += p.size();
  return n;
}

ValueOrError r_board(const Beat& beat, const OpenPrCount& open_prs) {
  // The listing is always made, so a failed board still shows what GitHub says.
  auto prs = open_prs();
  // When several inputs fail, the first in this order is reported: board, fold, the undriven_pr
  // queue, then the listing.
  if (const auto* e = failure(beat.board)) return *e;
  if (const auto* e = failure(beat.fold)) return *e;
  Json lines = Json::array();
  const Json& blocked = member_ref(member_ref(value(beat.fold), "stuck"), "blocked");
  if (blocked.is_array())
    for (const auto& b : blocked) {
      // An id that is not text shows as "?", while a blocker that is not text is dumped as JSON:
      // id 5 blocked by ["ab-3", 4] gives "? on ab-3,4".
      const Json& id = member_ref(b, "id");
      std::string by;
      const Json& list = member_ref(b, "blocked_by");
      if (list.is_array())
        for (const auto& x : list) by += (by.empty() ? "" : ",") + (x.is_string() ? x.get<std::string>() : x.dump());
      lines.push_back((id.is_string() ? id.get<std::string>() : std::string("?")) + " on " + by);
    }
  auto undriven = board_queue(value(beat.board), "undriven_pr");
  if (!undriven) return undriven.error();
  if (!prs) return prs.error();
  Json v = Json::object();
  v["open_prs"] = *prs;
  v["free_claim_no_driver"] = signed_of(member_ref(**undriven, "count"));
  v["blocked"] = lines.size();
  v["blocked_on"] = lines;
  return v;
}

// A queue without a rows array is a success with an empty list; only an unreadable board or queue
// is a failure. Members a row lacks come out as null.
ValueOrError r_blocked_child(const Beat& beat) {
  if (const auto* e = failure(beat.board)) return *e;
  auto queue = board_queue(value(beat.board), "blocked_child");
  if (!queue) return queue.error();
  Json out = Json::array();
  const Json& rows = member_ref(**queue, "rows");
  if (rows.is_array())
    for (const auto& r : rows)
      out.push_back(Json{{"node", member_ref(r, "id")},
                         {"session", member_ref(r, "session")},
                         {"age_minutes", member_ref(r, "age_minutes")},
                         {"reason", member_ref(r, "reason")}});
  return out;
}

// Depends on the fold alone, so it still answers when the board is down.
ValueOrError r_org(const Beat& beat) {
  if (const auto* e = failure(beat.fold)) return *e;
  const Json& f = member_ref(value(beat.fold), "fold");
  Json v = Json::object();
  v["active_nodes"] = active_count(member_ref(f, "counts"));
  const Json& owned = member_ref(f, "owned_counts");
  // Null says ownership was not counted, which must stay distinct from 0, the result for an empty
  // owned_counts object.
  v["owned_active"] = owned.is_null() ? Json(nullptr) : Json(active_count(owned));
  v["owned_reason"] = member_ref(f, "owned_reason");
  v["total_nodes"] = signed_of(member_ref(f, "total"));
  Json rows = Json::array();
  const Json& nodes = member_ref(f, "nodes");
  if (nodes.is_array())
    for (const auto& n : nodes) {
      const Json& is_owned = member_ref(n, "owned");
      // Only a literal false drops a node. One with no owned member, or with the text "false", is
      // kept.
      if (is_owned.is_boolean() && !is_owned.get<bool>()) continue;
      const Json& sessions = member_ref(n, "sessions");
      rows.push_back(Json{{"id", member_ref(n, "id")},
                          {"status", member_ref(n, "status")},
                          {"worker", member_ref(n, "worker")},
                          {"pr_number", member_ref(n, "pr_number")},
                          {"session", sessions.is_array() && !sessions.empty() ? sessions[0] : Json(nullptr)}});
    }
  v["rows"] = rows;
  v["epics"] = member_ref(f, "epics");
  v["epic_cap"] = member_ref(f, "epic_cap");
  return v;
}

// The fold is required even when the pages are readable, because its node ids decide which
// escalations are in scope. Nodes marked as not owned count as in scope here too.
ValueOrError escalations_of(const Result<std::vector<escalation::Escalation>, std::string>& pages, const Beat& beat,
                            std::chrono::system_clock::time_point now) {
  if (!pages) return "unreadable (" + pages.error() + ")";
  if (const auto* e = failure(beat.fold)) return "board fold unreadable, so scope filtering is down (" + *e + ")";
  std::vector<std::string> scope;
  const Json& nodes = member_ref(member_ref(value(beat.fold), "fold"), "nodes");
  if (nodes.is_array())
    for (const auto& n : nodes)
      if (member_ref(n, "id").is_string()) scope.push_back(member_ref(n, "id").get<std::string>());
  std::uint64_t open = 0, overdue = 0;
  Json rows = Json::array();
  for (const auto& e : *pages) {
    if (e.status != "open") continue;
    // An escalation tied to no node belongs to every scope, so it passes the filter.
    if (e.node && std::find(scope.begin(), scope.end(), *e.node) == scope.end()) continue;
    ++open;
    std::string state = "open";
    auto deadline = time_text::parse_rfc3339(e.deadline);
    // A deadline that does not parse, or that equals now, leaves the escalation open and not
    // overdue.
    if (deadline && *deadline < now) {
      ++overdue;
      // Tested before on_silence, so an irreversible matter waits even if it says
      // take-recommended. A recommendation that is absent or 0 names no option and falls through
      // to waiting.
      if (e.class_ == "irreversible")
        state = "overdue: waits (irreversible)";
      else if (e.on_silence == "take-recommended" && e.recommend && *e.recommend != 0)
        state = "overdue: take option " + std::to_string(*e.recommend) + " and record it";
      else
        state = "overdue: waits (on_silence wait)";
    }
    rows.push_back(Json{{"title", e.title}, {"class", e.class_}, {"deadline", e.deadline}, {"state", state}});
  }
  return Json{{"open", open}, {"overdue", overdue}, {"rows", rows}};
}

ValueOrError r_escalations(const Beat& beat) {
  std::string why;
  auto cwd = current_dir(why);
  if (!cwd) return "unreadable (process cwd: " + why + ")";
  std::optional<fs::path> home;
  if (auto h = env::var("HOME")) home = fs::path(*h);
  auto scanned = escalation::scan(escalation::vault_dir_with_home(*cwd, home, "escalations"));
  // Reduces the scan error to its message, the form escalations_of takes, so both kinds of failure
  // are worded in one place.
  Result<std::vector<escalation::Escalation>, std::string> pages =
      scanned ? Result<std::vector<escalation::Escalation>, std::string>(std::move(*scanned))
              : Err(scanned.error().message());
  return escalations_of(pages, beat, std::chrono::system_clock::now());
}

// A lone row of unknown membership is treated as the failure of the whole attribution. With two or
// more rows the array passes through unchanged, even if one of them is unknown.
ValueOrError territory_of(Json rows) {
  if (rows.is_array() && rows.size() == 1 && member_ref(rows[0], "membership") == "unknown") {
    const Json& reason = member_ref(rows[0], "reason");
    return reason.is_string() ? reason.get<std::string>() : std::string("territory attribution unreadable");
  }
  return rows;
}

ValueOrError r_territory(const Ctx& ctx) {
  return territory_of(territory::territory_rows(ctx.cwd, paths::AgentsHome::from_env().registry_json()));
}

// A missing identity is answered here, before any status lookup is tried.
ValueOrError self_hold_of(const std::optional<std::string>& session_id) {
  if (!session_id) return std::string("current session identity is unavailable");
  auto status = mail_hold::self_status(*session_id);
  if (!status) return status.error();
  return Json::parse(*status);
}

ValueOrError r_self_hold() { return self_hold_of(claims::resolve_identity().session_id); }

}  // namespace jiv::lead_checkin
