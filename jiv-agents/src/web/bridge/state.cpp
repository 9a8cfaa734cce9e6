/*
 * Keeps the record through which other processes find a running web bridge, along with the port,
 * loopback and token checks around it. WebStateFile writes the JSON beside the session socket and
 * removes it on destruction. Readers go from web_state_path to read_state_record, and those that
 * need a live process then ask recorded_pid_is_live, since a killed bridge leaves its file behind.
 * The field readers return nothing for a missing key or a wrong type, which leaves the default to
 * each caller.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text/text.h"
#include "base/version/version.h"
#include "mux/session/session.h"
#include "os/atomic_file/atomic_file.h"
#include "os/entropy/entropy.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"
#include "web/bridge/bridge.h"
#include "web/bridge/internal/record.h"
#include "os/census/census.h"
#include "os/env/env.h"

namespace jiv::web {

namespace {

// 1,048,576 bytes, passed to the reader as its limit for a state file.
constexpr std::size_t kStateCap = 1 << 20;


}  // namespace

// A zombie still holds its pid, so a plain existence probe would report it as running. A state
// that cannot be read gives false.
bool pid_is_zombie(std::uint32_t pid) {
  const auto s = process_proof::process_state(pid);
  return s && *s == 'Z';
}

// Negative numbers, fractions, strings and null all give nothing. The writer stores a null
// "started" when it cannot read its start time, and that arrives here as absent.
std::optional<std::uint64_t> record_u64(const Json& record, std::string_view key) {
  if (!record.is_object()) return std::nullopt;
  const auto it = record.find(std::string(key));
  if (it == record.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> record_text(const Json& record, std::string_view key) {
  if (!record.is_object()) return std::nullopt;
  const auto it = record.find(std::string(key));
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string quoted_name(std::string_view s) { return json_text::quote(s, false); }

// A socket named main.sock maps to web-main.json in the same directory. A stem that is not UTF-8
// becomes "main", because live_bridge_records skips file names that are not valid UTF-8. A socket
// path without a parent gives nothing.
std::optional<fs::path> web_state_path(const fs::path& socket) {
  if (!socket.has_parent_path()) return std::nullopt;
  std::string stem = socket.stem().string();
  if (!text::valid_utf8(stem)) stem = "main";
  return socket.parent_path() / ("web-" + stem + ".json");
}

std::optional<std::string> safe_read_text(const fs::path& path) {
  auto text = safe_read::read_regular(path, kStateCap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A file that cannot be read and one that cannot be parsed look the same to the caller. Nothing
// here checks that the process is alive.
std::optional<Json> read_state_record(const fs::path& path) {
  auto text = safe_read_text(path);
  if (!text) return std::nullopt;
  return json_text::parse(*text);
}

bool recorded_pid_is_live(const Json& record) {
  const auto pid = record_u64(record, "pid");
  if (!pid || *pid == 0 || *pid > 0x7fffffffULL) return false;
  const auto p = static_cast<std::uint32_t>(*pid);
  // A matching start time ties the pid to the process that wrote the record; a reused pid fails
  // the comparison, and so does a start time that cannot be read.
  if (const auto started = record_u64(record, "started")) {
    if (process_proof::pid_confirmed_dead(p) || pid_is_zombie(p)) return false;
    const auto now = process_proof::process_start_time(p);
    return now && process_proof::same_start_time(*started, *now);
  }
  // Signal 0 delivers nothing and only tests existence. Errors other than ESRCH, such as EPERM for
  // another user's process, do not show that the pid is gone.
  if (::kill(static_cast<pid_t>(p), 0) != 0 && errno == ESRCH) return false;
  return !pid_is_zombie(p);
}

std::vector<std::pair<std::string, Json>> live_bridge_records(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  // An error ends the walk without throwing, and the entries collected so far are still used. A
  // missing directory therefore gives an empty result.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  // Directory order is unspecified; sorting keeps the listing stable between calls.
  std::sort(entries.begin(), entries.end());
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& p : entries) {
    const std::string name = p.filename().string();
    // The length test keeps the size() - 9 below from wrapping. The shortest name accepted,
    // web-.json, has exactly 9 characters and yields an empty session name.
    if (!text::valid_utf8(name) || name.size() < 9 || !name.starts_with("web-") || !name.ends_with(".json")) continue;
    auto record = read_state_record(p);
    if (!record || !recorded_pid_is_live(*record)) continue;
    out.emplace_back(name.substr(4, name.size() - 9), std::move(*record));
  }
  return out;
}

std::string starter_of(const Json& record) {
  const auto s = record_text(record, "session");
  return s && !s->empty() ? "started by session " + *s : std::string("starter session not recorded");
}

void port_holder_note(const fs::path& socket, std::uint16_t port) {
  if (!socket.has_parent_path()) return;
  bool named = false;
  for (const auto& [name, record] : live_bridge_records(socket.parent_path())) {
    // An empty optional is unequal to any number, so a record without a usable port is passed
    // over.
    if (record_u64(record, "port") != std::uint64_t{port}) continue;
    named = true;
    std::fprintf(stderr,
                 "  port %u is held by the web bridge of session %s (pid %llu, %s); stop it with: jiv mux serve "
                 "--stop --server %s\n",
                 unsigned{port}, quoted_name(name).c_str(), static_cast<unsigned long long>(record_u64(record, "pid").value_or(0)),
                 starter_of(record).c_str(), name.c_str());
  }
  if (!named)
    std::fprintf(stderr, "  no recorded web bridge names port %u; another process likely holds it (try: lsof -i :%u)\n",
                 unsigned{port}, unsigned{port});
}

// Tests whether a TCP connection opens, without sending data. Only the first resolved address is
// tried, and the 300 ms limit covers the connect but not the name lookup.
bool tcp_answers(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr) return false;
  bool ok = false;
  const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0) {
    if (::connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // A non-blocking connect becomes writable on failure too, so SO_ERROR has to tell a refused
      // connection from an open one. A timeout or a poll error leaves the answer false.
      if (::poll(&p, 1, 300) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

namespace {

// An IP address text as loopback: none when it is not an address at all.
std::optional<bool> ip_loopback(const std::string& s) {
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return std::nullopt;
}

}  // namespace

// Accepts a host with or without a port and brackets: "[::1]:8080" is cut to "[::1]" and then to
// "::1". No name is looked up; "localhost" is matched literally, and other names give false.
bool names_loopback(std::string_view text) {
  std::string s(text);
  // The whole text is tried first because a bare IPv6 address looks like a host with a port: "::1"
  // would lose its last colon and digit below and stop being an address.
  if (const auto ip = ip_loopback(s)) return *ip;
  const auto colon = s.rfind(':');
  if (colon != std::string::npos && colon + 1 < s.size() &&
      std::all_of(s.begin() + static_cast<long>(colon) + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    s.resize(colon);
  std::size_t from = 0;
  while (from < s.size() && s[from] == '[') ++from;
  std::size_t to = s.size();
  while (to > from && s[to - 1] == ']') --to;
  s = s.substr(from, to - from);
  if (s == "localhost") return true;
  return ip_loopback(s).value_or(false);
}

// Returns true on failure and false once the URL is printed. Every failure ends in the same hint
// to start a bridge. The recorded pid is not checked; a port that answers is the evidence used.
bool print_pane_url(std::string_view label, const std::string& session, std::uint64_t pane_id) {
  const auto fail = [&] {
    std::fprintf(stderr, "%.*s: no web bridge for session %s; start one with: jiv mux serve --web --session %s\n",
                 static_cast<int>(label.size()), label.data(), session.c_str(), session.c_str());
    return true;
  };
  auto socket = mux_session::socket_path(session);
  if (!socket) return fail();
  const auto path = web_state_path(*socket);
  if (!path) return fail();
  const auto record = read_state_record(*path);
  if (!record) return fail();
  std::string bind = record_text(*record, "bind").value_or("127.0.0.1");
  const auto port = record_u64(*record, "port");
  if (!port || *port > 65535) return fail();
  const std::string token = record_text(*record, "token").value_or("");
  // The wildcard addresses say where to listen, not where to connect, so the link uses loopback
  // instead.
  if (bind == "::" || bind == "0.0.0.0") bind = "127.0.0.1";
  if (!tcp_answers(bind, static_cast<std::uint16_t>(*port))) return fail();
  // A URL needs brackets around an IPv6 host, or its colons would run into the port: ::1 becomes
  // [::1].
  const std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
  std::printf("http://%s:%llu/?t=%s&pane=%llu\n", host.c_str(), static_cast<unsigned long long>(*port), token.c_str(),
              static_cast<unsigned long long>(pane_id));
  return false;
}

// Turns 32 random bytes into 64 hex digits, high half first, so 0xa3 becomes "a3". If the random
// source fails there is no token at all.
std::optional<std::string> mint_token() {
  unsigned char bytes[32];
  if (entropy::fill(bytes, sizeof bytes) != 0) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Differences are gathered over the full length with no early exit, so the loop's work does not
// depend on where the first mismatch lies. An empty expected token matches nothing, not even an
// empty one given.
bool token_matches(const std::optional<std::string>& given, std::string_view token) {
  if (!given || given->size() != token.size() || token.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>((*given)[i]) ^ static_cast<unsigned char>(token[i]);
  return diff == 0;
}

// Builds the JSON that the readers above take apart. Inside this class the unqualified name means
// this builder and hides the free record_text. "started" is the process start time used to
// identify the pid, while "started_at" is wall-clock seconds for display.
std::string WebStateFile::record_text(const std::string& bind, std::uint16_t port, const std::string& token) {
  Json o = Json::object();
  o["bind"] = bind;
  o["port"] = std::uint64_t{port};
  o["token"] = token;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  o["pid"] = std::uint64_t{pid};
  if (const auto st = process_proof::process_start_time(pid)) o["started"] = *st;
  else o["started"] = nullptr;
  std::error_code ec;
  const auto exe = census::own_executable(ec);
  o["bin"] = ec ? std::string("unknown") : text::utf8_lossy(exe.string());
  o["rev"] = std::string(version::git_rev());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  o["started_at"] = static_cast<std::uint64_t>(std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count()));
  o["session"] = nullptr;
  // The first variable in this order that is set and not empty wins; with none, "session" stays
  // null and readers report no recorded starter.
  for (const char* name : {"JIV_HARNESS_SESSION_ID", "CLAUDE_SESSION_ID", "CODEX_SESSION_ID", "GEMINI_SESSION_ID",
                           "OPENCODE_SESSION_ID"}) {
    if (auto v = env::nonempty(name)) {
      o["session"] = std::move(*v);
      break;
    }
  }
  return json_text::compact_dumps(o, false);
}

std::optional<WebStateFile> WebStateFile::write(const fs::path& socket, const std::string& bind, std::uint16_t port,
                                                const std::string& token) {
  const auto path = web_state_path(socket);
  if (!path) return std::nullopt;
  // The record carries the token: owner-only, and renamed into place whole so a
  // reader never meets half a record.
  auto written = atomic_file::write_file_atomic(*path, record_text(bind, port, token), 0600);
  if (!written) {
    std::fprintf(stderr, "jiv mux serve --web: cannot record bridge state: %s\n", written.error().message().c_str());
    return std::nullopt;
  }
  return WebStateFile(*path);
}

WebStateFile::~WebStateFile() {
  if (path_.empty()) return;
  const auto record = read_state_record(path_);
  // The file may by now belong to a later bridge for the same session, so it is removed only while
  // it still names this process. A record without a pid is also left alone.
  if (!record || record_u64(*record, "pid") != static_cast<std::uint64_t>(::getpid())) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

}  // namespace jiv::web
