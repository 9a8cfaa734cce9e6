#pragma once
// Effect requests: one outside effect asked to be approved, its digest (the
// same effect in the same UTC hour is the same request), its filing with its
// `approval_requested` event in one store transaction, and the verdict on it:
// an unexpired "approved" decision by a principal the operator's own
// configuration lists, written in an attended operator turn.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "base/time_text/time_text.h"
#include "gates/effect_map/effect_map.h"
#include "store/store_conn/store_conn.h"

namespace jiv::effect_gate {

/// One request, its fields in the order of the store's columns.
struct EffectRequest {
  std::string request_id, principal_id, work_order_id, attempt_id, effect_id, effect_class, destination,
      action_digest, created_at, expires_at;
  /// The canonical digest of the eight fields that name the effect and its hour.
  std::string request_digest() const;
};

/// How long after the start of its hour a request's approval may count.
inline constexpr std::int64_t kRequestLifeSecs = 90'000;

/// The request of a hook's call: "hook-" and 16 digest characters, work order
/// "unclaimed", the principal as attempt, expiring 25 hours after the hour began.
EffectRequest hook_request(std::string_view principal, std::string_view effect_id,
                           const effect_map::MappedEffect& effect, time_text::Clock::time_point at);

/// Files the request (once per digest) and its event, then drains the outbox
/// into `journal`; the digest, or why it could not be filed (a denied class
/// before the store is touched). A failed filing leaves no row.
Result<std::string, std::string> submit(store_conn::Conn& conn, const std::filesystem::path& db,
                                        const std::optional<std::filesystem::path>& journal,
                                        const EffectRequest& request);

/// One decision on a filed request, as the approval verb records it.
struct Decision {
  std::string digest, principal;
  bool approve = false;       ///< "approved", else "declined"
  std::string transport;      ///< "session:{id}" from an agent session, "cli" from the operator's own shell
};

/// Records the decision and its `approval_decided` event in one store
/// transaction, then drains the outbox into `journal`. Refused (the error
/// text) for a digest no request was filed under and for a request already
/// decided: a request has at most one decision.
Result<void, std::string> record_decision(store_conn::Conn& conn, const std::filesystem::path& db,
                                          const std::optional<std::filesystem::path>& journal, const Decision& decision,
                                          time_text::Clock::time_point at);

/// Whether the request `digest` is approved at `at`: an "approved" decision,
/// not expired, of a class that is not denied, by a principal `authorized`
/// lists, and, when it names an agent session in `transport`, written while
/// the operator prompted that session.
Result<bool, std::string> verdict(store_conn::Conn& conn, const std::filesystem::path& cwd, std::string_view digest,
                                  time_text::Clock::time_point at);

/// Whether the operator's global configuration lists `principal` as an approver
/// of `effect_class` (or of "*"). A project file, which an agent can edit, is
/// not read.
bool authorized(const std::filesystem::path& cwd, std::string_view principal, std::string_view effect_class);

}  // namespace jiv::effect_gate
