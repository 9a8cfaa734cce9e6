#include "mux/server/board_reader.h"

#include <pthread.h>

#include <cstdio>
#include <new>
#include <stdexcept>
#include <thread>

#include "base/json_text/json_text.h"
#include "board/backlog_view/scope.h"
#include "board/backlog_view/sources.h"
#include "board/store_client/store_client.h"
#include "mux/server/core.h"

namespace jiv::mux_server::board_reader {

namespace {
using Clock = std::chrono::steady_clock;

// A job that ends abnormally (no memory, a thread that cannot start) counts as
// a failed one: no result, and the reader goes on.
template <typename F>
auto guarded(const F& job) -> decltype(job()) {
  try {
    return job();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

const std::vector<std::string>& node_fields() {
  static const auto* fields = new std::vector<std::string>{
      "id",         "status",     "_status",   "slug",       "priority", "project",
      "rank",       "created_at", "type",      "completed_at", "queued_at", "blocked_by",
      "parent",     "plan_path",  "pr_url",    "pr_number",  "locked_by_harness_session", "sessions"};
  return *fields;
}

Reader::Reader(Sources sources, backlog_view::BoardScope scope)
    : src_(std::move(sources)), state_(backlog_view::ReaderState::with_scope(std::move(scope))) {
  next_sweep_ = next_tracker_ = src_.monotonic();
}

void Reader::sweep_claims() {
  const auto now = src_.monotonic();
  if (now < next_sweep_) return;
  next_sweep_ = now + kSweepPeriod;
  if (auto claims = guarded(src_.sweep)) {
    sweep_failures_ = 0;
    if (sweep_warned_) {
      sweep_warned_ = false;
      src_.print("jiv mux: claim sweep recovered");
    }
    overlay_ = std::move(*claims);
    return;
  }
  if (sweep_failures_ < UINT32_MAX) ++sweep_failures_;
  // The first two failures in a row are passing hiccups; the third is a streak, said once.
  if (sweep_failures_ >= 3 && !sweep_warned_) {
    sweep_warned_ = true;
    src_.print("jiv mux: claim sweep failed; keeping last-good overlay");
  }
}

bool Reader::pass() {
  sweep_claims();
  std::optional<backlog_view::Version> stamp;
  std::optional<std::string> text;
  if (src_.external) {
    const auto now = src_.monotonic();
    if (now >= next_tracker_) {
      next_tracker_ = now + kTrackerPeriod;
      ++generation_;
      tracker_read_ = false;
    }
    stamp = backlog_view::Version{generation_, 0};
    // One read per generation, even a failed one: the tracker is not asked again for 10 s.
    if (stamp != held_ && !tracker_read_) {
      tracker_read_ = true;
      text = guarded(src_.tracker);
    }
  } else {
    stamp = guarded(src_.version);
    if (stamp != held_) text = guarded(src_.nodes);
  }
  if (stamp) {
    if (stamp != held_ && text) held_ = stamp;
  } else {
    held_.reset();
  }
  auto board = state_.tick(stamp, std::move(text), overlay_);
  if (!board) return true;
  msg::Backlog m{std::move(board->cards), std::move(board->lane_counts), overlay_.value_or(backlog_view::LiveClaims{}),
                 std::move(board->pr_map), std::move(board->session_map), board->stale};
  return src_.send(std::move(m));
}

void Reader::run(ClientCount& count, std::chrono::milliseconds period) {
  uint64_t seen = 0;
  auto next = Clock::now();  // the first tick is at once
  for (;;) {
    const ClientCount::Wake w = count.wait_until(next, seen);
    if (w == ClientCount::Wake::closed) return;
    // A late pass moves the next tick one period on from itself, so missed ticks
    // never come in a burst; a change of the count passes at once, off the ticks.
    if (w == ClientCount::Wake::due) next = Clock::now() + period;
    if (count.current() == 0) continue;
    try {
      if (!pass()) return;
    } catch (const std::bad_alloc&) {
      // A pass that found no memory is given up; the next one starts afresh.
    }
  }
}

Sources live_sources(std::filesystem::path graph, bool external, std::function<bool(msg::Backlog)> send) {
  Sources s;
  s.version = [graph]() -> std::optional<backlog_view::Version> {
    auto v = store_client::version(graph);
    if (!v) return std::nullopt;
    return backlog_view::Version{*v, 0};
  };
  s.nodes = [graph]() -> std::optional<std::string> {
    store_client::NodesQuery q;
    q.filter = json_text::Json::object();
    q.include_archived = true;
    q.fields = node_fields();
    auto page = store_client::nodes(graph, q);
    if (!page) return std::nullopt;
    json_text::Json entries = json_text::Json::array();
    for (auto& n : page->nodes) entries.push_back(std::move(n));
    json_text::Json doc = json_text::Json::object();
    doc["entries"] = std::move(entries);
    return json_text::compact_dumps(doc, false);
  };
  s.tracker = [] { return backlog_view::read_snapshot(); };
  s.sweep = [] { return backlog_view::run_claim_sweep(); };
  s.send = std::move(send);
  s.print = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  s.monotonic = [] { return Clock::now(); };
  s.external = external;
  return s;
}

void spawn(std::shared_ptr<Inbox> inbox, std::shared_ptr<ClientCount> count) {
  auto send = [inbox](msg::Backlog m) { return inbox->send_waiting(CoreMsg(std::move(m))); };
  std::thread t([inbox, count, send = std::move(send)]() mutable {
    const backlog_view::ResolvedScope scope = backlog_view::board_scope_from_spawn_env();
    std::fprintf(stderr, "jiv mux: backlog board scope: %s\n", scope.description.c_str());
    try {
      Reader reader(live_sources(backlog_view::graph_path(), backlog_view::external_backend_selected(),
                                 std::move(send)),
                    scope.scope);
      reader.run(*count);
    } catch (const std::bad_alloc&) {
      // No memory even for the reader's own state: the lane stays as it was; the server goes on.
      std::fprintf(stderr, "jiv mux: the backlog board reader stopped: out of memory\n");
    }
  });
  pthread_setname_np(t.native_handle(), "jiv-mux-board");
  t.detach();
}

}  // namespace jiv::mux_server::board_reader
