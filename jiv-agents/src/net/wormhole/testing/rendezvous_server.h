#pragma once
// A mailbox (rendezvous) server for tests, written from the published protocol:
// WebSocket JSON messages (welcome, bind, list, allocate, claim, open, add,
// release, close, ping) routed by nameplate, mailbox and side as the public
// server routes them, with the peers' messages passed on unread. It listens on a
// free loopback port; it can also refuse connections, stay silent, or drop every
// connection it holds.

#include <memory>
#include <string>
#include <vector>

namespace jiv::wormhole::testing {

class RendezvousServer {
 public:
  enum class Mode {
    serve,   ///< answers as the public server does
    refuse,  ///< closes each connection before the WebSocket handshake
    silent,  ///< completes the handshake, then never answers
  };
  explicit RendezvousServer(Mode mode = Mode::serve);
  ~RendezvousServer();
  RendezvousServer(const RendezvousServer&) = delete;
  RendezvousServer& operator=(const RendezvousServer&) = delete;

  /// "ws://127.0.0.1:{port}/v1".
  std::string url() const;
  int port() const;
  /// The types of the messages received so far, in arrival order ("claim", "add:pake" for adds).
  std::vector<std::string> seen() const;
  /// Closes every connection now open.
  void drop_all();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace jiv::wormhole::testing
