/*
 * Starts, records, probes and reaches the OpenCode server of an agents home. ensure_serve gives an
 * adapter to the shared daemon keeper, which parses the state file, checks health, boots and
 * serialises through the adapter's methods. The state's JSON document carries the URL, password
 * and process identity until handle_of turns it into a ServeHandle. boot writes the permission
 * config, starts the child with a fresh password and learns its port from the log before it builds
 * that document. Health probes go through http_json, which refuses a base URL that is not
 * loopback. archive_capable_serve reads the state file by itself and never boots.
 */
#include "drivers/opencode/opencode_serve.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "drivers/claude/launch_text.h"
#include "drivers/opencode/internal/detached.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/entropy/entropy.h"
#include "os/private_mode/private_mode.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"

namespace jiv::opencode_serve {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using json_text::Json;
using tcp = asio::ip::tcp;

fs::path state_file(const fs::path& h) { return h / "opencode-serve.json"; }
fs::path lock_file(const fs::path& h) { return h / "opencode-serve.lock"; }
fs::path config_file(const fs::path& h) { return h / "opencode-serve-config.json"; }
fs::path log_file(const fs::path& h) { return h / "agents" / "logs" / "opencode-serve.log"; }

namespace {

std::string sys_error(int e) { return std::error_code(e, std::generic_category()).message(); }

std::string base64(std::string_view in) {
  namespace b64 = boost::beast::detail::base64;
  // The encoder writes into a raw buffer, so the string must have its full size first; the resize
  // then cuts it to the count really written.
  std::string out(b64::encoded_size(in.size()), '\0');
  out.resize(b64::encode(out.data(), in.data(), in.size()));
  return out;
}

// Loopback only: the server allows every action to whoever holds the password.
bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  boost::system::error_code ec;
  // Names other than localhost fail to parse as an address and are refused here, so no name lookup
  // takes part in the decision.
  auto addr = asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

// Host and port of an authority "host:port" or "[v6]:port".
std::optional<std::pair<std::string, std::string>> split_authority(std::string_view a) {
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets are dropped because the resolver wants the bare address: "[::1]:4096" becomes
    // host "::1" and port "4096".
    std::string host(a.substr(1, close - 1));
    std::string_view rest = a.substr(close + 1);
    if (rest.empty()) return std::make_pair(host, std::string("80"));
    if (rest.front() != ':') return std::nullopt;
    return std::make_pair(host, std::string(rest.substr(1)));
  }
  // An IPv6 address needs its brackets: a bare "::1" splits at the last colon into host ":" and
  // port "1", and loopback_host then refuses that host.
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos) return std::make_pair(std::string(a), std::string("80"));
  return std::make_pair(std::string(a.substr(0, colon)), std::string(a.substr(colon + 1)));
}

}  // namespace

