// The agent rows reader's two recurring costs: one tick over an unchanged
// registry (the rows are derived again every second, since they depend on the
// time) beside decoding the same document alone, at two sizes so a cost that
// grows faster than the rows shows; and an unchanged registry watch, which
// carries no document, beside an agent list of the same registry.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testkit/bench_util.h"
#include "base/time_text/time_text.h"
#include "mux/rows/daemon_link.h"
#include "mux/rows/reader.h"
#include "mux/rows/registry_rows.h"
#include "registry/row/registry_doc.h"
#include "registry/row/testing/sample_registry.h"
#include "registry/state/update.h"

namespace {

namespace fs = std::filesystem;
using namespace jiv;
using namespace jiv::bench;

void tick_beside_decode(int rows) {
  const std::string text = state::testing::sample_registry_text(rows);
  const uint64_t now = time_text::now_epoch_secs();
  agents_view::ReaderState state;
  const agents_view::FileStamp stamp{1, 0, text.size()};
  if (!state.tick({stamp, text}, {}, {}, now)) std::abort();
  auto timed =
      time_calls_in_turn({[&] {
                            // The same stamps as held: the tick re-derives, overlays and merges, then compares.
                            (void)state.tick({stamp, std::nullopt}, {}, {}, now);
                            if (!state.registry_rows || state.registry_rows->size() != static_cast<size_t>(rows))
                              std::abort();
                          },
                          [&] {
                            auto doc = state::decode_registry_text(text);
                            if (!doc || doc->agents.size() != static_cast<size_t>(rows)) std::abort();
                          }},
                         60);
  report("agent rows tick, unchanged registry (" + std::to_string(rows) + " rows) vs decoding it (goal <= 3x)",
         timed[0], timed[1]);
}

}  // namespace

int main() {
  own_the_daemons();
  const fs::path scratch = fs::path(scratch_dir()) / "mux-rows-bench";
  fs::remove_all(scratch);
  fs::create_directories(scratch / "home");
  point_home_at((scratch / "home").string());
  ::setenv("JIV_AGENTS_DAEMON_BIN", (bin_dir() + "/jiv-agents-daemon").c_str(), 1);

  tick_beside_decode(200);
  tick_beside_decode(1000);

  // A registry of 1,000 rows in the store, then the daemon that serves it.
  const fs::path registry = agents_view::registry_path();
  auto doc = state::decode_registry_text(state::testing::sample_registry_text(1000));
  if (!doc) return 1;
  auto stored = state::update_registry(registry, [&](state::Registry& r) { r.agents = doc->agents; });
  if (!stored) {
    std::fprintf(stderr, "could not store the registry: %s\n", stored.error().message().c_str());
    return 1;
  }
  auto started = time_command({bin_dir() + "/jiv-agents", "list", "--json", "--no-discovered"}, 1);
  (void)started;
  const fs::path sock = agents_view::supervisor_sock_path();
  auto first = agents_view::watch_registry(sock, std::nullopt);
  if (!first || !first->stamp) {
    std::fprintf(stderr, "the daemon did not answer the watch: %s\n", first ? "no version" : first.error().c_str());
    return 1;
  }
  const auto held = first->stamp;
  auto timed = time_calls_in_turn({[&] {
                                     auto w = agents_view::watch_registry(sock, held);
                                     if (!w || w->bytes) std::abort();
                                   },
                                   [&] {
                                     if (!agents_view::agent_list_rpc(sock)) std::abort();
                                   }},
                                  100);
  report("unchanged agent.watch round trip vs agent.list of the same 1000 rows (goal <= 0.5x)", timed[0], timed[1]);
  return 0;
}
