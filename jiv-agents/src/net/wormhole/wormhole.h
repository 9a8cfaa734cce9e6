#pragma once
// A Magic Wormhole client for one file: the mailbox (rendezvous) server over a
// WebSocket, the SPAKE2 key agreement on the code's password, encrypted peer
// messages, the version exchange, and the file-transfer offer and answer with the
// bytes over a transit connection (direct TCP or through a transit relay),
// acknowledged by the receiver's SHA-256. It reads and writes nothing on disk.
//
// Every operation blocks its caller while the work runs on the Runtime's threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::wormhole {

/// The settings both peers must share to meet.
struct AppConfig {
  std::string id;              ///< the application id, which also keys the transit
  std::string rendezvous_url;  ///< "ws://host:port/path" of the mailbox server
  std::string app_version;     ///< JSON object sent to the peer after the key agreement
};

/// One transit relay: an optional name and its "tcp://host:port" URLs.
struct RelayHint {
  std::optional<std::string> name;
  std::vector<std::string> urls;
};

/// Which transit connections this side may use.
struct Abilities {
  bool direct_tcp = true;
  bool relay = true;
};

/// A wormhole code: the nameplate (a number) and the password after its hyphen.
struct Code {
  std::string nameplate;
  std::string password;
  /// "nameplate-password", as it is typed.
  std::string text() const { return nameplate + "-" + password; }
};

/// A code in the standard form: ASCII digits, a hyphen, then a non-empty password.
std::optional<Code> parse_code(std::string_view text);

/// A failure, shown by `message()` in the words the user sees.
struct Error {
  enum class Kind {
    rendezvous,       ///< the mailbox server cannot be reached or broke the connection
    key_confirmation, ///< the peer's version did not decrypt: a wrong password
    decrypt,          ///< a later peer message did not decrypt
    corrupt_message,  ///< a peer message did not parse while connecting
    protocol,         ///< the peer or server broke the protocol (detail says how)
    connection,       ///< the wormhole failed during the transfer
    transit_connect,  ///< no direct or relayed transit connection could be made
    transit,          ///< the transit connection failed while the bytes moved
    peer,             ///< the peer reported an error (detail holds its words)
    unsupported,      ///< an offer of a kind this side cannot receive
    unexpected,       ///< a peer message of another kind (detail: "expected\0got")
    json,             ///< a peer message was not valid JSON
    io,               ///< reading the sent bytes failed
    not_acknowledged, ///< the receiver did not acknowledge the bytes
    checksum,         ///< the receiver's digest differs from what was sent
  };
  Kind kind = Kind::io;
  std::string detail;
  std::string message() const;
};

/// The threads that run the transfers; one per process invocation.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct Session;

/// An open mailbox: the nameplate claimed and the mailbox opened.
class Mailbox {
 public:
  Mailbox();
  explicit Mailbox(std::shared_ptr<Session> s);
  Mailbox(Mailbox&&) noexcept;
  Mailbox& operator=(Mailbox&&) noexcept;
  ~Mailbox();
  /// The code of this mailbox as it is typed.
  std::string code() const;
  std::shared_ptr<Session> session;
};

/// A wormhole whose key is agreed and whose versions are exchanged.
class Wormhole {
 public:
  Wormhole();
  explicit Wormhole(std::shared_ptr<Session> s);
  Wormhole(Wormhole&&) noexcept;
  Wormhole& operator=(Wormhole&&) noexcept;
  ~Wormhole();
  std::shared_ptr<Session> session;
};

/// A file the peer offers.
class Offer {
 public:
  Offer();
  explicit Offer(std::shared_ptr<Session> s);
  Offer(Offer&&) noexcept;
  Offer& operator=(Offer&&) noexcept;
  ~Offer();
  std::string name;
  uint64_t size = 0;
  std::shared_ptr<Session> session;
};

/// Opens a mailbox under a new code of `words` random words on a nameplate the server allocates.
Result<Mailbox, Error> open_new(Runtime& rt, const AppConfig& config, unsigned words);
/// Opens the mailbox of a given code, claiming its nameplate without listing the server's.
Result<Mailbox, Error> open_with(Runtime& rt, const AppConfig& config, const Code& code);
/// Waits for the peer, agrees the key with it and exchanges the version records.
Result<Wormhole, Error> connect(Mailbox mailbox);

/// Fills `buf` with up to `n` bytes at the reader's position and answers how
/// many, or why it cannot.
using Reader = std::function<Result<size_t, std::string>(char* buf, size_t n)>;

/// Offers one file of `size` bytes under `name` and sends it once the peer
/// accepts; succeeds when the peer has acknowledged every byte.
Result<void, Error> send_file(Wormhole wormhole, const std::vector<RelayHint>& relays, Reader reader,
                              const std::string& name, uint64_t size, Abilities abilities);
/// Exchanges transit hints and waits for the peer's file offer; none when the peer cancelled.
Result<std::optional<Offer>, Error> request_file(Wormhole wormhole, const std::vector<RelayHint>& relays,
                                                 Abilities abilities);
/// Accepts the offer: the bytes are appended to `into` as they arrive, and the
/// peer is sent the receipt once all have come.
Result<void, Error> accept(Offer offer, std::string& into);
/// Declines the offer, telling the peer why.
void reject(Offer offer, const std::string& why);

}  // namespace jiv::wormhole
