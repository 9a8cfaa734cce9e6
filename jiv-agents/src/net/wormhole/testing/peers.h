#pragma once
// The independent peers the wormhole tests meet: Debian's transit relay on a
// free loopback port, and Debian's `wormhole` program pointed at the test's
// rendezvous server and relay. Each child is killed and reaped with its owner.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::wormhole::testing {

/// A free TCP port on 127.0.0.1 at the time of asking.
int free_port();

/// Debian's transit relay (`twistd3 transitrelay`) on 127.0.0.1, logging under `dir`.
class TransitRelay {
 public:
  explicit TransitRelay(const std::filesystem::path& dir);
  ~TransitRelay();
  TransitRelay(const TransitRelay&) = delete;
  TransitRelay& operator=(const TransitRelay&) = delete;
  /// True once the relay accepts connections.
  bool up() const { return up_; }
  /// "tcp://127.0.0.1:{port}", as this client's relay hints carry it.
  std::string url() const;
  /// "tcp:127.0.0.1:{port}", as the `wormhole` program takes it.
  std::string helper() const;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool up_ = false;
};

/// Runs Debian's `wormhole` with the rendezvous server and relay given before `words`.
jiv::testing::ProcResult run_wormhole_program(const std::string& rendezvous_url, const std::string& relay_helper,
                                              const std::vector<std::string>& words,
                                              const std::filesystem::path& cwd, int timeout_ms = 120000);

}  // namespace jiv::wormhole::testing
