// The mirror step of a delivered stream turn: the recipient's reply written as a
// turn of its own into the sender's live stream session.

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "client/rpc/client.h"
#include "daemon/context/registry_access.h"
#include "daemon/lanes/stream_client.h"
#include "daemon/switchboard/internal/request_state.h"
#include "daemon/switchboard/switchboard.h"
#include "daemon/thread_row/thread_identity.h"

namespace jiv::daemon {

namespace fs = std::filesystem;

// The deadline is taken before the connect, so time spent connecting is lost to the write and the
// read, which share whatever is left. Success means the worker acknowledged the turn, not that it
// has finished it.
Result<void, std::string> mirror_into(const fs::path& socket, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kMirrorWait;
  auto fd = client::connect_unix(socket);
  if (!fd) return Err("mirror target unreachable: " + fd.error().message());
  // Closes the socket on the failure returns below as well as on success. It is built after the
  // connect check, so it holds an open descriptor.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  protocol::Json params = protocol::Json::object();
  params["text"] = text;
  if (auto w = protocol::write_request(*fd, protocol::Request{1, "stream.write_turn", params}, deadline); !w) {
    if (w.error().timed_out) return Err(std::string("mirror timed out"));
    return Err("mirror write failed: " + w.error().message());
  }
  auto r = protocol::read_response(*fd, deadline);
  if (!r) {
    if (r.error().timed_out) return Err(std::string("mirror timed out"));
    return Err("no mirror ack: " + r.error().message());
  }
  // An answer carrying an error counts as a failed mirror: "busy" comes back as "mirror rejected:
  // busy".
  if (r->error) return Err("mirror rejected: " + r->error->text);
  return {};
}

bool internal::mirror_reply(const Ctx& ctx, const TurnRequest& t, const std::string& reply) {
  // The names are swapped against the delivery itself, because here the original sender is the one
  // being written to.
  auto demote = [&](const std::string& reason) {
    ctx.emitter.emit("agent_deliver_demoted", json_obj({{"name", t.from},
                                                        {"from_name", t.to},
                                                        {"transport", "switchboard-mirror"},
                                                        {"reason", reason}}));
  };
  // The registry is read again because the sender may have been removed or re-created since the
  // turn was sent; the identity check below then skips the mirror without an event.
  auto registry = load_registry_offloaded(ctx.home.registry_json());
  if (!registry) {
    demote("registry re-read failed: " + registry.error().message());
    return false;
  }
  const auto* sender = registry->find(t.from);
  if (!sender || !switchboard_identity_matches(*sender, t.from_identity)) return false;
  if (thread_row::effective_harness(*sender) != "claude") return false;
  auto socket = worker_socket(ctx, *sender);
  if (!socket || !lanes::is_live_stream_thread(*socket)) return false;
  auto written = mirror_into(*socket, reply);
  if (!written) {
    demote(written.error());
    return false;
  }
  return true;
}

}  // namespace jiv::daemon
