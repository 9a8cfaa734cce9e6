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

// A run that cannot measure what it says stops, saying why.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_mux_rows: %s\n", why.c_str());
  std::exit(1);
}

std::string version_text(const std::optional<agents_view::FileStamp>& s) {
  if (!s) return "none";
  return std::to_string(s->secs) + "." + std::to_string(s->nanos) + "/" + std::to_string(s->len);
}

void tick_beside_decode(int rows) {
  const std::string text = state::testing::sample_registry_text(rows);
  const uint64_t now = time_text::now_epoch_secs();
  agents_view::ReaderState state;
  const agents_view::FileStamp stamp{1, 0, text.size()};
  if (!state.tick({stamp, text}, {}, {}, now)) fail("the first tick published no rows");
  auto timed =
      time_calls_in_turn({[&] {
                            // The same stamps as held: the tick re-derives, overlays and merges, then compares.
                            (void)state.tick({stamp, std::nullopt}, {}, {}, now);
                            if (!state.registry_rows || state.registry_rows->size() != static_cast<size_t>(rows))
                              fail("an unchanged tick lost rows");
                          },
                          [&] {
                            auto doc = state::decode_registry_text(text);
                            if (!doc || doc->agents.size() != static_cast<size_t>(rows))
                              fail("the sample registry did not decode");
                          }},
                         60);
  report("agent rows tick, unchanged registry (" + std::to_string(rows) + " rows) vs decoding it (goal <= 3x)",
         timed[0], timed[1]);
}

}  // namespace

int main() {
  // Each line shows as it is written, so a run that stops shows how far it came.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  own_the_daemons();
  // The sample rows claim to be busy under pids that are not theirs: a start-up
  // reconcile would rewrite them under the watch being measured.
  ::setenv("JIV_AGENTS_NO_STARTUP_RECONCILE", "1", 1);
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
  if (!stored) fail("could not store the registry: " + stored.error().message());
  auto started = time_command({bin_dir() + "/jiv-agents", "list", "--json", "--no-discovered"}, 1);
  (void)started;
  const fs::path sock = agents_view::supervisor_sock_path();
  auto first = agents_view::watch_registry(sock, std::nullopt);
  if (!first || !first->stamp)
    fail(std::string("the daemon did not answer the watch: ") + (first ? "no version" : first.error().c_str()));
  const auto held = first->stamp;
  auto timed = time_calls_in_turn({[&] {
                                     auto w = agents_view::watch_registry(sock, held);
                                     if (!w) fail("the watch failed: " + w.error());
                                     if (w->bytes)
                                       fail("the registry changed under the watch, from version " + version_text(held) +
                                            " to " + version_text(w->stamp));
                                   },
                                   [&] {
                                     if (auto l = agents_view::agent_list_rpc(sock); !l)
                                       fail("the agent list failed: " + l.error());
                                   }},
                                  100);
  report("unchanged agent.watch round trip vs agent.list of the same 1000 rows (goal <= 0.5x)", timed[0], timed[1]);
  return 0;
}
