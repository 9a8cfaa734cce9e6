/*
 * Sends one request to the store of a graph and returns its result or an error line. The request
 * goes over the graph's Unix socket to a running keeper; when nothing listens there, a one-shot
 * worker process gets the same JSON body on its standard input. Both ways end in interpret_reply,
 * so callers see the same outcomes whichever one answered.
 */
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "board/store_client/internal/process_state.h"
#include "board/store_client/store_client.h"
#include "mux/settings/companions.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/fd/fd.h"
#include "worker/store_keeper/store_socket.h"

namespace jiv::store_client {

namespace fs = std::filesystem;

namespace {

// The one-shot worker is bounded so a wedged store cannot hold the caller for good.
constexpr std::uint64_t kExecTimeoutSecs = 120;

// Copied into a string at once, because strerror may reuse its buffer on the next call.
std::string os_text(int err) { return std::strerror(err); }

// The id can be fixed, since each connection or worker process carries a single request.
std::string request_body(std::string_view method, Json params) {
  Json req = Json::object();
  req["id"] = 1;
  req["method"] = std::string(method);
  req["params"] = std::move(params);
  return json_text::compact_dumps(req, false);
}

// A graph path as UTF-8 text for the worker's argument; a path that is not
// valid UTF-8 is passed as the empty text.
std::string utf8_or_empty(const fs::path& p) {
  // The lead byte gives the sequence length: 0xC3 shifted right by 5 is 6, so two bytes are
  // expected, and the second must start with the bits 10. A stray continuation byte gives length 0
  // and ends the check.
  const std::string& s = p.native();
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return {};
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return {};
    i += n;
  }
  return s;
}

Result<void, std::string> set_timeouts(int fd) {
  int ms = internal::io_timeout_ms.load();
  // The setting is in milliseconds and timeval wants seconds and microseconds: 1500 becomes 1 s
  // and 500000 µs. The limit applies to each blocking read or write, not to the whole exchange.
  timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Err(os_text(errno));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return Err(os_text(errno));
  return {};
}

}  // namespace

fs::path store_socket_for(const fs::path& graph) { return store_keeper::store_socket_for(graph); }

// A stream socket may return fewer bytes than asked for, so this reads on until `len` have
// arrived. A signal just repeats the read; a receive timeout ends it as an ordinary error. A
// length of 0 succeeds without reading.
Result<void, std::string> read_exact(int fd, char* out, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, out + got, len - got);
    if (n == 0) return Err(std::string("keeper closed the connection mid-frame"));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// Only a boolean true in `ok` counts as success, and a missing `result` then becomes null.
// Otherwise the message inside `error` is passed on when it is a string, with a fixed text for
// replies of any other shape.
Outcome interpret_reply(const Json& reply) {
  if (reply.is_object()) {
    auto ok = reply.find("ok");
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
      auto r = reply.find("result");
      return r == reply.end() ? Json(nullptr) : *r;
    }
    auto e = reply.find("error");
    if (e != reply.end() && e->is_object()) {
      auto m = e->find("message");
      if (m != e->end() && m->is_string()) return Err(m->get<std::string>());
    }
  }
  return Err(std::string("store refused"));
}

Outcome call(const fs::path& graph, std::string_view method, Json params) {
  const fs::path sock = store_socket_for(graph);
  os_fd::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Err("unreachable: " + os_text(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = sock.native();
  // The path needs room for its terminating zero, which the copy below includes, so a path that
  // fills sun_path exactly is refused too.
  if (path.size() >= sizeof addr.sun_path) return Err("unreachable: " + os_text(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    // These two errors mean no keeper accepted the connection, so the request cannot have been
    // carried out and running it in a worker does not repeat it. Later failures are returned
    // without this fallback, because the keeper may already have acted.
    if (err == ENOENT || err == ECONNREFUSED) return exec_call(graph, method, std::move(params));
    return Err("unreachable: " + os_text(err));
  }
  // The hashed socket lies in a shared temporary directory: a listener of another
  // user there is not our keeper, and is not sent a request.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Err("unreachable: " + os_text(errno));
  if (cred.uid != ::geteuid())
    return Err(fmt::format("unreachable: the store keeper socket is owned by uid {}", cred.uid));

  std::string body = request_body(method, std::move(params));
  // Checked before anything is sent, so an oversized request leaves no partial frame on the
  // socket.
  if (body.size() > store_keeper::kFrameCap) return Err(fmt::format("request frame of {} bytes exceeds the cap", body.size()));
  JIV_TRY(set_timeouts(fd.get()));
  if (!store_keeper::write_all(fd.get(), store_keeper::encode(store_keeper::kRequest, body))) return Err(os_text(errno));

  char header[5];
  JIV_TRY(read_exact(fd.get(), header, sizeof header));
  auto tag = static_cast<unsigned char>(header[0]);
  if (tag != store_keeper::kReply) return Err(fmt::format("unexpected frame tag {} from keeper", tag));
  std::uint32_t size = 0;
  // The four bytes after the tag hold the length with the lowest byte first, so the loop starts at
  // the last one: 00 01 00 00 gives 256.
  for (int i = 4; i >= 1; --i) size = (size << 8) | static_cast<unsigned char>(header[i]);
  // The length comes from the peer, so it is held to the cap before a buffer of that size is
  // allocated.
  if (size > store_keeper::kFrameCap) return Err(fmt::format("oversized reply frame ({} bytes)", size));
  std::string reply(size, '\0');
  JIV_TRY(read_exact(fd.get(), reply.data(), reply.size()));
  std::string error;
  auto parsed = json_text::parse(reply, &error);
  if (!parsed) return Err(error);
  return interpret_reply(*parsed);
}

Outcome exec_call(const fs::path& graph, std::string_view method, Json params) {
  auto worker = mux_config::worker_binary();
  if (!worker) return Err(std::string("jiv-agents-worker not found (set JIV_AGENTS_WORKER or install the runtime)"));
  bounded_cmd::Command cmd(worker->string(), {"--store-exec", "--graph", utf8_or_empty(graph)});
  cmd.keep_cap = store_keeper::kFrameCap;
  auto run = bounded_cmd::output_with_timeout_stdin(std::move(cmd), kExecTimeoutSecs, request_body(method, std::move(params)));
  if (!run) {
    const auto& e = run.error();
    // A worker that never started is reported with its path and the system's reason, apart from
    // one that started and then failed.
    if (!e.started) return Err(fmt::format("cannot spawn jiv-agents-worker ({}): {}", worker->string(),
                                           e.os_error ? os_text(e.os_error) : e.text));
    return Err("store-exec failed: " + e.text);
  }
  // A worker stopped early may also leave cut or empty output, so the timeout and the cap are
  // tested first and name the real cause.
  if (run->timed_out) return Err(fmt::format("store-exec timed out after {}s", kExecTimeoutSecs));
  if (run->out_capped) return Err(std::string("store-exec reply exceeds 64 MiB"));
  // The exit code matters only when there is no output. A worker that fails but still writes a
  // reply has it parsed below, which keeps its own error message.
  if (run->out.empty()) return Err(fmt::format("store-exec exited with code {} and no reply", run->exit_code().value_or(-1)));
  std::string error;
  auto parsed = json_text::parse(run->out, &error);
  if (!parsed) return Err("store-exec reply is not JSON: " + error);
  return interpret_reply(*parsed);
}

}  // namespace jiv::store_client
