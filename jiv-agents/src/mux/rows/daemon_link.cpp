#include "mux/rows/daemon_link.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "home/paths/paths.h"
#include "mux/rows/registry_rows.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "protocol/wire/protocol.h"
#include "registry/state/registry_read.h"
#include "registry/state/registry_store.h"

namespace jiv::agents_view {

namespace fs = std::filesystem;
using Json = json_text::Json;
using Clock = std::chrono::steady_clock;

static_assert(kMaxAnswerBytes == protocol::kMaxFrame, "the reader refuses what the supervisor would never send");

namespace {

// Why an exchange stopped: its text, or that its time ran out.
struct Failure {
  std::string text;
  bool timed_out = false;
};

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A stream step's failure as this exchange words it: the deadline, an answer
// over the limit, or the system's text behind what the step was doing.
Failure failed(const protocol::StreamError& e, std::string_view step, const std::string& method) {
  if (e.timed_out) return Failure{"", true};
  using Kind = protocol::ProtocolError::Kind;
  if (e.error.kind == Kind::frame_too_large)
    return Failure{method + ": answer frame too large: " + std::to_string(e.error.length)};
  if (e.error.kind == Kind::connection_closed) return Failure{std::string(step) + ": " + e.error.message()};
  return Failure{std::string(step) + ": " + e.error.detail};
}

// A connection to `sock`. With a deadline it is made without blocking: a daemon
// that stopped accepting fills its listen queue, where a connect would wait for
// ever, so a full queue is tried again until the deadline.
Result<Socket, Failure> connect_by(const fs::path& sock, std::optional<Clock::time_point> deadline) {
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (deadline ? SOCK_NONBLOCK : 0), 0));
  if (s.fd() < 0) return Err(Failure{std::string("connect: ") + std::strerror(errno)});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = sock.native();
  if (path.size() >= sizeof(addr.sun_path)) return Err(Failure{"connect: path must be shorter than SUN_LEN"});
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  while (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    if (deadline && errno == EAGAIN) {
      if (Clock::now() >= *deadline) return Err(Failure{"", true});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    return Err(Failure{std::string("connect: ") + std::strerror(errno)});
  }
  return s;
}

Result<Json, Failure> exchange(const fs::path& sock, const std::string& method, const Json& params,
                               std::optional<Clock::time_point> deadline) {
  Json body = Json::object();
  body["id"] = 1;
  body["method"] = method;
  body["params"] = params;
  std::string text;
  try {
    text = json_text::compact_dumps(body);
  } catch (const std::exception& e) {
    return Err(Failure{std::string("encode: ") + e.what()});
  }
  JIV_ASSIGN_OR_RETURN(Socket s, connect_by(sock, deadline));
  // The deadline covers the whole exchange; the answer's length is checked
  // against the limit before any of its body is read.
  if (auto w = protocol::write_frame(s.fd(), text, deadline); !w) return Err(failed(w.error(), "write", method));
  auto answer = protocol::read_frame(s.fd(), deadline);
  if (!answer) return Err(failed(answer.error(), "read", method));
  std::string error;
  auto doc = json_text::parse(*answer, &error);
  if (!doc) return Err(Failure{"decode: " + error});
  if (doc->is_object()) {
    if (auto e = doc->find("error"); e != doc->end())
      return Err(Failure{method + " error: " + json_text::compact_dumps(*e, false)});
    if (auto r = doc->find("result"); r != doc->end()) return Json(*r);
  }
  return Err(Failure{method + ": answer carried neither result nor error"});
}

Result<Json, std::string> bounded(const fs::path& sock, const std::string& method, const Json& params,
                                  std::chrono::seconds limit) {
  auto got = exchange(sock, method, params, Clock::now() + limit);
  if (got) return std::move(*got);
  if (got.error().timed_out) return Err(method + ": round trip exceeded " + std::to_string(limit.count()) + "s");
  return Err(std::move(got.error().text));
}

std::optional<int64_t> signed_integer(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

FileStamp stamp_of_nanos(int64_t nanos, uint64_t len) {
  if (nanos < 0) nanos = 0;
  return FileStamp{nanos / 1'000'000'000, static_cast<uint32_t>(nanos % 1'000'000'000), len};
}

int64_t nanos_of(const FileStamp& s) {
  if (s.secs < 0) return 0;
  return s.secs * 1'000'000'000 + s.nanos;
}

std::optional<FileStamp> stat_stamp(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_size)};
}

}  // namespace

fs::path supervisor_sock_path() {
  if (auto home = env::nonempty("JIV_AGENTS_HOME")) return fs::path(*home) / "supervisor.sock";
  return paths::AgentsHome::home_fallback().supervisor_sock();
}

Result<Json, std::string> daemon_rpc(const fs::path& sock, const std::string& method, const Json& params) {
  auto got = exchange(sock, method, params, std::nullopt);
  if (!got) return Err(std::move(got.error().text));
  return std::move(*got);
}

Result<FileRead, std::string> watch_registry(const fs::path& sock, const std::optional<FileStamp>& since) {
  Json params = Json::object();
  if (since) {
    Json v = Json::object();
    v["mtime_nanos"] = nanos_of(*since);
    v["len"] = since->len;
    params["since"] = std::move(v);
  } else {
    params["since"] = nullptr;
  }
  auto result = bounded(sock, "agent.watch", params, std::chrono::seconds(2));
  if (!result) return Err(std::move(result.error()));
  FileRead out;
  if (result->is_object()) {
    if (auto v = result->find("version"); v != result->end() && v->is_object()) {
      auto nanos = v->find("mtime_nanos");
      auto len = v->find("len");
      if (nanos != v->end() && len != v->end())
        if (auto n = signed_integer(*nanos)) {
          bool whole = len->is_number_unsigned() || (len->is_number_integer() && len->get<int64_t>() >= 0);
          if (whole) out.stamp = stamp_of_nanos(*n, len->get<uint64_t>());
        }
    }
    if (auto d = result->find("doc"); d != result->end() && !d->is_null()) {
      try {
        out.bytes = json_text::compact_dumps(*d, false);
      } catch (const std::exception& e) {
        return Err(std::string(e.what()));
      }
    }
  }
  return out;
}

Result<Json, std::string> agent_list_rpc(const fs::path& sock) {
  return bounded(sock, "agent.list", Json::object(), std::chrono::seconds(120));
}

FileRead file_read(const fs::path& path, const std::optional<FileStamp>& held, size_t cap) {
  FileRead out;
  out.stamp = stat_stamp(path);
  if (!out.stamp || out.stamp == held) return out;
  if (auto text = safe_read::read_regular(path, cap)) out.bytes = std::move(*text);
  return out;
}

FileRead registry_fallback_read(const std::optional<FileStamp>& held) {
  // The rows live in graph.db while the tables own the registry, and a write
  // there leaves registry.json's times alone: the store's revision is the version.
  fs::path registry = registry_path();
  if (registry_read::table_owns(registry)) {
    FileRead out;
    auto v = registry_store::read_versioned(registry);
    if (!v) {
      // Busy or locked is not gone. Without its version the held one stands, and
      // with none held any version without bytes reads as not yet read: nothing
      // held is taken for a registry with no rows.
      out.stamp = held.value_or(FileStamp{});
      return out;
    }
    out.stamp = stamp_of_nanos(v->revision, 0);
    if (out.stamp != held) out.bytes = json_text::compact_dumps(v->document, false);
    return out;
  }
  return file_read(registry, held, kMaxAnswerBytes);
}

}  // namespace jiv::agents_view
