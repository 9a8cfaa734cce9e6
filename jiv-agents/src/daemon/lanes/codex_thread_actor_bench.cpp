// One turn through a thread actor (queue the message, start the turn, route its
// completion back to the caller) beside the same turn driven directly on one
// connection (write turn/start, read until the completion), against the same
// stand-in server: the actor's own cost over the exchange itself.
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/testkit/bench_util.h"
#include "daemon/lanes/codex_thread_actor.h"
#include "daemon/lanes/lane_thread.h"
#include "daemon/lanes/thread_requests.h"
#include "fakes/codex_app_server.h"

// Both sides run 300 turns, each on its own connection, and a failure on either one exits with 1
// before a figure is reported.
int main() {
  using namespace jiv;
  using namespace jiv::bench;
  const std::string dir = scratch_dir() + "/codex_thread_actor_bench";
  // Clears what an earlier run left, a socket file included, before the server is given its path
  // there.
  std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
  fakes::FakeAppServer server(dir + "/control.sock");
  // The turn id comes from the request id, so request 7 gets turn "t7". Reply and completion go
  // out together, so one written request is enough to finish a turn.
  server.set_script([](const std::string&, const std::string& method, const std::string& id) {
    using fakes::AppFrame;
    if (method == "initialize") return std::vector<AppFrame>{AppFrame::of(R"({"id":"init","result":{}})")};
    if (method != "turn/start") return std::vector<AppFrame>{};
    const std::string turn = "t" + id;
    return std::vector<AppFrame>{AppFrame::of("{\"id\":" + id + ",\"result\":{\"turn\":{\"id\":\"" + turn + "\"}}}"),
                                 AppFrame::of(R"({"method":"turn/completed","params":{"turn":{"id":")" + turn +
                                              R"(","status":"completed","items":[{"text":"ok"}]}}})")};
  });
  const int runs = 300;

  auto direct = lanes::LaneThread::connect(server.socket(), dir, std::nullopt);
  if (!direct) return 1;
  auto baseline = time_calls(
      [&] {
        const uint64_t id = direct->conn.take_id();
        auto req = lanes::turn_start_request_json_full(id, "th", "hello", std::nullopt, {}, nullptr, {});
        if (!direct->request(req, id)) std::exit(1);
        // The completion follows the reply that `request` returned on, so it is still to be read
        // here; frames that don't parse as a completion are passed over.
        for (;;) {
          auto frame = codex_thread::read_value(direct->conn, std::chrono::seconds(10));
          if (!frame) std::exit(1);
          if (codex_thread::parse_turn_completed_value(*frame)) break;
        }
      },
      runs);

  auto t = lanes::LaneThread::connect(server.socket(), dir, std::nullopt);
  if (!t) return 1;
  // No thread/start is sent, so the id is set by hand, and before the move, after which `t` no
  // longer owns the connection.
  t->conn.thread_id = "th";
  auto actor = lanes::into_actor(std::move(*t), nullptr, nullptr);
  auto subject = time_calls(
      [&] {
        auto reply = actor->submit("hello");
        if (!reply) std::exit(1);
        // Uses the same ten-second limit as the direct side's read.
        if (lanes::wait_turn(*reply, std::chrono::milliseconds(10000)).kind != lanes::TurnWait::Kind::Receipt)
          std::exit(1);
      },
      runs);
  report("codex thread actor turn vs direct turn on one connection", subject, baseline);
  (void)actor->shutdown();
  return 0;
}
