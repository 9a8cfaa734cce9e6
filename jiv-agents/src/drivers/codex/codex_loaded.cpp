/*
 * Lists the threads an app-server holds loaded, in two passes over one connection: first every
 * listing page, then one read per distinct thread for its working directory. One deadline covers
 * connecting and each wait, and request ids rise by one across both passes. A failure while
 * listing ends the discovery with a reason code, but a failed read leaves only that thread's
 * directory empty. The remaining functions answer narrower questions, or build a JSON block, from
 * the same result.
 */
#include "drivers/codex/codex_loaded.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "drivers/codex/codex_inject.h"
#include "drivers/codex/internal/app_server_wait.h"

namespace jiv::codex_inject {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The reply carrying `id`, or the reason: a wait that outlives the discovery's
// deadline is an I/O failure like any other.
Result<std::string, std::string> reply_by(AppServerConn& conn, std::uint64_t id, Clock::time_point deadline) {
  auto r = internal::wait_for_id(conn, Json(id), deadline);
  if (std::holds_alternative<internal::TimedOut>(r)) return tl::make_unexpected(std::string("io-error"));
  if (auto* e = std::get_if<ReviewStartError>(&r)) return tl::make_unexpected(e->text);
  // The two failure alternatives have been ruled out above, so the variant holds the reply text
  // here.
  return std::move(std::get<std::string>(r));
}

}  // namespace

Result<std::vector<LoadedThread>, std::string> discover(const fs::path& socket, Clock::time_point deadline) {
  auto now = Clock::now();
  // Checked first so that the time left handed to the connect is positive.
  if (now >= deadline) return tl::make_unexpected(std::string("io-error"));
  auto conn = connect_app_server(socket, deadline - now);
  // A connect that runs out of time is reported as "io-error", the same code a late reply gives.
  // The kind is tested too, so a server whose own message is "timeout" keeps its text.
  if (!conn) return tl::make_unexpected(conn.error().kind == ReviewStartError::Kind::Reason &&
                                                conn.error().text == "timeout"
                                            ? std::string("io-error")
                                            : conn.error().text);
  // Numbers start at 2. The initialize request uses the string id "init", so it cannot clash with
  // them.
  std::uint64_t next_id = 2;
  std::optional<std::string> cursor;
  // The set cursors catches a listing that loops, and seen drops repeated threads, while the
  // vector ids keeps first-seen order, which a set would lose.
  std::set<std::string> cursors, seen;
  std::vector<std::string> ids;
  bool complete = false;
  for (int pages = 0; pages < kMaxLoadedPages && !complete;) {
    ++pages;
    if (!conn->send_text(loaded_list_request_json(next_id, cursor))) return tl::make_unexpected(std::string("io-error"));
    auto reply = reply_by(*conn, next_id, deadline);
    if (!reply) return tl::make_unexpected(reply.error());
    auto page = parse_loaded_list_response(*reply);
    if (!page) return tl::make_unexpected(std::string("rpc-error"));
    for (auto& id : page->ids)
      if (seen.insert(id).second) ids.push_back(id);
    ++next_id;
    if (!page->next_cursor) {
      complete = true;
    } else {
      // A cursor handed out before would lead back to a page already read, so the listing is
      // refused at once instead of running to the page limit.
      if (!cursors.insert(*page->next_cursor).second) return tl::make_unexpected(std::string("rpc-error"));
      cursor = page->next_cursor;
    }
  }
  // Reached when the 64th page still names a next cursor. The ids gathered so far are discarded,
  // since a cut-off list would pass for a full one.
  if (!complete) return tl::make_unexpected(std::string("rpc-error"));
  std::vector<LoadedThread> out;
  for (const auto& id : ids) {
    if (!conn->send_text(thread_read_request_json(next_id, id))) return tl::make_unexpected(std::string("io-error"));
    auto reply = reply_by(*conn, next_id, deadline);
    ++next_id;
    std::string cwd;
    // An error is dropped on purpose at this point: the thread is known to be loaded, so it stays
    // in the result with an empty directory.
    if (reply) cwd = parse_thread_read_cwd(*reply).value_or("");
    out.push_back({id, std::move(cwd)});
  }
  return out;
}

Result<std::vector<LoadedThread>, std::string> discover_loaded_threads() {
  return discover(codex_app_server_socket_path(), Clock::now() + kDiscoveryLimit);
}

// Uses the ordered JSON type so the keys come out in the order they are assigned; the tests
// compare the dumped text.
nlohmann::ordered_json loaded_threads_block(const Result<std::vector<LoadedThread>, std::string>& result) {
  nlohmann::ordered_json b = nlohmann::ordered_json::object();
  if (!result) {
    b["available"] = false;
    b["reason"] = result.error();
    return b;
  }
  b["available"] = true;
  b["threads"] = nlohmann::ordered_json::array();
  for (const auto& t : *result) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["session_id"] = t.session_id;
    row["cwd"] = t.cwd;
    b["threads"].push_back(std::move(row));
  }
  return b;
}

Result<bool, std::string> thread_loaded(std::string_view thread_id) {
  auto threads = discover_loaded_threads();
  if (!threads) return tl::make_unexpected(threads.error());
  // Ids are compared exactly, including case. A failed discovery was returned above, so false
  // means the full listing lacked the id.
  for (const auto& t : *threads)
    if (t.session_id == thread_id) return true;
  return false;
}

Result<std::set<std::string>, std::string> loaded_thread_ids() {
  auto threads = discover_loaded_threads();
  if (!threads) return tl::make_unexpected(threads.error());
  std::set<std::string> ids;
  for (const auto& t : *threads) ids.insert(t.session_id);
  return ids;
}

}  // namespace jiv::codex_inject
