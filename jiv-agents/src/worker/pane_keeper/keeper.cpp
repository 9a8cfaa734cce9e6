/*
 * Holds the state that a keeper's threads share and runs the loop that serves one client
 * connection. serve_client decodes frames from the socket and turns them into calls on Keeper,
 * where ring, seat, writer and master each have their own lock. A Hello is answered with the
 * identity and then the ring's replay. Frames for the subscriber go through the seat's duplicated
 * descriptor under the seat lock; a watcher is written to directly.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "os/pty_child/pty_child.h"
#include "protocol/keeper_frame/keeper_frame.h"
#include "worker/pane_keeper/pane_keeper.h"

namespace jiv::pane_keeper {

namespace {

// Writes all of `bytes`; false on the first failure. Sockets never raise SIGPIPE here.
bool write_all(int fd, std::string_view bytes, bool socket) {
  while (!bytes.empty()) {
    ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Keeper::Keeper(uint64_t ring_bytes, json_text::Json info, int master, int writer, uint32_t child_pid,
               std::optional<drift::ExeFingerprint> build)
    : build_(std::move(build)),
      ring_(ring_bytes),
      info_(std::move(info)),
      master_(master),
      writer_(writer),
      child_pid_(child_pid) {}

// master_ and writer_ are left open; only the seat's duplicate is closed here.
Keeper::~Keeper() {
  if (seat_) ::close(seat_->second);
}

// The lock is held until the whole frame is out, so frames from different threads cannot
// interleave and unseat cannot close the descriptor midway. A failed write leaves the seat as it
// is.
void Keeper::send_raw(std::string_view frame) {
  std::lock_guard lock(seat_mu_);
  if (seat_) (void)write_all(seat_->second, frame, true);
}

bool Keeper::seat(uint64_t client, int fd) {
  std::lock_guard lock(seat_mu_);
  if (seat_) return false;
  // With a duplicate, unseat and serve_client each close a descriptor of their own.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  seat_ = std::make_pair(client, dup);
  return true;
}

void Keeper::unseat(uint64_t client) {
  std::lock_guard lock(seat_mu_);
  // The id check keeps a client that never got the seat from evicting its holder.
  if (seat_ && seat_->first == client) {
    ::close(seat_->second);
    seat_.reset();
  }
}

bool Keeper::seated() const {
  std::lock_guard lock(seat_mu_);
  return seat_.has_value();
}

void Keeper::record_output(std::string_view bytes) {
  std::lock_guard lock(ring_mu_);
  ring_.push(bytes);
}

void Keeper::type(std::string_view bytes) {
  std::lock_guard lock(writer_mu_);
  (void)write_all(writer_, bytes, false);
}

void Keeper::resize(uint16_t rows, uint16_t cols) {
  std::lock_guard lock(master_mu_);
  (void)pty_child::resize(master_, rows == 0 ? 1 : rows, cols == 0 ? 1 : cols);
}

json_text::Json Keeper::identify_answer(bool subscriber) const {
  json_text::Json a = info_;
  a["subscriber"] = subscriber;
  if (build_) {
    json_text::Json b = json_text::Json::object();
    b["path"] = build_->path.string();
    b["mtime_nanos"] = static_cast<int64_t>(build_->mtime_nanos);
    b["size"] = build_->size;
    a["build"] = std::move(b);
    // The file at the recorded path is fingerprinted afresh on each call, so an executable
    // replaced while the keeper runs shows up.
    switch (drift::classify(build_, drift::ExeFingerprint::of(build_->path))) {
      case drift::Outcome::same:
        a["drift"] = "fresh";
        break;
      case drift::Outcome::drift:
        a["drift"] = "drifted";
        break;
      case drift::Outcome::undetermined:
        a["drift"] = "unknown";
        break;
    }
  }
  return a;
}

std::vector<std::string> Keeper::replay_frames() {
  std::string copy;
  uint64_t dropped;
  {
    // One lock for both reads makes the bytes and the count describe the same moment. Taking the
    // count resets it, so the notice covers only losses since the last Hello, whichever client
    // sent it.
    std::lock_guard lock(ring_mu_);
    copy = ring_.contents();
    dropped = ring_.take_dropped();
  }
  std::vector<std::string> out;
  if (dropped > 0)
    out.push_back(encode(kOutput,
                         "\r\n[keeper: " + std::to_string(dropped) + " byte(s) of earlier output fell off the ring]\r\n"));
  if (!copy.empty()) out.push_back(encode(kOutput, copy));
  return out;
}

// Only decides; fd stays open for the caller. The uid must equal the effective uid, so even root
// is refused when the keeper runs as another user.
bool peer_allowed(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    std::fprintf(stderr, "jiv-agents-worker: keeper client: peer credentials unreadable; dropping it\n");
    return false;
  }
  if (cred.uid == ::geteuid()) return true;
  std::fprintf(stderr, "jiv-agents-worker: keeper client: peer uid %u refused; dropping it\n",
               static_cast<unsigned>(cred.uid));
  return false;
}

// `subscriber` is fixed for the connection's life: a watcher stays one even after the seat
// empties.
void serve_client(const std::shared_ptr<Keeper>& keeper, int fd, uint64_t client, bool subscriber) {
  std::string buf;
  buf.reserve(8192);
  char chunk[8192];
  auto leave = [&] {
    // The seat's duplicate must be closed too, or the peer would not see the connection end.
    if (subscriber) keeper->unseat(client);
    ::close(fd);
  };
  auto answer = [&](const std::string& frame) {
    if (subscriber)
      keeper->send_raw(frame);
    else
      (void)write_all(fd, frame, true);
  };
  for (;;) {
    // Checked before decoding, so an oversized body is not collected first: 16777216 bytes pass,
    // 16777217 end the connection.
    if (auto n = body_length(buf); n && *n > kMaxClientFrame) {
      std::fprintf(stderr,
                   "jiv-agents-worker: keeper client: frame tag %u with %u payload byte(s) is over the 16 MiB "
                   "frame limit; dropping it\n",
                   static_cast<unsigned>(static_cast<uint8_t>(buf[0])), *n);
      return leave();
    }
    Decode d = decode(buf);
    if (d.kind == Decode::need_more) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return leave();
      buf.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (d.kind == Decode::error) {
      std::fprintf(stderr, "jiv-agents-worker: keeper client: %s; dropping it\n", d.message.c_str());
      return leave();
    }
    buf.erase(0, static_cast<std::size_t>(d.consumed));
    const Frame& f = d.value;
    if (!subscriber && (f.tag == kInput || f.tag == kResize || f.tag == kEndChild)) continue;
    switch (f.tag) {
      case kInput:
        keeper->type(f.bytes);
        break;
      case kResize:
        keeper->resize(f.rows, f.cols);
        // Reports the size asked for, not the one applied: 0 by 0 sets the terminal to 1 by 1 but
        // answers 0 and 0.
        keeper->send_raw(encode_size(kResized, f.rows, f.cols));
        break;
      case kEndChild:
        // end_child can wait about 5 s, so it runs detached while this loop keeps reading; the pid
        // is copied because the thread may outlive the connection.
        if (uint32_t pid = keeper->child_pid(); pid != 0) {
          try {
            std::thread([pid] { end_child(pid); }).detach();
          } catch (const std::system_error&) {
            return leave();
          }
        }
        break;
      case kHello: {
        answer(encode(kInfo, json_text::compact_dumps(keeper->identify_answer(subscriber), false)));
        for (const auto& frame : keeper->replay_frames()) answer(frame);
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace jiv::pane_keeper
