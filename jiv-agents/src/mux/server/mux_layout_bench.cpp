// One layout push to 4 clients viewing a tab of 16 panes beside encoding that
// tab's Layout message once (goal at most 2x): the clients of one tab share one
// build, so the push costs about one message whatever the number of viewers.
#include <cstdio>
#include <filesystem>

#include "base/testkit/bench_util.h"
#include "mux/server/core.h"

namespace ms = jiv::mux_server;
using namespace jiv::bench;

// Everything runs in one process: a Core gets real child processes as panes, and the four clients
// are plain Outbox objects, so no socket cost enters the figures. The setup order is fixed: panes
// first, then clients, then one drain, and only then the timed calls.
int main() {
  const std::string scratch = scratch_dir() + "/mux_layout_bench";
  std::filesystem::create_directories(scratch);
  auto published = std::make_shared<ms::Published>();
  ms::Core core("bench", scratch + "/bench.sock", published);
  jiv::mux_pty::PaneChannels channels;
  for (uint64_t id = 1; id <= 16; ++id) {
    auto child = jiv::mux_pty::LocalPty::spawn_cmd_with_permit({"sleep", "600"}, 24, 80, std::nullopt, "bench", id,
                                                               channels, {});
    if (!child || !core.register_pane(id, std::make_unique<jiv::mux_pty::PtyShell>(std::move(*child)), 24, 80, "")) {
      std::fprintf(stderr, "layout bench: pane %llu did not start\n", static_cast<unsigned long long>(id));
      return 1;
    }
    // Pane 1 opens the workspace the later panes are placed in, so it has to come first. Split
    // directions then alternate: pane 2 goes Right, pane 3 Down, and so on to pane 16, Right.
    if (id == 1)
      core.add_workspace("/bench/app", id);
    else if (!core.place_spawned_pane(1, "", id, id % 2 ? jiv::tree::Dir::Down : jiv::tree::Dir::Right))
      return 1;
  }
  std::vector<std::shared_ptr<ms::Outbox>> boxes;
  for (uint64_t c = 1; c <= 4; ++c) {
    boxes.push_back(std::make_shared<ms::Outbox>());
    core.handle_msg(ms::msg::Attach{"/bench/app", "/bench/app", boxes.back(), c, 120, 400});
  }
  // Empties each outbox until it reports wait. It also runs inside the timed push, so no round
  // starts with messages left from the one before.
  auto drain = [&] {
    for (auto& b : boxes)
      while (b->next().kind != ms::Outbox::Step::Kind::wait) {}
  };
  // Discards what attaching queued, so the first timed push starts from empty outboxes.
  drain();
  const auto& client = core.clients().front();
  const auto& tab = core.workspaces().squad(client.view_squad)->tabs.front();
  const auto area = core.tab_area(tab.id);
  const auto rects = jiv::tree::layout(tab.root, jiv::tree::Rect{0, 0, area.first, area.second});
  // Built once outside the timed calls, so the second figure is encoding alone.
  const auto msg = core.layout_msg_for(client.view_squad, client.view_tab, rects, tab.focus, area);
  size_t pushed = 0;
  auto stats = time_calls_in_turn({[&] {
                                     core.push_layout(false);
                                     drain();
                                     pushed += core.clients().size();
                                   },
                                   [&] { (void)jiv::proto::encode_msg(msg); }},
                                  2000);
  // Clients are counted after each push, so a loss in any round lowers the sum: 2000 rounds must
  // give 8000.
  if (core.clients().size() != 4 || pushed != 4 * static_cast<size_t>(jiv::bench::rounds(2000))) {
    std::fprintf(stderr, "layout bench: a client was dropped\n");
    return 1;
  }
  report("push_layout to 4 clients x 16 panes vs one encoding of that Layout (goal <= 2x)", stats[0], stats[1]);
  return 0;
}
