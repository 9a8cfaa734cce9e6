#pragma once
// The HTTP/1.1 exchange of the remote store client: one POST on its own TCP
// connection ("Connection: close"), the whole reply read and the socket closed.
// No TLS, no redirects, no reuse.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::store_remote::http {

/// Where and how one request goes.
struct Target {
  std::string host;                  ///< as written in the URL; put in the Host line
  std::uint16_t port = 80;           ///< put in the Host line even when 80
  std::string path;                  ///< base path, before "/v2/pipeline"
  std::optional<std::string> token;  ///< sent as a bearer token when present
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds io_timeout{15000};
  std::size_t max_body = 0;  ///< largest reply body read
  /// When set, the whole exchange ends by then, however the server paces it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

/// Why an exchange failed.
struct Failure {
  std::string text;
  /// True when nothing was sent because the bearer token would have left for an
  /// address that is neither loopback nor private.
  bool token_withheld = false;

  std::string message() const { return text; }
};

/// The first address a host and port resolve to.
struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string shown;  ///< the numeric address, for messages
};

/// Resolves `host` and `port` (a literal address or a name) to its first
/// address. With a token, an address that is neither loopback nor private is
/// refused here, before any connection is made.
Result<Address, Failure> resolve(const std::string& host, std::uint16_t port, bool with_token);

/// True for the addresses a bearer token may be sent to: IPv4 127.0.0.0/8,
/// 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16, IPv6 ::1 and fc00::/7, and
/// the IPv4-mapped forms of the IPv4 ranges.
bool token_may_go_to(const sockaddr* sa);

/// Posts `body` (JSON) to "{path}/v2/pipeline" and returns the reply body as
/// text on status 200. Any other status fails with "HTTP {status}: {body}".
Result<std::string, Failure> post_pipeline(const Target& target, std::string_view body);

}  // namespace jiv::store_remote::http
