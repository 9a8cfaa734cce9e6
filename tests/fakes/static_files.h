#pragma once
// A static file server on a loopback port: GET /a/b answers the file root/a/b
// (404 for anything else, and for a path that climbs out with ".."). It keeps
// the path of every request, so a test sees what reached the wire, and each
// connection is bounded so a stuck client cannot hold the test.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jiv::fakes {

class StaticFileServer {
 public:
  explicit StaticFileServer(std::filesystem::path root);
  ~StaticFileServer();
  StaticFileServer(const StaticFileServer&) = delete;
  StaticFileServer& operator=(const StaticFileServer&) = delete;

  /// "http://127.0.0.1:<port>"
  std::string base_url() const;
  /// The path of every request so far, in arrival order.
  std::vector<std::string> requests() const;

 private:
  void serve();

  std::filesystem::path root_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace jiv::fakes
