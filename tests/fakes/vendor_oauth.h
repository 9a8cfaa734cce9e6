#pragma once
// A stand-in for Claude's vendor OAuth service on a loopback port: the account
// profile endpoint (a bearer access token in, the account it belongs to out) and
// the token endpoint (a form-encoded refresh grant in, a new access token, a
// rotated refresh token and a lifetime out; a refresh token used once or never
// issued is refused as "invalid_grant"). It keeps every request it was sent, so a
// test can see what reached the wire, and can be told to answer with a fixed
// status and body instead.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace jiv::fakes {

struct VendorAccount {
  std::string account_uuid;
  std::string organization_uuid;
  std::string email;
};

struct VendorRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  ///< names lowercased
  std::string body;
};

class VendorOAuthServer {
 public:
  /// `client_id` is the only OAuth client the token endpoint accepts.
  explicit VendorOAuthServer(std::string client_id);
  ~VendorOAuthServer();
  VendorOAuthServer(const VendorOAuthServer&) = delete;
  VendorOAuthServer& operator=(const VendorOAuthServer&) = delete;

  /// "http://127.0.0.1:<port>"
  std::string base_url() const;
  /// Makes `access_token` and `refresh_token` belong to `account`.
  void add_login(const std::string& access_token, const std::string& refresh_token, const VendorAccount& account);
  /// The scope text a refresh answer names ("" names none).
  void set_scope(std::string scope);
  /// The lifetime a refresh answer names, as JSON text (default "3600").
  void set_expires_in(std::string json_number);
  /// Answers every later request with this status and body, whatever it asks.
  void set_fixed_reply(std::uint16_t status, std::string body);
  /// Every request so far, in arrival order.
  std::vector<VendorRequest> requests() const;
  /// The access token the last successful refresh issued.
  std::string last_issued_access_token() const;

 private:
  void serve();
  std::string answer(const VendorRequest& r);

  std::string client_id_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, VendorAccount> by_access_, by_refresh_;
  std::string scope_, expires_in_ = "3600", last_access_;
  std::optional<std::pair<std::uint16_t, std::string>> fixed_;
  std::vector<VendorRequest> requests_;
  int issued_ = 0;
};

}  // namespace jiv::fakes
