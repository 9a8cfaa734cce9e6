/*
 * Answers HTTP on a loopback socket from one background thread, one connection at a time: serve
 * accepts, read_request parses, answer picks the reply and reply_text frames it, after which the
 * connection is closed. The test's own thread sets logins and reply settings while the server
 * runs, so that state and the request log share one mutex. A refresh writes its new tokens into
 * the same maps that add_login fills, so a token issued here works at once for the profile and for
 * the next refresh.
 */
#include "fakes/vendor_oauth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "fakes/loopback_listener.h"

namespace jiv::fakes {

namespace {

std::string lower(std::string s) {
  // tolower is undefined for a negative char, hence the cast for bytes above 0x7f.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  // A blank string has no first non-blank character, and substr(npos) would throw.
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "%41" becomes "A". A '%' without two hex digits after it is copied as it stands, so "50%"
    // stays "50%" and stoi is not given text it would throw on.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Splits at '&' first and decodes afterwards, so an encoded "%26" stays inside its value. A pair
// without '=' is dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> form(const std::string& body) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at <= body.size()) {
    std::size_t amp = body.find('&', at);
    std::string pair = body.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    std::size_t eq = pair.find('=');
    if (eq != std::string::npos) out[percent_decode(pair.substr(0, eq))] = percent_decode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return out;
}

std::optional<VendorRequest> read_request(int c) {
  std::string got;
  char buf[8192];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t head_end = got.find("\r\n\r\n");
  VendorRequest r;
  std::size_t line_end = got.find("\r\n");
  const std::string first = got.substr(0, line_end);
  // With no space at all, sp1 + 1 wraps to 0 and the second search also finds nothing, so both are
  // npos and the request is refused.
  const std::size_t sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  r.method = first.substr(0, sp1);
  r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t at = line_end + 2;
  while (at < head_end) {
    // The last header's line end is head_end itself, so this search succeeds for every header and
    // the next step moves past the loop's bound.
    std::size_t e = got.find("\r\n", at);
    const std::string h = got.substr(at, e - at);
    if (auto colon = h.find(':'); colon != std::string::npos)
      r.headers[lower(h.substr(0, colon))] = trim(h.substr(colon + 1));
    at = e + 2;
  }
  std::size_t want = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) want = std::stoul(it->second);
  // The read that completed the head may already hold some of the body. The loop below fetches
  // what Content-Length still lacks and keeps a shorter body if the peer stops early.
  r.body = got.substr(head_end + 4);
  while (r.body.size() < want) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    r.body.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

std::string reply_text(std::uint16_t status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

VendorOAuthServer::VendorOAuthServer(std::string client_id) : client_id_(std::move(client_id)) {
  // The socket listens and port_ is set before the thread starts, so base_url is usable as soon as
  // the constructor returns.
  fd_ = listen_on_loopback(&port_);
  thread_ = std::thread([this] { serve(); });
}

// Shutting the listening socket down makes the blocked accept4 fail, which ends serve and lets
// join return.
VendorOAuthServer::~VendorOAuthServer() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  if (thread_.joinable()) thread_.join();
}

std::string VendorOAuthServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void VendorOAuthServer::add_login(const std::string& access_token, const std::string& refresh_token,
                                  const VendorAccount& account) {
  std::lock_guard g(mu_);
  by_access_[access_token] = account;
  by_refresh_[refresh_token] = account;
}

void VendorOAuthServer::set_scope(std::string scope) {
  std::lock_guard g(mu_);
  scope_ = std::move(scope);
}

void VendorOAuthServer::set_expires_in(std::string json_number) {
  std::lock_guard g(mu_);
  expires_in_ = std::move(json_number);
}

void VendorOAuthServer::set_fixed_reply(std::uint16_t status, std::string body) {
  std::lock_guard g(mu_);
  fixed_ = std::make_pair(status, std::move(body));
}

std::vector<VendorRequest> VendorOAuthServer::requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

std::string VendorOAuthServer::last_issued_access_token() const {
  std::lock_guard g(mu_);
  return last_access_;
}

void VendorOAuthServer::serve() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    if (auto r = read_request(c)) {
      const std::string text = answer(*r);
      (void)!::write(c, text.data(), text.size());
    }
    ::close(c);
  }
}

std::string VendorOAuthServer::answer(const VendorRequest& r) {
  std::lock_guard g(mu_);
  // Logged before any reply is chosen, so refused requests and those given the fixed reply are
  // kept too.
  requests_.push_back(r);
  if (fixed_) return reply_text(fixed_->first, fixed_->second);
  auto header = [&](const char* name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : it->second;
  };
  if (r.method == "GET" && r.path == "/api/oauth/profile") {
    if (header("anthropic-beta") != "oauth-2025-04-20") return reply_text(400, R"({"error":"missing beta"})");
    const std::string auth = header("authorization");
    // "Bearer " is seven characters. Any other scheme, or no header, takes the same 401 path as an
    // unknown token.
    auto it = auth.starts_with("Bearer ") ? by_access_.find(auth.substr(7)) : by_access_.end();
    if (it == by_access_.end()) return reply_text(401, R"({"error":"invalid_token"})");
    nlohmann::json body = {{"account", {{"uuid", it->second.account_uuid}, {"email", it->second.email}}},
                           {"organization", {{"uuid", it->second.organization_uuid}}}};
    return reply_text(200, body.dump());
  }
  if (r.method == "POST" && r.path == "/v1/oauth/token") {
    if (header("content-type") != "application/x-www-form-urlencoded")
      return reply_text(415, R"({"error":"unsupported_media_type"})");
    auto f = form(r.body);
    // A field that was not sent reads as an empty string through operator[] and so fails these
    // comparisons.
    if (f["grant_type"] != "refresh_token") return reply_text(400, R"({"error":"unsupported_grant_type"})");
    if (f["client_id"] != client_id_) return reply_text(401, R"({"error":"invalid_client"})");
    auto it = by_refresh_.find(f["refresh_token"]);
    if (it == by_refresh_.end()) return reply_text(400, R"({"error":"invalid_grant"})");
    // Copied before the erase, which would leave the iterator dangling.
    const VendorAccount who = it->second;
    by_refresh_.erase(it);  // refresh tokens rotate: the old one is spent
    ++issued_;
    const std::string access = "issued-access-" + std::to_string(issued_);
    const std::string refresh = "issued-refresh-" + std::to_string(issued_);
    by_access_[access] = who;
    by_refresh_[refresh] = who;
    last_access_ = access;
    // expires_in_ is spliced in as raw JSON text, so a test can send a lifetime that is no number.
    // The closing brace waits until the optional scope is added.
    std::string body = R"({"token_type":"Bearer","access_token":")" + access + R"(","refresh_token":")" + refresh +
                       R"(","expires_in":)" + expires_in_;
    if (!scope_.empty()) body += R"(,"scope":")" + scope_ + "\"";
    return reply_text(200, body + "}");
  }
  return reply_text(404, R"({"error":"not_found"})");
}

}  // namespace jiv::fakes
