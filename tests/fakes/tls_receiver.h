#pragma once
// A loopback HTTPS receiver for the tests of what the system posts with curl:
// a self-signed certificate made with the openssl program, a TLS server on
// 127.0.0.1 built on the OpenSSL the build links, and every request's method,
// path, headers and body recorded. While a request is held, a hook the test
// gives runs (to look at the client process, for instance) before the answer.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jiv::fakes {

/// One request as the receiver read it.
struct ReceivedRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;  ///< names in lower case
  std::string body;
};

class TlsReceiver {
 public:
  /// How the receiver answers.
  enum class Mode { answer, never_answer };
  /// Makes the certificate under `dir` (cert.pem, key.pem) and starts listening.
  TlsReceiver(const std::filesystem::path& dir, int status = 200, Mode mode = Mode::answer);
  ~TlsReceiver();
  TlsReceiver(const TlsReceiver&) = delete;
  TlsReceiver& operator=(const TlsReceiver&) = delete;

  /// "https://127.0.0.1:{port}" followed by `path`.
  std::string url(const std::string& path = "/") const;
  /// The certificate to trust (for CURL_CA_BUNDLE).
  std::filesystem::path ca_bundle() const { return cert_; }
  /// Runs while a request is held, before the answer.
  void on_request(std::function<void()> hook);
  /// Answers the requests from now on with this status and body (at first the
  /// constructor's status and "ok").
  void answer_with(int status, std::string body);
  /// The requests read so far.
  std::vector<ReceivedRequest> requests();
  /// False when the certificate or the socket could not be made (the reason in `error`).
  bool ok() const { return fd_ >= 0; }
  std::string error;

 private:
  void serve();
  std::filesystem::path cert_, key_;
  int status_;
  std::string body_ = "ok";
  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  void* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::function<void()> hook_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

}  // namespace jiv::fakes
