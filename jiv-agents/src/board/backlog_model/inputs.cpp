/*
 * Collects the board's inputs in two stages. gather runs the claim sweep on the calling thread,
 * then moves its results into a task on a second thread and waits for it. gather_blocking, the
 * default task, reads the rows first, from the graph store or an external tracker's snapshot,
 * because the board facts and the flow are computed from them. Without rows it stops early with
 * `fatal` set; later failures cost just their own part, mostly leaving a line in `errors` or a
 * reason in the flow.
 */
#include "board/backlog_model/inputs.h"

#include <chrono>
#include <exception>
#include <future>
#include <thread>

#include "board/store_client/store_client.h"
#include "mux/wire/places.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog_model {
namespace {

namespace fs = std::filesystem;

// A system clock set before 1970 gives a negative count, which is returned as 0.
std::int64_t now_seconds() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// The record of a gathering that read no rows: only the backend, the agents, the errors and why.
Inputs stopped_early(std::string backend, std::vector<proto::AgentRow> agents, std::vector<std::string> errors,
                     std::string fatal) {
  // What is not set here keeps its default: `now` is 0, the flow is null, and the rows and order
  // ids are empty.
  Inputs in;
  in.backend = std::move(backend);
  in.agents = std::move(agents);
  in.errors = std::move(errors);
  in.fatal = std::move(fatal);
  return in;
}

// The ledger's entries; an unreadable file gives none silently, a broken one a line.
Json ledger_entries(std::vector<std::string>& errors) {
  auto text = safe_read::read_regular(proto::resolved_state_root() / "ledger.json", safe_read::kStateDocCap);
  if (!text) return Json::array();
  std::string why;
  auto doc = json_text::parse(*text, &why);
  if (!doc) {
    errors.push_back("ledger unreadable: " + why);
    return Json::array();
  }
  // A document that parses but has no "entries" array counts as an empty ledger and adds no line.
  // Every path returns an array, so the flow request can rely on that shape.
  if (doc->is_object()) {
    auto it = doc->find("entries");
    if (it != doc->end() && it->is_array()) return std::move(*it);
  }
  return Json::array();
}

// Says why there is no flow within the flow value itself, as {"available":false,"reason":"..."},
// so these failures need no line in `errors`.
Json unavailable_flow(std::string reason) {
  Json f = Json::object();
  f["available"] = false;
  f["reason"] = std::move(reason);
  return f;
}

}  // namespace

