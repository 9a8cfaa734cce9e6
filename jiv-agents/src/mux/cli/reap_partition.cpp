/*
 * Sorts the web marker files of a directory into reaped, live and unreadable, deleting those whose
 * bridge is proven gone. For each marker, judge reads the file, probes the port it names, checks
 * its process and reads the file again before removal. Doubt at any step leaves the file in place.
 * web checks the arguments before anything is touched, then prints the three groups as JSON or as
 * one sentence.
 */
#include "mux/cli/reap_partition.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "mux/session/session.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mux_cli::web_ctl {

namespace fs = std::filesystem;
using json_text::Json;
using Clock = std::chrono::steady_clock;

namespace {

// 1 << 20 is 1048576 bytes, the size limit passed to both reads of a marker.
constexpr std::size_t kMarkerCap = 1 << 20;

// One TCP connect bounded by `limit`; true when it was accepted.
bool connects(const addrinfo* ai, std::chrono::milliseconds limit) {
  // The socket is non-blocking so that connect returns at once and poll can bound the wait; a
  // blocking connect could outlast the limit by far.
  const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A result of 0 means the time ran out and -1 an error; both leave ok false.
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // A failed connect also makes the socket writable, so only SO_ERROR tells acceptance from
      // refusal.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Whether any address of bind:port accepts within the probe's 1.5 s, 300 ms per attempt.
bool port_answers(const std::string& bind, uint16_t port) {
  // The address family stays open, so a host name may yield both IPv4 and IPv6 addresses, which
  // are tried in turn.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A name that does not resolve counts as no answer, which leaves the decision to the process
  // check.
  if (::getaddrinfo(bind.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(1500);
  bool answered = false;
  // The deadline is tested only before an attempt, so one begun just short of 1500 ms can still
  // use its own 300 ms.
  for (const addrinfo* ai = found; ai && !answered && Clock::now() < deadline; ai = ai->ai_next)
    answered = connects(ai, std::chrono::milliseconds(300));
  ::freeaddrinfo(found);
  return answered;
}

// unreadable also covers markers that changed during the check or could not be removed, not only
// those that failed to parse.
enum class Verdict { reaped, live, unreadable };

// A refused port alone does not make a corpse: the bridge process the marker
// names must be gone, or its pid now another process's, before the file goes.
std::optional<bool> bridge_gone(const Json& marker) {
  const auto pid = json_text::i64_member(marker, "pid");
  // No usable pid means no verdict either way, and the caller then keeps the file. The upper bound
  // keeps the narrowing cast below from changing the value.
  if (!pid || *pid <= 0 || *pid > INT32_MAX) return std::nullopt;
  std::optional<uint64_t> started;
  if (auto s = json_text::i64_member(marker, "started"); s && *s >= 0) started = static_cast<uint64_t>(*s);
  const auto p = static_cast<uint32_t>(*pid);
  if (process_proof::pid_confirmed_dead(p) || process_proof::pid_recycled(p, started)) return true;
  return false;
}

// The order matters: the port is probed first, the process is checked only when the port is
// silent, and removal comes last.
Verdict judge(const fs::path& marker) {
  auto first = safe_read::read_regular(marker, kMarkerCap);
  if (!first) return Verdict::unreadable;
  // With exceptions turned off, broken JSON gives a discarded value, which is not an object and so
  // ends as unreadable.
  const Json j = Json::parse(*first, nullptr, false);
  if (!j.is_object()) return Verdict::unreadable;
  const auto port = json_text::i64_member(j, "port");
  // The range check comes before the cast to 16 bits, where 65536 would otherwise become port 0.
  if (!port || *port < 0 || *port > 65535) return Verdict::unreadable;
  const auto b = j.find("bind");
  const std::string bind = b != j.end() && b->is_string() ? b->get<std::string>() : "127.0.0.1";
  if (port_answers(bind, static_cast<uint16_t>(*port))) return Verdict::live;
  const auto gone = bridge_gone(j);
  if (!gone) return Verdict::unreadable;
  // A silent port with a bridge process not proven gone still counts as live, so a slow or hung
  // bridge keeps its marker.
  if (!*gone) return Verdict::live;
  // The probe takes time, and a new bridge may have rewritten the marker meanwhile. Any difference
  // in the bytes means the verdict was about an older file, so it is dropped.
  auto second = safe_read::read_regular(marker, kMarkerCap);
  if (!second || *second != *first) return Verdict::unreadable;
  std::error_code ec;
  // remove returns false both on an error and when the file has already vanished, so reaped means
  // this call deleted it.
  return fs::remove(marker, ec) ? Verdict::reaped : Verdict::unreadable;
}

Json names(const std::vector<std::string>& v) { return Json(v); }

}  // namespace

ReapPartition reap_partition(const fs::path& dir) {
  std::vector<fs::path> markers;
  std::error_code ec;
  // A directory that cannot be opened sets ec, and the result is three empty groups rather than an
  // error.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (text::valid_utf8(name) && name.starts_with("web-") && name.ends_with(".json") && name.size() >= 9)
      markers.push_back(it->path());
  }
  std::sort(markers.begin(), markers.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  ReapPartition out;
  for (const auto& m : markers) {
    const std::string name = m.filename().string();
    // The prefix has 4 characters and the suffix 5, so "web-main.json" with 13 gives substr(4, 4),
    // which is "main".
    std::string session = name.substr(4, name.size() - 9);
    switch (judge(m)) {
      case Verdict::reaped:
        out.reaped.push_back(std::move(session));
        break;
      case Verdict::live:
        out.live.push_back(std::move(session));
        break;
      case Verdict::unreadable:
        out.unreadable.push_back(std::move(session));
        break;
    }
  }
  return out;
}

int web(std::string_view op, std::span<const std::string> words) {
  (void)op;  // the parser admits `reap` alone
  const char* label = "jiv mux web reap";
  // Two words are enough to look at, because a second word is refused whatever it is.
  for (std::size_t i = 0; i < words.size() && i < 2; ++i) {
    const std::string& w = words[i];
    if (!text::valid_utf8(w)) {
      std::fprintf(stderr, "%s: non-UTF-8 argument\n", label);
      return 2;
    }
    const bool json_word = w == "--json" || w == "-J";
    if (i == 1 && json_word && (words[0] == "--json" || words[0] == "-J")) {
      std::fprintf(stderr, "%s: --json given twice\n", label);
      return 2;
    }
    // In the second position even a valid word is too many, so "--json x" complains about x, while
    // "x --json" stops at the first word.
    if (!json_word || i == 1) {
      std::fprintf(stderr, "%s: unexpected argument %s\n", label, text::debug_quoted(w).c_str());
      return 2;
    }
  }
  // Anything but zero words or a single JSON flag has returned by now, so the count alone decides
  // the format.
  const bool json = words.size() == 1;
  const ReapPartition p = reap_partition(mux_session::mux_dir());
  if (json) {
    Json o = Json::object();
    o["reaped"] = names(p.reaped);
    o["live"] = names(p.live);
    o["unreadable"] = names(p.unreadable);
    std::printf("%s\n", json_text::compact_dumps(o, false).c_str());
  } else if (!p.reaped.empty()) {
    std::string list;
    for (const auto& s : p.reaped) list += (list.empty() ? "" : ", ") + s;
    std::printf("%s: removed %zu corpse marker(s): %s (%zu live, %zu unreadable left alone)\n", label, p.reaped.size(),
                list.c_str(), p.live.size(), p.unreadable.size());
  } else {
    std::printf("%s: no corpse markers (%zu live, %zu unreadable left alone)\n", label, p.live.size(),
                p.unreadable.size());
  }
  // Live or unreadable markers do not change the exit code; only bad arguments do.
  return 0;
}

}  // namespace jiv::mux_cli::web_ctl
