// Pane output into the emulators and out as frames: each drain takes every
// queued chunk, renders each touched pane once for the clients that show it,
// answers the colour queries of panes nobody has focused, and mirrors the
// focused pane's modes to each client.
#include <cstdio>

#include "base/text/text.h"
#include "mux/server/connection.h"
#include "mux/server/core.h"
#include "mux/server/osc_reply.h"
#include "mux/settings/theme.h"

namespace jiv::mux_server {

using proto::ServerVariant;
using Clock = std::chrono::steady_clock;

namespace {
// The clock is steady, so the difference is never negative and the cast to unsigned keeps its
// value.
uint64_t ns_since(Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count());
}
}  // namespace

// Takes `first`, if given, ahead of the queue, then empties the queue without waiting. The result
// tells whether a chunk was taken at all, even one for a pane that is no longer known.
bool Core::drain_pty_output(mux_pty::OutputQueue& queue,
                            std::optional<std::pair<uint64_t, mux_pty::PaneChunk>> first) {
  // Panes are gathered in a set, so one that sent ten chunks is still rendered once, after the
  // last of them.
  std::set<uint64_t> touched;
  bool drained = false;
  auto one = [&](uint64_t id, mux_pty::PaneChunk& chunk) {
    drained = true;
    auto it = panes_.find(id);
    if (chunk.kind == mux_pty::PaneChunk::Size) {
      if (it == panes_.end()) return;
      // A size of 0 is raised to 1, so the emulator is never given an empty grid.
      it->second.terminal->resize(std::max<uint16_t>(chunk.rows, 1), std::max<uint16_t>(chunk.cols, 1));
      touched.insert(id);
      return;
    }
    // `insert` reports true only the first time an id is added, so the line is logged once for a
    // pane. Size chunks have returned by now and do not count as output.
    if (first_output_.insert(id).second)
      e2e_log("core loop: first output from pane " + std::to_string(id) + " (" + std::to_string(chunk.bytes.size()) +
              " bytes)");
    if (it != panes_.end()) {
      const auto start = Clock::now();
      it->second.terminal->feed(chunk.bytes);
      it->second.last_output_at = start;
      auto& n = *it->second.counters;
      n.bytes_in.fetch_add(chunk.bytes.size(), std::memory_order_relaxed);
      n.grid_updates.fetch_add(1, std::memory_order_relaxed);
      // Only the feeding is timed here; `broadcast_pane` adds the cost of rendering to the same
      // counter.
      n.cpu_ns.fetch_add(ns_since(start), std::memory_order_relaxed);
      touched.insert(id);
    } else if (auto p = pending_.find(id); p != pending_.end()) {
      // A pending pane has no emulator in `panes_` yet, so its bytes are kept in order in
      // `preload`, and it is not marked for rendering.
      p->second.preload += chunk.bytes;
    } else {
      return;
    }
    answer_colour_queries(id, chunk.bytes);
  };
  if (first) one(first->first, first->second);
  while (auto next = queue.try_recv()) one(next->first, next->second);
  for (auto id : touched) {
    broadcast_pane(id);
    publish_wait_tick(id);
  }
  if (!drained) return false;
  // Clients to drop are noted here and dropped after the loop, so that `clients_` is not changed
  // while it is walked.
  std::vector<uint64_t> gone;
  for (auto& c : clients_) {
    auto modes = focused_modes(c);
    if (!modes || *modes == c.last_modes) continue;
    const std::string bytes = vt::mode_diff(c.last_modes, *modes);
    // Modes can differ and still need no bytes. The new ones are then recorded without a message,
    // or the same comparison would be made at each drain.
    if (bytes.empty()) {
      c.last_modes = *modes;
      continue;
    }
    // `last_modes` moves on only once the message is queued, because the next diff starts from
    // what the client has been sent. A client whose outbox does not take it is dropped.
    if (c.outbox->try_push(server_msg(ServerVariant::ModeSync, {proto::Bytes(bytes.begin(), bytes.end())})) ==
        Outbox::Push::queued)
      c.last_modes = *modes;
    else
      gone.push_back(c.id);
  }
  for (auto id : gone) drop_client(id, true);
  if (!gone.empty()) push_layout(true);
  return true;
}