Inputs gather_blocking(const fs::path& graph, std::vector<proto::AgentRow> agents, backlog_view::LiveClaims live_claims,
                       std::vector<std::string> errors, bool sweep_failed) {
  (void)sweep_failed;  // the sweep's own line is already first in `errors`
  std::string backend = "graph";
  const bool external = backlog_view::external_backend_selected();
  if (external) backend = env::var("JIV_TRACKER_BACKEND").value_or("");

  std::vector<Json> rows;
  if (external) {
    // A snapshot that cannot be read and one that does not parse both leave `doc` empty and end
    // the gathering. A parsed document that is not an object, or has no "entries", goes on with
    // zero rows instead.
    auto snapshot = backlog_view::read_snapshot();
    std::optional<Json> doc;
    if (snapshot) doc = json_text::parse(*snapshot, nullptr, json_text::Decoding::replace);
    if (!doc) return stopped_early(backend, std::move(agents), std::move(errors), "the tracker snapshot read failed");
    std::vector<std::string> problems;
    if (doc->is_object()) {
      auto stale = doc->find("stale_since");
      if (stale != doc->end() && stale->is_string())
        problems.push_back("tracker snapshot stale since " + stale->get<std::string>());
      auto errs = doc->find("errors");
      if (errs != doc->end() && errs->is_array())
        for (const auto& e : *errs)
          if (e.is_string()) problems.push_back(e.get<std::string>());
      auto entries = doc->find("entries");
      if (entries != doc->end() && entries->is_array())
        for (auto& e : *entries) rows.push_back(std::move(e));
    }
    // Placed in front, so the reader meets the stale line, then the tracker's own errors, then the
    // sweep's line that was already there.
    errors.insert(errors.begin(), problems.begin(), problems.end());
  } else {
    auto read = store_client::rows(graph, std::nullopt);
    if (!read) return stopped_early(backend, std::move(agents), std::move(errors), read.error());
    rows = std::move(*read);
  }

  Inputs in;
  in.backend = backend;
  // A version that cannot be read leaves the field empty without a line, since the rows are
  // already in hand.
  if (!external)
    if (auto v = store_client::version(graph)) in.store_version = *v;

  std::vector<std::string> claimed;
  claimed.reserve(live_claims.size());
  for (const auto& [id, holder] : live_claims) claimed.push_back(id);
  // An external backend's nodes are not in the graph, so its rows are sent along with the request;
  // for the graph backend `entries` stays empty. Json(rows) makes an array copy, as `rows` is
  // needed again below.
  std::optional<Json> entries;
  if (external) entries = Json(rows);
  // On failure the order ids stay empty, so the order map falls back on creation text alone.
  if (auto facts = store_client::board_facts(graph, claimed, entries)) {
    in.order_ids = std::move(facts->ids);
    in.underway.insert(facts->underway.begin(), facts->underway.end());
    in.effective_priority = std::move(facts->effective_priority);
  } else {
    errors.push_back("board order unavailable: " + facts.error());
  }

  // Read for both kinds of backend, so a broken ledger is reported even where its entries are not
  // used for a flow.
  Json ledger = ledger_entries(errors);
  if (external) {
    in.flow = unavailable_flow("no ledger flow on an external backend");
  } else if (auto f = store_client::flow(graph, std::move(ledger), Json(rows))) {
    in.flow = std::move(*f);
  } else {
    in.flow = unavailable_flow(f.error());
  }

  auto scope = backlog_view::board_scope_from_spawn_env();
  in.scope = std::move(scope.scope);
  in.scope_note = std::move(scope.description);
  in.now = now_seconds();
  // Moved only now, because the board facts and the flow both copy from `rows` above.
  in.rows = std::move(rows);
  in.live_claims = std::move(live_claims);
  in.agents = std::move(agents);
  in.errors = std::move(errors);
  return in;
}

Inputs gather(const fs::path& graph, std::vector<proto::AgentRow> agents, const BlockingGather& blocking) {
  backlog_view::LiveClaims claims;
  std::vector<std::string> errors;
  bool failed = false;
  if (auto swept = backlog_view::run_claim_sweep()) {
    claims = std::move(*swept);
  } else {
    failed = true;
    errors.emplace_back("claim sweep failed; claims shown from graph status only");
  }
  // The blocking work owns everything it is handed, so nothing is shared while it runs.
  std::packaged_task<Inputs()> task([&blocking, path = fs::path(graph), agents = std::move(agents),
                                     claims = std::move(claims), errors = std::move(errors), failed]() mutable {
    // `blocking` is held by reference, which is valid because gather joins the thread before it
    // returns.
    return blocking(path, std::move(agents), std::move(claims), std::move(errors), failed);
  });
  // The future must be taken before the task is moved into the thread, as a moved-from task has no
  // state to give one.
  auto result = task.get_future();
  std::thread worker(std::move(task));  // std::system_error when no thread can start
  // Joined before the result is read, because get() may rethrow and leaving the scope with a
  // joinable thread would end the program.
  worker.join();
  try {
    // An exception thrown in the worker was stored by the task and comes out here, on the calling
    // thread.
    return result.get();
  } catch (const std::exception& e) {
    Inputs empty;
    empty.errors.push_back(std::string("the model gather task failed: ") + e.what());
    return empty;
  } catch (...) {
    Inputs empty;
    empty.errors.emplace_back("the model gather task failed: unknown error");
    return empty;
  }
}

}  // namespace jiv::backlog_model
