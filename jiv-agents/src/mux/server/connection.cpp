#include "mux/server/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json_text/json_text.h"
#include "base/version/version.h"
#include "mux/grid/pane.h"
#include "mux/wire/quick_control.h"
#include "mux/wire/version_check.h"
#include "os/env/env.h"

namespace jiv::mux_server {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using proto::ClientVariant;
using proto::ServerVariant;

bool e2e_on() {
  static const bool on = env::operator_switch("JIV_E2E").has_value();
  return on;
}

void e2e_log(const std::string& message) {
  if (!e2e_on()) return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::fprintf(stderr, "jiv mux e2e[%lld pid %d]: %s\n", static_cast<long long>(ms < 0 ? 0 : ms), ::getpid(),
               message.c_str());
}

namespace {

std::string server_build() { return std::string(version::text()); }

proto::ServerMsg err_msg(uint32_t code, std::string text) {
  return server_msg(ServerVariant::Err, {uint64_t{code}, std::move(text)});
}

uint32_t field_u32(const proto::ClientMsg& m, std::string_view key) {
  return static_cast<uint32_t>(std::get<uint64_t>(m.get(key)->data));
}

std::string field_str(const proto::ClientMsg& m, std::string_view key) {
  return std::get<std::string>(m.get(key)->data);
}

proto::ServerMsg bye_msg(std::string reason) { return server_msg(ServerVariant::Bye, {std::move(reason)}); }

proto::ServerMsg info_msg(const std::string& session, const Published& p) {
  return server_msg(ServerVariant::Info,
                    {session, uint64_t{p.clients.load()}, uint64_t{p.squads.load()}, uint64_t{p.panes.load()}});
}

proto::ProtoError from_asio(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset) return proto::ProtoError::closed();
  return proto::ProtoError::io(ec.value(), ec.message());
}

uint32_t frame_length(const unsigned char* h) {
  return (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
}

// What of a connection's first frame the socket holds now, read without
// waiting: its whole body when all of it is there, a refusal of a length over
// `cap` before any body byte is read, an end or error of the stream, or else
// the bytes read so far (perhaps none), for the read to go on from.
struct HeldFrame {
  std::optional<Result<std::string, proto::ProtoError>> done;
  std::string so_far;
};

HeldFrame held_frame(Socket& s, uint32_t cap) {
  HeldFrame out;
  // Reads what is there, up to `want` bytes; false once the stream ended or failed.
  auto take = [&](char* into, std::size_t want, std::size_t& got) {
    while (got < want) {
      const ssize_t n = ::recv(s.native_handle(), into + got, want - got, MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      out.done = Err(n == 0 || errno == ECONNRESET ? proto::ProtoError::closed()
                                                   : proto::ProtoError::io(errno, std::strerror(errno)));
      return false;
    }
    return true;
  };
  unsigned char header[4];
  std::size_t got = 0;
  if (!take(reinterpret_cast<char*>(header), 4, got)) return out;
  if (got < 4) {
    out.so_far.assign(reinterpret_cast<char*>(header), got);
    return out;
  }
  const uint32_t len = frame_length(header);
  if (len > cap) {
    out.done = Err(proto::ProtoError::too_large(len, cap));
    return out;
  }
  std::string body(len, '\0');
  std::size_t have = 0;
  if (!take(body.data(), len, have)) return out;
  if (have == len) {
    out.done = std::move(body);
    return out;
  }
  body.resize(have);
  out.so_far = std::string(reinterpret_cast<char*>(header), 4) + body;
  return out;
}

// One frame's body, refusing a length over `cap` before any body byte is read;
// `so_far` is what of the frame was read already.
awaitable<Result<std::string, proto::ProtoError>> read_frame(Socket& s, uint32_t cap, std::string so_far = {}) {
  std::array<unsigned char, 4> header{};
  const std::size_t had = std::min<std::size_t>(so_far.size(), 4);
  std::memcpy(header.data(), so_far.data(), had);
  boost::system::error_code ec;
  if (had < 4) {
    co_await asio::async_read(s, asio::buffer(header.data() + had, 4 - had), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return Err(from_asio(ec));
  }
  const uint32_t len = frame_length(header.data());
  if (len > cap) co_return Err(proto::ProtoError::too_large(len, cap));
  std::string body = so_far.size() > 4 ? so_far.substr(4) : std::string();
  const std::size_t from = body.size();
  body.resize(len);
  co_await asio::async_read(s, asio::buffer(body.data() + from, len - from), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return Err(from_asio(ec));
  co_return body;
}

// The whole frame is offered to each send, not asio's 64 KiB slices: a screen
// is larger than that, and a slice costs a send and a look at the reactor more.
struct AllThatIsLeft {
  std::size_t size;
  std::size_t operator()(const boost::system::error_code& e, std::size_t done) const { return e ? 0 : size - done; }
};

// Writes a framed message whole, from its buffers in order; false when the write failed.
awaitable<bool> write_buffers(Socket& s, const std::vector<asio::const_buffer>& buffers) {
  boost::system::error_code ec;
  co_await asio::async_write(s, buffers, AllThatIsLeft{asio::buffer_size(buffers)},
                             asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

awaitable<bool> write_frame(Socket& s, const proto::ServerMsg& m) {
  auto frame = proto::encode_msg(m);
  if (!frame) co_return false;
  const std::vector<asio::const_buffer> whole(1, asio::buffer(*frame));
  co_return co_await write_buffers(s, whole);
}

// A frame's message, its pieces handed to the socket as they are.
awaitable<bool> write_pieces(Socket& s, const std::vector<std::string_view>* pieces,
                             std::vector<asio::const_buffer>& buffers) {
  if (!pieces) co_return false;
  buffers.clear();
  for (std::string_view p : *pieces) buffers.emplace_back(p.data(), p.size());
  co_return co_await write_buffers(s, buffers);
}

}  // namespace

awaitable<bool> write_msg(Socket& s, const proto::ServerMsg& m) { co_return co_await write_frame(s, m); }

// Into the Core's main inbox, waiting for room; false once the Core is gone.
awaitable<bool> send_core(Shared& shared, CoreMsg m) {
  // Mostly there is room at once; the pause is only made when there is none.
  if (shared.inbox->try_send(m)) co_return true;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    if (shared.inbox->try_send(m)) co_return true;
    if (shared.inbox->closed()) co_return false;
    pause.expires_after(std::chrono::milliseconds(1));
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

namespace {

// The registry read a guarded pane input needs, done before the Core sees it.
awaitable<std::shared_ptr<const GuardReading>> read_send_guard() {
  co_return std::make_shared<const GuardReading>(mux_agents::read_guard_agents_for_send(mux_agents::now_secs()));
}

// Holds the counts it lowers: a connection's frame may be destroyed after the
// server that counted it has let go of them (an io context torn down last).
struct LiveGuard {
  std::shared_ptr<Published> published;
  ~LiveGuard() { published->live_connections.fetch_sub(1); }
};

// Into the main inbox in one hand-over, waiting for room; false once the Core is gone.
awaitable<bool> send_core_all(Shared& shared, std::vector<CoreMsg>& batch) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::size_t from = 0;
  for (;;) {
    from += shared.inbox->try_send_all(batch, from);
    if (from == batch.size()) {
      batch.clear();
      co_return true;
    }
    if (shared.inbox->closed()) co_return false;
    pause.expires_after(std::chrono::milliseconds(1));
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

uint32_t frame_length(std::string_view buf, std::size_t pos) {
  return frame_length(reinterpret_cast<const unsigned char*>(buf.data() + pos));
}

// The bytes read from a client and not decoded yet, with room after them that
// the next read fills. A paste is a frame of kilobytes per read, so the room is
// never cleared before it is read into and decoded frames are only passed over:
// what is left of a frame moves to the front only when the room runs short.
class ReadBuffer {
 public:
  std::string_view data() const { return {bytes_.get() + lo_, hi_ - lo_}; }
  std::size_t size() const { return hi_ - lo_; }
  void consume(std::size_t n) {
    lo_ += n;
    if (lo_ == hi_) lo_ = hi_ = 0;
  }
  /// At least `n` bytes of room after the data.
  asio::mutable_buffer room(std::size_t n) {
    if (cap_ - hi_ < n) {
      const std::size_t have = size();
      if (cap_ - have < n) {
        const std::size_t cap = std::max(cap_ * 2, have + n);
        auto grown = std::make_unique_for_overwrite<char[]>(cap);
        if (have > 0) std::memcpy(grown.get(), bytes_.get() + lo_, have);
        bytes_ = std::move(grown);
        cap_ = cap;
      } else if (have > 0) {
        std::memmove(bytes_.get(), bytes_.get() + lo_, have);
      }
      lo_ = 0;
      hi_ = have;
    }
    return asio::buffer(bytes_.get() + hi_, cap_ - hi_);
  }
  void filled(std::size_t n) { hi_ += n; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t cap_ = 0, lo_ = 0, hi_ = 0;
};

// The attached client's reader: each message goes to the Core, until the client
// leaves. The messages of every whole frame one read brought are handed over
// together, so the Core sees a burst (a wheel spun, keys pasted) as it was sent.
// A size no terminal has is refused here, before any pane is made that large.
awaitable<void> read_attached(Socket& sock, uint64_t id, Shared& shared, Outbox& outbox) {
  constexpr std::size_t kReadSome = 65536;
  ReadBuffer in;
  std::vector<CoreMsg> batch;
  bool leaving = false;
  auto read_failed = [id](const proto::ProtoError& e) {
    if (e.kind != proto::ProtoError::Kind::closed)
      std::fprintf(stderr, "jiv mux: client %llu read failed: %s\n", static_cast<unsigned long long>(id),
                   e.message().c_str());
  };
  while (!leaving) {
    // Nothing reads into the buffer until its frames are handed over.
    const std::string_view buf = in.data();
    std::size_t pos = 0;
    while (!leaving && buf.size() - pos >= 4) {
      const uint32_t len = frame_length(buf, pos);
      if (len > proto::kMaxBody) {
        read_failed(proto::ProtoError::too_large(len, proto::kMaxBody));
        leaving = true;
        break;
      }
      if (buf.size() - pos - 4 < len) break;
      // Decoded from the frame's bytes, which may carry a record as the array of its fields.
      Result<proto::ClientMsg, proto::ProtoError> m =
          proto::decode_message<proto::ClientMsg>(buf.substr(pos + 4, len));
      pos += 4 + std::size_t{len};
      if (!m) {
        const std::string why = m.error().detail;
        std::fprintf(stderr, "jiv mux: client %llu sent an unusable frame: %s\n", static_cast<unsigned long long>(id),
                     why.c_str());
        batch.push_back(msg::Notice{id, "unusable message refused; server speaks wire v" +
                                            std::to_string(proto::WIRE_VERSION) + " (" + why + ")"});
        continue;
      }
      switch (m->variant) {
        case ClientVariant::Attach:
        case ClientVariant::Query:
        case ClientVariant::KillServer:
        case ClientVariant::Control:
          std::fprintf(stderr, "jiv mux: client %llu sent %s on a live connection; dropping it\n",
                       static_cast<unsigned long long>(id), std::string(proto::variant_name(m->variant)).c_str());
          [[fallthrough]];
        case ClientVariant::Detach:
          leaving = true;
          break;
        case ClientVariant::Input: {
          // The message is this frame's own: a paste's bytes move on rather than being copied.
          auto* bytes = std::get_if<proto::Bytes>(&m->fields.at(0).data);
          batch.push_back(msg::Input{id, bytes ? std::move(*bytes) : proto::Bytes{}});
          break;
        }
        case ClientVariant::PaneInput: {
          // What came before goes first; the registry read may take a while.
          if (!batch.empty() && !co_await send_core_all(shared, batch)) co_return;
          const auto* request = std::get_if<proto::PaneInputRequest>(&m->fields.at(0).data);
          msg::PaneInput input{id, request ? *request : proto::PaneInputRequest{}, nullptr};
          if (shared.pool)
            input.rows = co_await asio::co_spawn(shared.pool->get_executor(), read_send_guard(), use_awaitable);
          else
            input.rows = co_await read_send_guard();
          batch.push_back(std::move(input));
          break;
        }
        case ClientVariant::Resize: {
          auto num = [&](std::size_t i) { return static_cast<uint16_t>(std::get<uint64_t>(m->fields.at(i).data)); };
          if (auto refused = vt::size_refusal(num(0), num(1))) {
            (void)outbox.try_push(err_msg(4, std::move(*refused)));
            break;
          }
          batch.push_back(msg::Resize{id, num(0), num(1)});
          break;
        }
        default:
          batch.push_back(msg::Forwarded{id, std::move(*m)});
          break;
      }
    }
    if (!batch.empty() && !co_await send_core_all(shared, batch)) co_return;
    in.consume(pos);
    if (leaving) break;
    // What the socket holds, with room for the rest of a frame whose length is
    // known: a paste's frames come a few to a read, and every read lets the
    // client's blocked writer go on.
    boost::system::error_code ec;
    const std::size_t want = in.size() >= 4 ? 4 + std::size_t{frame_length(in.data(), 0)} - in.size() : 0;
    const std::size_t n =
        co_await sock.async_read_some(in.room(std::max(want, kReadSome)), asio::redirect_error(use_awaitable, ec));
    in.filled(n);
    if (ec) {
      read_failed(from_asio(ec));
      break;
    }
  }
}

// The client leaves the Core however its reading ends, also when a message of
// it found no memory: only that client is let go.
awaitable<void> attached_reader(std::shared_ptr<Socket> sock, uint64_t id, Shared& shared,
                                std::shared_ptr<Outbox> outbox) {
  bool no_memory = false;
  try {
    co_await read_attached(*sock, id, shared, *outbox);
  } catch (const std::bad_alloc&) {
    no_memory = true;
  }
  if (no_memory)
    std::fprintf(stderr, "jiv mux: client %llu dropped: %s\n", static_cast<unsigned long long>(id), kOutOfMemory);
  CoreMsg gone = msg::ClientGone{id};
  (void)co_await send_core(shared, std::move(gone));
}

}  // namespace

std::optional<proto::ServerMsg> unknown_control_refusal(const proto::Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("Control");
  if (it == value.end() || !it->is_object()) return std::nullopt;
  auto p = it->find("proto");
  auto b = it->find("build");
  if (p == it->end() || !p->is_number_integer() || b == it->end() || !b->is_string()) return std::nullopt;
  if (p->is_number_unsigned() ? p->get<uint64_t>() > UINT32_MAX
                              : p->get<int64_t>() < 0 || p->get<int64_t>() > int64_t{UINT32_MAX})
    return std::nullopt;
  if (auto refused = proto::check_attach_version(p->get<uint32_t>(), b->get<std::string>()); !refused)
    return err_msg(2, refused.error());
  std::string verb = "unknown";
  if (auto v = it->find("verb"); v != it->end() && v->is_object() && !v->empty()) verb = v->begin().key();
  return err_msg(4, "unknown control verb " + proto::Json(verb).dump(-1, ' ', true) + "; server " + server_build() +
                        " speaks wire v" + std::to_string(proto::WIRE_VERSION));
}

namespace {

awaitable<void> write_outbox(std::shared_ptr<Socket> sock, std::shared_ptr<Outbox> outbox,
                             std::shared_ptr<PaneCounterMap> counters) {
  auto exec = co_await asio::this_coro::executor;
  auto bell = std::make_shared<asio::steady_timer>(exec);
  // The Core rings from its own thread; the bell is only touched on this strand.
  // An abandoned client's socket is shut at once, ending a write it never reads.
  std::weak_ptr<Socket> weak = sock;
  std::weak_ptr<Outbox> box = outbox;
  outbox->set_notify([bell, exec, weak, box] {
    asio::post(exec, [bell, weak, box] {
      bell->cancel();
      auto o = box.lock();
      auto s = weak.lock();
      if (o && s && o->abandoned()) {
        boost::system::error_code ec;
        s->shutdown(Socket::shutdown_both, ec);
      }
    });
  });
  FrameMessages frames;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    Outbox::Step step = outbox->next();
    switch (step.kind) {
      case Outbox::Step::Kind::wait: {
        bell->expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await bell->async_wait(asio::redirect_error(use_awaitable, ec));
        break;
      }
      case Outbox::Step::Kind::stop:
        co_return;
      case Outbox::Step::Kind::message:
        if (!co_await write_msg(*sock, step.msg)) co_return;
        break;
      case Outbox::Step::Kind::frame:
        if (!co_await write_pieces(*sock, frames.message(step.pane, std::move(step.frame), step.row_versions), buffers))
          co_return;
        if (counters) count_frame_emitted(*counters, step.pane);
        break;
      case Outbox::Step::Kind::bye: {
        for (auto& entry : step.batch)
          if (!co_await write_pieces(*sock, frames.message(entry.first, std::move(entry.second)), buffers)) co_return;
        (void)co_await write_msg(*sock, step.msg);
        boost::system::error_code ec;
        sock->shutdown(Socket::shutdown_send, ec);
        co_return;
      }
    }
  }
}

// A writer that finds no memory for what it writes (a frame's text) ends its
// client's connection: the reader then sees it end and the Core lets it go.
awaitable<void> client_writer(std::shared_ptr<Socket> sock, std::shared_ptr<Outbox> outbox,
                              std::shared_ptr<PaneCounterMap> counters) {
  try {
    co_await write_outbox(sock, outbox, std::move(counters));
  } catch (const std::bad_alloc&) {
    outbox->abandon();
    boost::system::error_code ec;
    sock->shutdown(Socket::shutdown_both, ec);
  }
}

// A coroutine of its own, not a lambda, so the directory lives in its frame.
awaitable<std::string> resolve_off_thread(std::string dir) { co_return squad::resolve_key_cached(dir); }

awaitable<void> handle_client(Socket socket, uint64_t conn, Shared& shared) {
  LiveGuard live{shared.published};
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    std::fprintf(stderr, "jiv mux: refused connection from uid %u (not the session owner)\n",
                 static_cast<unsigned>(peer.uid));
    co_return;
  }
  if (e2e_on()) e2e_log("conn " + std::to_string(conn) + " accepted (peer pid Some(" + std::to_string(peer.pid) + "))");

  // A client sends its first frame as it connects, so the frame is mostly all
  // there already and taken as it stands; else it is read as it comes.
  HeldFrame held = held_frame(socket, kFirstFrameCap);
  if (!held.done) {
    // Past the limit the socket is shut for reading, which ends the frame's read
    // wherever it is, and the connection is closed without a word. The limit's
    // handler runs on this strand and may come after the task ended, so it looks
    // at the socket only while the read lasts.
    struct FirstRead {
      Socket* socket;
      bool late = false;
    };
    auto reading = std::make_shared<FirstRead>(FirstRead{&socket});
    asio::steady_timer limit(co_await asio::this_coro::executor, shared.first_message_limit);
    limit.async_wait([reading](const boost::system::error_code& ec) {
      if (ec || !reading->socket) return;
      reading->late = true;
      boost::system::error_code ignored;
      reading->socket->shutdown(Socket::shutdown_receive, ignored);
      reading->socket->cancel(ignored);
    });
    held.done = co_await read_frame(socket, kFirstFrameCap, std::move(held.so_far));
    reading->socket = nullptr;
    limit.cancel();
    if (reading->late) co_return;
  }
  auto& body = *held.done;
  if (!body) {
    if (body.error().kind == proto::ProtoError::Kind::too_large)
      (void)co_await write_msg(socket, err_msg(4, body.error().message()));
    co_return;
  }
  // A control request in the form clients write is read without a tree; any
  // other body is parsed, so a refusal can still name what it could read.
  using Decoded = Result<proto::ClientMsg, proto::ProtoError>;
  auto quick = proto::quick::control(*body);
  std::optional<Result<proto::Json, proto::ProtoError>> value;
  if (!quick) value = proto::parse_body(*body);
  Decoded m = quick    ? Decoded(std::move(*quick))
              : *value ? proto::decode_message<proto::ClientMsg>(**value)
                       : Decoded(Err(value->error()));
  if (!m) {
    if (value && *value)
      if (auto refusal = unknown_control_refusal(**value)) {
        (void)co_await write_msg(socket, *refusal);
        co_return;
      }
    std::fprintf(stderr, "jiv mux: initial client message failed to decode: %s\n", m.error().detail.c_str());
    (void)co_await write_msg(socket, err_msg(4, "undecodable first message; server " + server_build() +
                                                    " speaks wire v" + std::to_string(proto::WIRE_VERSION)));
    co_return;
  }
  switch (m->variant) {
    case ClientVariant::Query: {
      // Answered here from what the Core published, so a busy Core never makes a
      // starting server judge this one hung.
      const auto& p = *shared.published;
      (void)co_await write_msg(socket, info_msg(shared.session, p));
      co_return;
    }
    case ClientVariant::KillServer: {
      CoreMsg kill = msg::Kill{};
      (void)co_await send_core(shared, std::move(kill));
      co_return;
    }
    case ClientVariant::Control: {
      if (auto refused = proto::check_attach_version(field_u32(*m, "proto"), field_str(*m, "build")); !refused) {
        (void)co_await write_msg(socket, err_msg(2, refused.error()));
        co_return;
      }
      co_await serve_control(socket, *m, shared, peer.pid);
      co_return;
    }
    case ClientVariant::Attach:
      break;
    default:
      co_return;  // anything else first is closed without a word
  }
  if (auto refused = proto::check_attach_version(field_u32(*m, "proto"), field_str(*m, "build")); !refused) {
    (void)co_await write_msg(socket, bye_msg(refused.error()));
    co_return;
  }
  const auto rows = static_cast<uint16_t>(field_u32(*m, "rows"));
  const auto cols = static_cast<uint16_t>(field_u32(*m, "cols"));
  e2e_log("conn " + std::to_string(conn) + " attach read (" + std::to_string(rows) + "x" + std::to_string(cols) + ")");
  // A shell pane would be made at this size, and a frame of it for every client.
  if (auto refused = vt::size_refusal(rows, cols)) {
    (void)co_await write_msg(socket, err_msg(4, std::move(*refused)));
    co_return;
  }
  const std::string cwd = field_str(*m, "cwd");
  // A directory's root comes from git (up to 2 s) on the first look, so it is
  // found off this thread, which serves every connection.
  std::string key;
  if (auto hit = squad::cached_key(cwd)) {
    key = *hit;
  } else if (shared.pool) {
    key = co_await asio::co_spawn(shared.pool->get_executor(), resolve_off_thread(cwd), use_awaitable);
  } else {
    key = squad::resolve_key_cached(cwd);
  }
  e2e_log("conn " + std::to_string(conn) + " squad key resolved");
  auto outbox = std::make_shared<Outbox>();
  auto sock = std::make_shared<Socket>(std::move(socket));
  start_writer(sock, outbox, shared.counters);
  // From here the writer holds the connection open: whatever ends the attach
  // before the Core has it closes the outbox, which ends the writer.
  bool sent = false;
  try {
    CoreMsg attach = msg::Attach{cwd, key, outbox, conn, rows, cols};
    sent = co_await send_core(shared, std::move(attach));
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "jiv mux: client %llu dropped: %s\n", static_cast<unsigned long long>(conn), kOutOfMemory);
  }
  if (!sent) {
    outbox->close();
    co_return;
  }
  co_await attached_reader(sock, conn, shared, outbox);
}

awaitable<void> accept_loop(asio::local::stream_protocol::acceptor& acceptor, Shared& shared) {
  auto exec = co_await asio::this_coro::executor;
  asio::steady_timer pause(exec);
  for (;;) {
    boost::system::error_code ec;
    // A connection there is no memory to serve is closed (its socket goes with
    // the frame that held it), and the next one is taken after a pause.
    bool no_memory = false;
    try {
      auto strand = asio::make_strand(exec);
      Socket s = co_await acceptor.async_accept(strand, asio::redirect_error(use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (!ec) {
        const uint64_t conn = shared.next_connection++;
        shared.published->live_connections.fetch_add(1);
        try {
          asio::co_spawn(strand, handle_client(std::move(s), conn, shared), asio::detached);
        } catch (const std::bad_alloc&) {
          shared.published->live_connections.fetch_sub(1);  // its task never ran to count it down
          throw;
        }
        continue;
      }
      std::fprintf(stderr, "jiv mux: accept failed: %s\n", ec.message().c_str());
    } catch (const std::bad_alloc&) {
      no_memory = true;
    }
    if (no_memory) std::fprintf(stderr, "jiv mux: a connection was closed: %s\n", kOutOfMemory);
    pause.expires_after(std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

}  // namespace

void start_accepting(asio::local::stream_protocol::acceptor& acceptor, Shared& shared) {
  asio::co_spawn(acceptor.get_executor(), accept_loop(acceptor, shared), asio::detached);
}

void start_writer(std::shared_ptr<Socket> socket, std::shared_ptr<Outbox> outbox,
                  std::shared_ptr<PaneCounterMap> counters) {
  auto exec = socket->get_executor();
  asio::co_spawn(exec, client_writer(std::move(socket), std::move(outbox), std::move(counters)), asio::detached);
}

}  // namespace jiv::mux_server