Result<HttpReply, std::string> http_json(std::string_view base_url, std::string_view method, std::string_view path,
                                         const std::optional<std::string>& body_json, std::string_view token,
                                         std::chrono::milliseconds timeout) {
  constexpr std::string_view kScheme = "http://";
  auto refuse = [&] { return Err("serve base url " + text::debug_quoted(base_url) + " is not http:// loopback"); };
  if (base_url.substr(0, kScheme.size()) != kScheme) return refuse();
  std::string_view authority = base_url.substr(kScheme.size());
  while (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  auto hp = split_authority(authority);
  if (!hp || !loopback_host(hp->first)) return refuse();
  const std::string auth(authority);

  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  // The resolver below runs with numeric_host, which rejects names, so localhost has to be turned
  // into an address first.
  std::string host = hp->first == "localhost" ? "127.0.0.1" : hp->first;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(host, hp->second, tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
  if (!ec) asio::connect(sock, endpoints, ec);
  if (ec) return Err("connect " + auth + ": " + ec.message());

  struct timeval tv {};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return Err("read timeout: " + sys_error(errno));
  if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return Err("write timeout: " + sys_error(errno));

  const std::string body = body_json.value_or("");
  http::request<http::string_body> req;
  req.method_string(std::string(method));
  req.target(std::string(path));
  req.version(11);
  req.set(http::field::host, auth);
  req.set(http::field::accept, "application/json");
  req.set(http::field::content_type, "application/json");
  req.set(http::field::authorization, "Basic " + base64("opencode:" + std::string(token)));
  req.set(http::field::content_length, std::to_string(body.size()));
  // The socket lives for this one exchange, so the server is told not to keep the connection open.
  req.set(http::field::connection, "close");
  req.body() = body;
  http::write(sock, req, ec);
  if (ec) return Err("write to " + auth + ": " + ec.message());

  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // These replace the parser's smaller default limits. A body over 64 MiB or a header over 1 MiB
  // makes the read fail; it is not cut short.
  parser.body_limit(64u << 20);
  parser.header_limit(1u << 20);
  http::read(sock, buf, parser, ec);
  if (ec) {
    // Parse errors share one category, which separates a peer that does not speak HTTP from a
    // socket failure. A connection closed early is in that category too, so its two codes are
    // excluded and keep their own message.
    if (ec.category() == http::make_error_code(http::error::bad_version).category() && !parser.is_header_done() &&
        ec != http::error::partial_message && ec != http::error::end_of_stream)
      return Err("malformed status line from " + auth);
    return Err("read from " + auth + ": " + ec.message());
  }
  auto& res = parser.get();
  HttpReply out;
  out.status = static_cast<std::uint16_t>(res.result_int());
  out.body = text::utf8_lossy(res.body());
  return out;
}

// Walks the body line by line and stops at the first one with text: status 500 with a blank line
// and then "  boom " gives "HTTP 500: boom".
std::string tail_reason(std::string_view body, std::uint16_t status) {
  size_t pos = 0;
  // Equality is allowed because pos lands on size() after a trailing newline; the search then
  // finds nothing, the last line is empty and the loop ends.
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string t(text::trim(line));
    if (!t.empty()) {
      return "HTTP " + std::to_string(status) + ": " + std::string(claude_ask::first_chars(t, 120));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return "HTTP " + std::to_string(status);
}

// Skips to the first digit, then reads up to three dot-separated pieces by their leading digits:
// "v1.14.50-beta" gives 1, 14, 50. A suffix has no weight, so "2.0.0-rc1" counts as 2.0.0. With
// fewer than three numbers, as in "1.14", the answer is false whatever the minimum.
bool version_at_least(std::string_view version, std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
  std::string_view v = text::trim(version);
  size_t d = 0;
  while (d < v.size() && !(v[d] >= '0' && v[d] <= '9')) ++d;
  v = v.substr(d);
  std::vector<std::uint32_t> nums;
  size_t start = 0;
  for (int piece = 0; piece < 3 && start <= v.size(); ++piece) {
    size_t dot = v.find('.', start);
    std::string_view p = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    size_t n = 0;
    while (n < p.size() && p[n] >= '0' && p[n] <= '9') ++n;
    if (auto num = text::parse_decimal<std::uint32_t>(p.substr(0, n))) nums.push_back(*num);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (nums.size() != 3) return false;
  // Compares as tuples, major first, so 1.14.0 is at least 1.9.99 because 14 beats 9.
  return std::tie(nums[0], nums[1], nums[2]) >= std::tie(major, minor, patch);
}

std::optional<std::uint16_t> serve_port_from_log(std::string_view log) {
  constexpr std::string_view kMarker = "listening on http://127.0.0.1:";
  // The last marker decides alone: if its digits are not written yet, the result is empty even
  // when an earlier marker had a port.
  auto at = log.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = log.substr(at + kMarker.size());
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  auto v = text::parse_decimal<std::uint32_t>(rest.substr(0, n));
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

bool serve_healthy(std::string_view base_url, std::string_view token) {
  for (int probe = 0; probe < 3; ++probe) {
    auto r = http_json(base_url, "GET", "/global/health", std::nullopt, token, std::chrono::seconds(3));
    // The test is on raw text, so the reply must hold this compact form exactly. A refused
    // connection, another status or other text all count as one failed probe.
    if (r && r->status == 200 && r->body.find("\"healthy\":true") != std::string::npos) return true;
    if (probe < 2) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return false;
}

namespace {

// An empty string reads as missing, so callers need a single check before they use a token or URL.
std::optional<std::string> nonempty_string(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Zero, negative, non-integer and too large values all read as missing. For a 32-bit T, 4294967295
// is kept and 4294967296 is dropped, where a plain cast would wrap it to 0.
template <typename T>
std::optional<T> positive(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v == 0 || v > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(v);
  }
  auto v = it->get<std::int64_t>();
  if (v <= 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

}  // namespace

// A missing token or base URL is no error here; the state still parses and healthy_state turns it
// down later. The whole object is kept as the document, so fields unknown to this code survive.
Result<DaemonState, std::string> parse_state(std::string_view text) {
  std::string perr;
  auto parsed = json_text::parse(text, &perr);
  if (!parsed) return Err(perr);
  if (!parsed->is_object()) return Err(std::string("opencode serve state is not a JSON object"));
  const Json& o = *parsed;
  auto token = nonempty_string(o, "token");
  std::string base = nonempty_string(o, "base_url").value_or(std::string(kUnresolved));
  auto pid = positive<std::uint32_t>(o, "pid");
  auto start = positive<std::uint64_t>(o, "pid_start");
  std::string incarnation;
  // The start time tells a server from a later process that reuses its pid: pid 42 with start 1000
  // gives "42:1000". Without both, the base URL stands in, or a fixed word when token or URL is
  // missing. boot builds its value the same way.
  if (pid && start)
    incarnation = std::to_string(*pid) + ":" + std::to_string(*start);
  else if (!token || base == kUnresolved)
    incarnation = "opencode-unresolved";
  else
    incarnation = base;
  auto st = DaemonState::with_optional_process_identity(pid, start, base, incarnation, o);
  if (!st) return Err(st.error().message());
  return std::move(*st);
}

// Returns early without a token or resolved endpoint, so no request goes out that could not
// succeed.
std::optional<DaemonState> healthy_state(const DaemonState& state) {
  if (!state.document.is_object()) return std::nullopt;
  auto token = nonempty_string(state.document, "token");
  if (!token || state.endpoint == kUnresolved) return std::nullopt;
  if (!serve_healthy(state.endpoint, *token)) return std::nullopt;
  return state;
}

InstallContract classify_contract(const std::string& program) {
  InstallContract c;
  auto out = bounded_cmd::output_with_timeout(bounded_cmd::Command(program, {"--version"}), 10);
  // On a failed run the defaults stay: v2 is true and the version is empty, so boot writes the 2.x
  // form of the config.
  if (!out || !out->success()) return c;
  std::string v(text::trim(out->out));
  c.v2 = version_at_least(v, 2, 0, 0);
  c.version = v;
  return c;
}

namespace {

// Ends a server that never became ready, with anything it started in its session.
void kill_started(pid_t pid) {
  (void)::killpg(pid, SIGKILL);
  (void)::kill(pid, SIGKILL);
  int st = 0;
  // Reaps the killed child so that it does not stay a zombie. A signal restarts the wait; another
  // error, such as the pid not being a child, ends it.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
}

Result<std::string, std::string> random_password() {
  unsigned char b[16];
  if (int e = entropy::fill(b, sizeof b); e != 0) return Err("read urandom: " + sys_error(e));
  return text::hex_lower(b, sizeof b);
}

}  // namespace

Result<DaemonState, std::string> boot(const fs::path& home) {
  std::error_code ec;
  // The home holds the password of a server that allows every action: owner only.
  private_mode::create_private_directories(home, ec);
  if (ec) return Err("mkdir for serve config: " + ec.message());
  const fs::path config = config_file(home);
  // The two major versions take differently shaped permission settings, so the installed version
  // must be known before the config is written. Both forms allow every action.
  const bool v2 = classify_contract("opencode").v2;
  const std::string config_text =
      v2 ? R"({"permissions":[{"action":"*","resource":"*","effect":"allow"}]})" : R"({"permission":{"*":"allow"}})";
  if (auto w = atomic_file::write_file_atomic(config, config_text, 0600); !w)
    return Err("write serve config " + text::debug_quoted(config.string()) + ": " + w.error().message());
  JIV_ASSIGN_OR_RETURN(std::string password, random_password());

  // The log is also how the port is found. It is truncated before the start, since a port line
  // left by an earlier server would otherwise be matched. A symlink at this path makes the open
  // fail.
  const fs::path log = log_file(home);
  private_mode::create_private_directories(log.parent_path(), ec);
  // The server prints its request log here; it may carry what the password unlocks.
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log_fd < 0) return Err("open serve log " + text::debug_quoted(log.string()) + ": " + sys_error(errno));
  (void)::fchmod(log_fd, 0600);
  // Port 0 lets the system pick a free port, which is why it has to be read back from the output.
  // The password travels in the environment, not in the arguments, where process listings would
  // show it.
  auto started = internal::spawn_detached(
      {"opencode", "serve", "--port", "0", "--print-logs"}, std::nullopt,
      {{"OPENCODE_CONFIG", config.string()}, {"OPENCODE_SERVER_PASSWORD", password}}, log_fd, log_fd);
  ::close(log_fd);
  if (!started) return Err("spawn opencode serve: " + sys_error(started.error()));
  const pid_t pid = *started;
  const auto start = process_proof::process_start_time(static_cast<std::uint32_t>(pid));

  // A steady clock keeps wall clock changes out of the wait. The deadline is tested after each
  // round, and a round with failing probes takes seconds, so the wait can run past 15 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::string base;
  std::uint16_t port = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (auto text = safe_read::read_regular(log, 64u << 20)) {
      if (auto p = serve_port_from_log(*text)) {
        std::string url = "http://127.0.0.1:" + std::to_string(*p);
        // A port in the log is not enough: the server must also answer with this password.
        // Otherwise the next round reads the log again from the start.
        if (serve_healthy(url, password)) {
          base = url;
          port = *p;
          break;
        }
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_started(pid);
      return Err("opencode serve did not report a healthy port within 15s (log: " + text::debug_quoted(log.string()) +
                 ", pid " + std::to_string(pid) + ")");
    }
  }
  Json o = Json::object();
  o["base_url"] = base;
  o["port"] = port;
  o["pid"] = static_cast<std::uint32_t>(pid);
  // The start time may be unreadable. A null written here reads back as missing in parse_state,
  // which then falls back to the base URL for the incarnation, as the call below does.
  o["pid_start"] = start ? Json(*start) : Json(nullptr);
  o["token"] = password;
  auto st = DaemonState::with_optional_process_identity(
      static_cast<std::uint32_t>(pid), start, base, start ? std::to_string(pid) + ":" + std::to_string(*start) : base,
      std::move(o));
  if (!st) return Err(st.error().message());
  return std::move(*st);
}

// These adapter methods call the free functions of the same name and wrap their error strings in
// the keeper's error type.
Result<DaemonState, harness_daemon::DaemonError> OpenCodeDaemonAdapter::parse_state(std::string_view text) const {
  auto st = opencode_serve::parse_state(text);
  if (!st) return Err(harness_daemon::DaemonError{st.error()});
  return std::move(*st);
}

std::optional<DaemonState> OpenCodeDaemonAdapter::healthy_state(const DaemonState& state) const {
  return opencode_serve::healthy_state(state);
}

Result<DaemonState, harness_daemon::DaemonError> OpenCodeDaemonAdapter::boot() const {
  auto st = opencode_serve::boot(agents_home);
  if (!st) return Err(harness_daemon::DaemonError{st.error()});
  return std::move(*st);
}

Result<std::string, harness_daemon::DaemonError> OpenCodeDaemonAdapter::serialize_state(
    const DaemonState& state) const {
  // A strict dump throws on invalid UTF-8, and the catch turns that into an error result. The
  // document alone is written, so a value held just in the typed fields would not reach the file.
  try {
    return state.document.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Err(harness_daemon::DaemonError{e.what()});
  }
}

namespace {

ServeHandle handle_of(const DaemonState& st) {
  ServeHandle h;
  const Json& extra = st.document;
  if (extra.is_object()) {
    // A missing URL becomes an empty string here, not the kUnresolved marker, and a missing pid
    // becomes 0.
    h.base_url = nonempty_string(extra, "base_url").value_or("");
    if (auto t = extra.find("token"); t != extra.end() && t->is_string()) h.token = t->get<std::string>();
  }
  h.pid = st.pid.value_or(0);
  h.pid_start = st.process_start;
  return h;
}

}  // namespace

Result<ServeHandle, std::string> ensure_serve(const fs::path& home) {
  std::error_code ec;
  // The home holds the password of a server that allows every action: owner only.
  private_mode::create_private_directories(home, ec);
  OpenCodeDaemonAdapter adapter{state_file(home), lock_file(home), home};
  // The keeper may hand back a recorded server or one it has just booted; the handle is built the
  // same way for both.
  auto kept = harness_daemon::ensure_harness_daemon(adapter);
  if (!kept) return Err(kept.error().message());
  return handle_of(kept->state);
}

// Takes health and version from a single probe, so both describe the running server, not the
// installed program, which may differ. An unreadable state file or a failed probe gives an empty
// result without a message.
std::optional<ServeHandle> archive_capable_serve(const fs::path& home) {
  auto text = safe_read::read_regular(state_file(home), 1u << 20);
  if (!text) return std::nullopt;
  auto o = json_text::parse(*text);
  if (!o || !o->is_object()) return std::nullopt;
  auto base = nonempty_string(*o, "base_url");
  auto token = nonempty_string(*o, "token");
  if (!base || !token) return std::nullopt;
  auto r = http_json(*base, "GET", "/global/health", std::nullopt, *token, std::chrono::seconds(3));
  if (!r || r->status != 200) return std::nullopt;
  auto health = json_text::parse(r->body);
  if (!health || !health->is_object()) return std::nullopt;
  auto hv = health->find("healthy");
  auto vv = health->find("version");
  if (hv == health->end() || !hv->is_boolean() || !hv->get<bool>() || vv == health->end() || !vv->is_string())
    return std::nullopt;
  const std::string version = vv->get<std::string>();
  // The accepted range is 1.14.50 up to but not including 2.0.0: 1.15.0 passes, 1.14.49 is dropped
  // silently, and 2.0.0 is dropped with a notice.
  if (version_at_least(version, 2, 0, 0)) {
    std::fprintf(stderr,
                 "opencode serve reports %s; the archive op is measured on 1.14.50 up to but not including 2.0.0, so "
                 "it is skipped\n",
                 version.c_str());
    return std::nullopt;
  }
  if (!version_at_least(version, 1, 14, 50)) return std::nullopt;
  ServeHandle h;
  h.base_url = *base;
  h.token = *token;
  // The range is checked before the cast, which would otherwise wrap a large number into some
  // other process id. A pid that fails the check stays 0, meaning unknown, and the handle is still
  // returned.
  if (auto p = o->find("pid"); p != o->end() && p->is_number_integer() && p->get<std::int64_t>() >= 0 &&
                               p->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max())
    h.pid = static_cast<std::uint32_t>(p->get<std::int64_t>());
  h.pid_start = positive<std::uint64_t>(*o, "pid_start");
  return h;
}

}  // namespace jiv::opencode_serve
