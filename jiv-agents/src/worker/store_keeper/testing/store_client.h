#pragma once
// A store-frame client for tests: connects to a keeper's socket, writes one
// frame and reads one back, with the raw bytes at hand for malformed frames.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/json_text/json_text.h"

namespace jiv::store_keeper::testing {

/// One frame read back.
struct Frame {
  std::uint8_t tag = 0;
  std::string body;
};

class StoreClient {
 public:
  /// Connects, retrying while the socket is not there yet (up to about 5 s).
  static std::optional<StoreClient> connect(const std::filesystem::path& sock);
  StoreClient(StoreClient&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  StoreClient& operator=(StoreClient&&) = delete;
  StoreClient(const StoreClient&) = delete;
  ~StoreClient();

  /// Writes raw bytes.
  bool send_raw(std::string_view bytes);
  /// Writes one frame.
  bool send(std::uint8_t tag, std::string_view body);
  /// Reads one frame; nothing when the connection ends first.
  std::optional<Frame> read();
  /// One exchange: a frame out, a frame back.
  std::optional<Frame> call(std::uint8_t tag, std::string_view body);
  /// True once bytes (or the end) can be read, within `timeout_ms`.
  bool readable(int timeout_ms);
  /// True when the keeper closed the connection (a read sees its end).
  bool closed_by_peer();

 private:
  explicit StoreClient(int fd) : fd_(fd) {}
  int fd_ = -1;
};

/// Starts `program --store-keeper args...` with `env` added, its standard error
/// appended to `err` and its other streams on /dev/null; the child's pid.
pid_t spawn_keeper(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::filesystem::path& err);
/// Kills a keeper `spawn_keeper` started and reaps it.
void stop_keeper(pid_t pid);

/// One request document sent to the keeper at `sock` and its reply parsed;
/// null when no reply came or it was not JSON.
json_text::Json request(const std::filesystem::path& sock, const json_text::Json& req);

}  // namespace jiv::store_keeper::testing
