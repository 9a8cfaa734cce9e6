#pragma once
// The methods a stream lane serves on worker.sock, and the harness-session
// claim the lane holds while it works.

#include <optional>
#include <string>

#include "protocol/wire/protocol.h"

namespace jiv::stream_worker {

class StreamSession;

/// One request's answer, and whether the lane is to end after it is sent.
struct Handled {
  protocol::Response response;
  bool stop = false;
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
