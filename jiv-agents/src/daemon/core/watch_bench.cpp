// An unchanged agent.watch: the handler and its answer's frame round trip,
// beside one stat of the registry store and a frame round trip of the same size.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/testkit/bench_util.h"
#include "daemon/core/watch.h"
#include "protocol/wire/protocol.h"
#include "registry/state/registry_read.h"
#include "registry/state/update.h"

namespace fs = std::filesystem;
using namespace jiv;

namespace {

// Writes `body` as one frame on one end of the pair and reads it back on the other.
bool frame_round_trip(int a, int b, const std::string& body) {
  // One thread drives both ends, so the whole frame must fit in the socket's buffer: a larger one
  // would block the write with nobody reading yet.
  if (!protocol::write_frame(a, body)) return false;
  return static_cast<bool>(protocol::read_frame(b));
}

}  // namespace

int main() {
  // The process id keeps two runs at the same time out of each other's directory.
  const fs::path home = fs::path(bench::scratch_dir()) / ("watch-bench-" + std::to_string(::getpid()));
  fs::create_directories(home / ".jiv" / "agents");
  // The home is set before from_env below reads it; in the other order the seeding would go to
  // another home.
  bench::point_home_at(home.string());
  daemon::Ctx ctx{std::nullopt, paths::AgentsHome::from_env(), {}, {}, std::nullopt, {}};
  const fs::path registry = ctx.home.registry_json();
  auto seeded = state::update_registry(registry, [](state::Registry& r) {
    for (int i = 0; i < 50; ++i) {
      state::RegistryEntry e;
      e.name = "agent-" + std::to_string(i);
      e.cwd = "/w";
      e.harness = "codex";
      // Starting at 1000 keeps the number at four digits, so the ids are distinct and equally
      // long: i = 7 gives 00001007-aaaa-4aaa-8aaa-000000000000.
      e.harness_session_id = "0000" + std::to_string(1000 + i) + "-aaaa-4aaa-8aaa-000000000000";
      e.status = state::AgentStatus::Live;
      r.agents.push_back(e);
    }
  });
  if (!seeded) {
    std::fputs("could not seed the registry\n", stderr);
    return 1;
  }
  protocol::Request req;
  req.id = 1;
  req.method = "agent.watch";
  auto first = daemon::handle_watch(ctx, req);
  // The first answer's token goes back as since, so with no further write each later call takes
  // the short path with a null doc.
  req.params = json_text::Json{{"since", first.result->at("version")}};
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
  // Built once, outside the timed calls, so the floor moves a frame of the same size without
  // paying for the handler.
  const std::string unchanged = protocol::response_body(daemon::handle_watch(ctx, req));
  const auto db = registry_read::database_path(registry);
  const fs::path store = db ? *db : registry;
  auto runs = bench::time_calls_in_turn(
      {[&] {
         auto answer = daemon::handle_watch(ctx, req);
         // A full document here would mean the timing covers the long path, so the figure would
         // not be for an unchanged watch.
         if (!answer.result || !answer.result->at("doc").is_null()) std::fputs("the watch saw a change\n", stderr);
         (void)frame_round_trip(pair[0], pair[1], protocol::response_body(answer));
       },
       [&] {
         struct stat st {};
         (void)::stat(store.c_str(), &st);
         (void)frame_round_trip(pair[0], pair[1], unchanged);
       }},
      2000);
  bench::report("unchanged agent.watch vs one stat of the registry store and a frame round trip (goal <= 2x)", runs[0],
                runs[1]);
  fs::remove_all(home);
  return 0;
}