// The screen text costs a render, so it is made only while a wait listens.
void Core::publish_wait_tick(uint64_t pane) {
  auto feed = wait_ticks_.find(pane);
  auto it = panes_.find(pane);
  if (feed == wait_ticks_.end() || it == panes_.end() || feed->second->receiver_count() == 0) return;
  const vt::Pane& term = *it->second.terminal;
  auto screen = std::make_shared<const std::string>(term.screen_text());
  uint64_t seq = 0;
  BlockExit exit;
  // An open block gives its number and leaves `exit` at its default. Otherwise the last finished
  // block gives its number and its exit, with NoStatus when it ended without one. With no blocks
  // the number stays 0.
  if (const auto& open = term.open_block()) {
    seq = open->seq;
  } else if (!term.blocks().empty()) {
    const vt::Block& b = term.blocks().back();
    seq = b.seq;
    exit = b.exit ? BlockExit{BlockExit::Kind::Status, *b.exit} : BlockExit{BlockExit::Kind::NoStatus, 0};
  }
  feed->second->publish([&](WaitTick& t) {
    t.screen = std::move(screen);
    t.block_seq = seq;
    t.block_exit = exit;
  });
}

// Follows the client's viewed squad to its viewed tab and that tab's focused pane. If a link in
// that chain is gone the answer is none, and the caller leaves the client's modes as they were.
std::optional<vt::Modes> Core::focused_modes(const Client& c) const {
  const squad::Squad* s = ws_.squad(c.view_squad);
  if (!s) return std::nullopt;
  for (const auto& t : s->tabs) {
    if (t.id != c.view_tab) continue;
    auto p = panes_.find(t.focus);
    if (p == panes_.end()) return std::nullopt;
    return p->second.terminal->modes();
  }
  return std::nullopt;
}

void Core::broadcast_pane(uint64_t pane) {
  if (clients_.empty()) return;
  auto it = panes_.find(pane);
  if (it == panes_.end()) return;
  bool shown = false;
  // The binary search needs each client's `visible` list to be sorted.
  for (const auto& c : clients_)
    shown = shown || std::binary_search(c.visible.begin(), c.visible.end(), pane);
  // Leaving here saves the render when nobody shows the pane, and ensures that `last` is set by
  // the time it is used below.
  if (!shown) return;
  const auto start = Clock::now();
  std::vector<uint64_t> versions;
  proto::Frame frame = it->second.terminal->frame(versions);
  // Each showing client gets a copy but the last, which takes the frame itself.
  Client* last = nullptr;
  // A client is served only when the next one is found. With three showing clients, the first two
  // get copies and the third gets the moved frame after the loop.
  for (auto& c : clients_) {
    if (!std::binary_search(c.visible.begin(), c.visible.end(), pane)) continue;
    it->second.counters->frames_composited.fetch_add(1, std::memory_order_relaxed);
    if (last) last->outbox->put_frame(pane, frame, versions);
    last = &c;
  }
  last->outbox->put_frame(pane, std::move(frame), std::move(versions));
  it->second.counters->cpu_ns.fetch_add(ns_since(start), std::memory_order_relaxed);
}

void Core::answer_colour_queries(uint64_t pane, std::string_view bytes) {
  const auto queries = osc_reply::queries(bytes);
  if (queries.empty()) return;
  // A sized client's own terminal answers for the pane it focuses; a headless
  // client has no terminal, so its view never holds the answer back.
  for (const auto& c : clients_) {
    if (c.headless) continue;
    const squad::Squad* s = ws_.squad(c.view_squad);
    if (!s) continue;
    for (const auto& t : s->tabs)
      if (t.id == c.view_tab && t.focus == pane) return;
  }
  // Every pane answers with the default theme until per-directory themes arrive.
  const std::string reply = osc_reply::reply(queries, theme::from_name("").theme);
  auto it = panes_.find(pane);
  // A pane that is not in `panes_`, or that has no child, has nowhere to write the reply to.
  if (reply.empty() || it == panes_.end() || !it->second.child) return;
  (void)it->second.child->write_input(reply);
}

void Core::reconcile_grid_sizes() {
  for (auto& [id, p] : panes_) {
    // The wanted size is raised to 1 here just as in the resize below. Were it not, a pane with 0
    // rows would never match its 1-row emulator and would be resized on each call.
    if (!p.terminal || (p.terminal->rows() == std::max<uint16_t>(p.rows, 1) &&
                        p.terminal->cols() == std::max<uint16_t>(p.cols, 1)))
      continue;
    // A failed resize of the child is only reported; the emulator still takes the pane's size.
    if (p.child)
      if (auto r = p.child->resize(p.rows, p.cols, 0, 0); !r)
        std::fprintf(stderr, "jiv mux: grid reconcile resize failed: %s\n", r.error().text().c_str());
    p.terminal->resize(std::max<uint16_t>(p.rows, 1), std::max<uint16_t>(p.cols, 1));
  }
}

}  // namespace jiv::mux_server
