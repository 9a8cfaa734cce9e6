#pragma once
// The methods a stream lane serves on worker.sock, and the harness-session
// claim the lane holds while it works.

#include <optional>
#include <string>

#include "base/result/result.h"
#include "protocol/wire/protocol.h"

namespace jiv::stream_worker {

class StreamSession;

/// One request's answer, and whether the lane is to end after it is sent.
struct Handled {
  Handled(protocol::Response r, bool stop_after = false) : response(std::move(r)), stop(stop_after) {}
  protocol::Response response;
  bool stop = false;
  /// The whole answer body when it was written as text already (frames are
  /// kept serialised); `response` then holds only the id.
  std::optional<std::string> body;

  /// The answer's bytes on the wire: its length header and body.
  Result<std::string, protocol::ProtocolError> framed() const;
};

/// Answers one request against the session.
Handled handle(StreamSession& session, const protocol::Request& req);

/// The cursor a `stream.read_frames` request asks from: its non-negative
/// integer "cursor", else 0.
uint64_t requested_cursor(const protocol::Json& params);

/// The harness session the lane drives, claimed for its holder.
struct SessionClaim {
  std::string session_uuid, holder;
};

/// Gives the claim back when the lane's work ends, however it ends.
class SessionClaimGuard {
 public:
  explicit SessionClaimGuard(std::optional<SessionClaim> claim) : claim_(std::move(claim)) {}
  ~SessionClaimGuard();
  SessionClaimGuard(const SessionClaimGuard&) = delete;
  SessionClaimGuard& operator=(const SessionClaimGuard&) = delete;
  const std::optional<SessionClaim>& claim() const { return claim_; }

 private:
  std::optional<SessionClaim> claim_;
};

/// Takes the claim again in this process's name, so its pid is the lane's own.
void reacquire_session_claim_self_pid(const SessionClaim& claim);

}  // namespace jiv::stream_worker
