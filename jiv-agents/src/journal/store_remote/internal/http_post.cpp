/*
 * Sends one JSON request over a fresh TCP connection and reads back the whole reply. post_pipeline
 * drives the steps in a fixed order: resolve the host and vet the address for the token, connect,
 * set the socket timeouts, write head and body, then parse the reply through a Reader. Waits are
 * bounded by a timeout per step and, when a deadline is set, by step_limit, which cuts that
 * timeout to the time left. Each step reports trouble as a Failure, and the first one ends the
 * exchange.
 */
#include "journal/store_remote/internal/http_post.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/text/text.h"

namespace jiv::store_remote::http {

namespace {

// The reply's status line and headers together; a server that sends more is not
// one this client can talk to.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kReadBuffer = 8 * 1024;

std::string os_error(int err) { return std::strerror(err); }

Failure fail(std::string text) { return Failure{std::move(text), false}; }

// Owns the descriptor, so each early return of post_pipeline closes the connection. Copying is
// deleted because two owners would close the same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Splits milliseconds into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
timeval as_timeval(std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  // A zero timeval means "wait for ever" to setsockopt.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
  return tv;
}

using Clock = std::chrono::steady_clock;

constexpr const char* kPastDeadline = "timed out: the overall deadline passed";

// How long the next step may wait: its own bound, cut to what is left before
// the deadline; `cut` says whether the deadline is what bounds it.
std::chrono::milliseconds step_limit(std::chrono::milliseconds own, const std::optional<Clock::time_point>& deadline,
                                     bool* cut) {
  *cut = false;
  if (!deadline) return own;
  // Rounded up, so that a remainder of 0.4 ms still counts as 1 ms and a result of zero or less
  // means the deadline has really been reached.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left < own) {
    *cut = true;
    // Clamped at zero because poll takes a negative timeout as "wait without end".
    return std::max(left, std::chrono::milliseconds(0));
  }
  return own;
}

// Waits until `fd` is ready for `events` within the step's bound; the failure
// names the deadline when that is what ran out, else `own_timeout_text`.
Result<void, Failure> ready_within(int fd, short events, std::chrono::milliseconds own,
                                   const std::optional<Clock::time_point>& deadline, const char* own_timeout_text) {
  bool cut = false;
  auto limit = step_limit(own, deadline, &cut);
  // With no time left the step fails at once, even if the descriptor happens to be ready.
  if (cut && limit.count() == 0) return Err(fail(kPastDeadline));
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Err(fail(os_error(errno)));
  if (n == 0) return Err(fail(cut ? kPastDeadline : own_timeout_text));
  return {};
}

Result<void, Failure> connect_within(int fd, const Address& a, std::chrono::milliseconds limit,
                                     const std::optional<Clock::time_point>& deadline) {
  // A blocking connect would wait as long as the system likes. In non-blocking mode it returns
  // EINPROGRESS and the wait moves to poll, where it can be bounded.
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Err(fail(os_error(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
    if (errno != EINPROGRESS) return Err(fail(os_error(errno)));
    JIV_TRY(ready_within(fd, POLLOUT, limit, deadline, "connection timed out"));
    // Writable only means that the attempt is over, not that it succeeded; SO_ERROR holds the
    // outcome.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Err(fail(os_error(errno)));
    if (err != 0) return Err(fail(os_error(err)));
  }
  // Back to the original flags: the send and receive timeouts set afterwards have an effect only
  // on a blocking socket. The failure paths above skip this, as the caller then closes the socket.
  if (::fcntl(fd, F_SETFL, flags) < 0) return Err(fail(os_error(errno)));
  return {};
}

// These limits apply to each send or recv call, not to the exchange as a whole; a call that runs
// out of time reports EAGAIN or EWOULDBLOCK.
Result<void, Failure> set_io_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv = as_timeval(t);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Err(fail(os_error(errno)));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return Err(fail(os_error(errno)));
  return {};
}

Result<void, Failure> write_all(int fd, std::string_view data, std::chrono::milliseconds io,
                                const std::optional<Clock::time_point>& deadline) {
  while (!data.empty()) {
    if (deadline) JIV_TRY(ready_within(fd, POLLOUT, io, deadline, "timed out writing the request"));
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the peer into an EPIPE error instead of a SIGPIPE, which would end the process by
    // default.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Err(fail("timed out writing the request"));
      return Err(fail(os_error(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads the reply through one fixed buffer.
class Reader {
 public:
  Reader(int fd, std::chrono::milliseconds io, std::optional<Clock::time_point> deadline)
      : fd_(fd), io_(io), deadline_(deadline), buf_(kReadBuffer) {}

  // One line without its "\n"; at the end of the stream, what is left (possibly
  // nothing, with *eof set). A line longer than `limit` fails.
  Result<std::string, Failure> line(std::size_t limit, bool* eof) {
    std::string out;
    *eof = false;
    while (true) {
      if (pos_ == len_) {
        JIV_ASSIGN_OR_RETURN(bool more, fill());
        if (!more) {
          *eof = out.empty();
          return out;
        }
      }
      const char* start = buf_.data() + pos_;
      // A line may span several fills: without a "\n" in the buffer, all that is left there is
      // taken and the loop reads on.
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : len_ - pos_;
      // Checked before appending, so `out` never grows past the limit; the "\n" itself is not
      // counted.
      if (out.size() + take > limit) return Err(fail("reply head is too long"));
      out.append(start, take);
      pos_ += take;
      if (nl) {
        ++pos_;
        return out;
      }
    }
  }

  // Exactly n bytes appended to *out (or skipped when out is null).
  Result<void, Failure> exact(std::uint64_t n, std::string* out) {
    while (n > 0) {
      if (pos_ == len_) {
        JIV_ASSIGN_OR_RETURN(bool more, fill());
        if (!more) return Err(fail("the reply ended early"));
      }
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, len_ - pos_));
      // Appends piece by piece, so on a failure *out may already hold part of the bytes.
      if (out) out->append(buf_.data() + pos_, take);
      pos_ += take;
      n -= take;
    }
    return {};
  }

  // Everything up to the end of the stream, failing past `limit` bytes.
  Result<void, Failure> rest(std::string* out, std::size_t limit) {
    while (true) {
      if (pos_ == len_) {
        JIV_ASSIGN_OR_RETURN(bool more, fill());
        if (!more) return {};
      }
      std::size_t take = len_ - pos_;
      if (out->size() + take > limit) return Err(fail(fmt::format("reply body exceeds {} bytes", limit)));
      out->append(buf_.data() + pos_, take);
      pos_ = len_;
    }
  }

 private:
  // Refills the buffer from its start, so it may be called only once everything in it is consumed
  // (pos_ == len_). Returns false when recv gives 0, the orderly end of the stream.
  Result<bool, Failure> fill() {
    while (true) {
      if (deadline_) JIV_TRY(ready_within(fd_, POLLIN, io_, deadline_, "timed out reading the reply"));
      ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Err(fail("timed out reading the reply"));
        return Err(fail(os_error(errno)));
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return n > 0;
    }
  }

  // Borrowed: the Socket in post_pipeline owns it and must outlive the Reader.
  int fd_;
  std::chrono::milliseconds io_;
  std::optional<Clock::time_point> deadline_;
  std::vector<char> buf_;
  // The unread bytes are buf_[pos_, len_). What arrives together with the head stays here for the
  // body, so one reply must be read through a single Reader.
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A chunk size: hexadecimal, one leading "+" allowed, no overflow.
std::optional<std::uint64_t> parse_chunk_size(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    // If one of the top four bits is set, the shift below would lose it. Digits add up as in "1f":
    // 1, then 1 * 16 + 15 = 31.
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

std::string too_large(std::uint64_t n, std::size_t limit) {
  return fmt::format("reply body of {} bytes exceeds {} bytes", n, limit);
}

// Joins the chunks of a chunked body: a size line, that many bytes and a line end, repeated until
// a chunk of size zero.
Result<std::string, Failure> read_chunked(Reader& r, std::size_t limit) {
  std::string body;
  while (true) {
    bool eof = false;
    JIV_ASSIGN_OR_RETURN(std::string line, r.line(kMaxHead, &eof));
    if (eof) return Err(fail("the reply ended early"));
    std::string_view t = text::trim(line);
    // Whatever follows a ";" is a chunk extension and is ignored.
    t = t.substr(0, t.find(';'));
    auto size = parse_chunk_size(t);
    if (!size) return Err(fail("bad chunk size in reply"));
    // Compared by subtraction because the announced size can be close to the 64-bit maximum; body
    // never exceeds limit, so the difference cannot wrap. With a limit of 100 and 60 bytes held, a
    // chunk of 41 fails before any of it is read.
    if (*size > limit - body.size()) return Err(fail(too_large(body.size() + *size, limit)));
    JIV_TRY(r.exact(*size, &body));
    // The line end after the chunk; not checked.
    JIV_TRY(r.exact(2, nullptr));
    // Anything the server sends after the last chunk stays unread, which is fine on a connection
    // used once.
    if (*size == 0) return body;
  }
}

}  // namespace

bool token_may_go_to(const sockaddr* sa) {
  auto v4_private = [](std::uint32_t a) {
    return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
  };
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // ntohl puts the first octet into the top bits, where v4_private expects it.
    return v4_private(ntohl(in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const in6_addr& a = in6->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    if ((a.s6_addr[0] & 0xfe) == 0xfc) return true;  // fc00::/7, unique local
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      // A mapped address carries its IPv4 part in the last four bytes, first octet first, so it is
      // judged by the same ranges.
      std::uint32_t v4 = (std::uint32_t{a.s6_addr[12]} << 24) | (std::uint32_t{a.s6_addr[13]} << 16) |
                         (std::uint32_t{a.s6_addr[14]} << 8) | a.s6_addr[15];
      return v4_private(v4);
    }
  }
  return false;
}

// The address vetted here is the very one post_pipeline connects to; a second lookup could give a
// different answer and bypass the token check.
Result<Address, Failure> resolve(const std::string& host, std::uint16_t port, bool with_token) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // EAI_SYSTEM says only that the real reason is in errno; the other codes have their own texts.
  if (rc != 0) return Err(fail(rc == EAI_SYSTEM ? os_error(errno) : std::string(::gai_strerror(rc))));
  if (!found) return Err(fail("the host name resolves to no address"));
  Address a;
  // Only the first address is tried.
  std::memcpy(&a.addr, found->ai_addr, found->ai_addrlen);
  a.len = found->ai_addrlen;
  ::freeaddrinfo(found);
  char shown[INET6_ADDRSTRLEN] = {};
  const void* raw = a.addr.ss_family == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_addr);
  if (::inet_ntop(a.addr.ss_family, raw, shown, sizeof shown)) a.shown = shown;
  // The bearer token is the primary's only guard; it must not travel over plain
  // HTTP past the machine or its private network.
  if (with_token && !token_may_go_to(reinterpret_cast<const sockaddr*>(&a.addr))) {
    return Err(Failure{fmt::format("store.remote_token is sent only to loopback or private addresses, and {} "
                                   "resolves to {}",
                                   host, a.shown),
                       true});
  }
  return a;
}

Result<std::string, Failure> post_pipeline(const Target& t, std::string_view body) {
  // Tested before the lookup, so an expired deadline causes no network traffic.
  if (t.deadline && Clock::now() >= *t.deadline) return Err(fail(kPastDeadline));
  JIV_ASSIGN_OR_RETURN(Address a, resolve(t.host, t.port, t.token.has_value()));
  Socket s(::socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return Err(fail(os_error(errno)));
  JIV_TRY(connect_within(s.fd(), a, t.connect_timeout, t.deadline));
  JIV_TRY(set_io_timeouts(s.fd(), t.io_timeout));

  std::string head = fmt::format("POST {}/v2/pipeline HTTP/1.1\r\n", t.path);
  head += fmt::format("Host: {}:{}\r\n", t.host, t.port);
  head += "Content-Type: application/json\r\n";
  head += fmt::format("Content-Length: {}\r\n", body.size());
  if (t.token) head += fmt::format("Authorization: Bearer {}\r\n", *t.token);
  // Asking the server to close lets the end of the stream mark the end of a body that has neither
  // a length nor chunks.
  head += "Connection: close\r\n\r\n";
  JIV_TRY(write_all(s.fd(), head, t.io_timeout, t.deadline));
  JIV_TRY(write_all(s.fd(), body, t.io_timeout, t.deadline));

  Reader r(s.fd(), t.io_timeout, t.deadline);
  // One allowance shared by the status line and all headers. line() fails beyond what it is given,
  // so the subtractions cannot wrap.
  std::size_t head_left = kMaxHead;
  bool eof = false;
  JIV_ASSIGN_OR_RETURN(std::string status_line, r.line(head_left, &eof));
  head_left -= status_line.size();
  // The status is the second word: "HTTP/1.1 200 OK" gives "200". With fewer than two words it
  // stays empty and fails the comparison at the end.
  std::string status;
  {
    std::size_t i = 0, word = 0;
    std::string_view sl = status_line;
    while (i < sl.size()) {
      while (i < sl.size() && std::isspace(static_cast<unsigned char>(sl[i]))) ++i;
      std::size_t start = i;
      while (i < sl.size() && !std::isspace(static_cast<unsigned char>(sl[i]))) ++i;
      if (i > start && ++word == 2) {
        status = std::string(sl.substr(start, i - start));
        break;
      }
    }
  }

  bool chunked = false;
  std::optional<std::uint64_t> length;
  // Ends at the blank line that closes the head, or at the end of the stream. Lines without a
  // colon are skipped, and a repeated header replaces the earlier value.
  while (!eof) {
    JIV_ASSIGN_OR_RETURN(std::string line, r.line(head_left, &eof));
    head_left -= line.size();
    std::string_view l = line;
    while (!l.empty() && std::isspace(static_cast<unsigned char>(l.back()))) l.remove_suffix(1);
    if (l.empty()) break;
    auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower_ascii(text::trim(l.substr(0, colon)));
    std::string_view value = l.substr(colon + 1);
    if (name == "transfer-encoding") {
      chunked = lower_ascii(value).find("chunked") != std::string::npos;
    } else if (name == "content-length") {
      length = text::parse_decimal<std::uint64_t>(text::trim(value));
    }
  }

  std::string raw;
  // Chunked framing takes precedence over a stated length. With neither, the body runs to the end
  // of the stream.
  if (chunked) {
    JIV_ASSIGN_OR_RETURN(raw, read_chunked(r, t.max_body));
  } else if (length) {
    if (*length > t.max_body) return Err(fail(too_large(*length, t.max_body)));
    JIV_TRY(r.exact(*length, &raw));
  } else {
    JIV_TRY(r.rest(&raw, t.max_body));
  }
  // Converted only once complete, as a multi-byte character can be split between chunks or reads.
  std::string text_body = text::utf8_lossy(raw);
  // The body of an error reply has been read by now because it goes into the message. classify in
  // store_remote.cpp relies on the "HTTP " prefix followed by the status.
  if (status != "200") return Err(fail(fmt::format("HTTP {}: {}", status, text::trim(text_body))));
  return text_body;
}

}  // namespace jiv::store_remote::http
