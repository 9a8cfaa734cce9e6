/*
 * Moves a node claim from the session that dispatched the work to the child that does it. Two
 * routes end in transfer, which rewrites the standing record: transfer_birth_claim starts from a
 * child's registry row, and take_parent_claim from a request that meets a standing claim, made by
 * either the lead or the child. Who may take over is decided from the registry first; transfer
 * then reads the claim again and checks its session itself. Neither route creates a claim where
 * none stands. NoTakeover means the rules did not apply, TakeoverError that something could not be
 * read or written.
 */
#include "session/first_check/first_check.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "claims/store/claim_db.h"
#include "claims/store/claim_record.h"
#include "claims/store/claims_root.h"
#include "claims/store/holder_identity.h"
#include "claims/store/probes.h"
#include "claims/store/read_at_path.h"
#include "home/paths/paths.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"
#include "session/first_check/internal/row_facts.h"

namespace jiv::first_check {

namespace {

using claims::AcquireOpts;
using claims::ClaimRecord;
using claims::Identity;
using claims::NoTakeover;
using claims::Takeover;
using claims::TakeoverError;
using internal::lookup_harness;
using internal::saturating_add;

// A child whose session is known holds under `target-session:` and its session id; before that,
// `spawn-handover:` and its name stand in.
constexpr std::string_view kHandoverPrefix = "spawn-handover:";
constexpr std::string_view kTargetPrefix = "target-session:";

bool running(state::AgentStatus s) {
  using S = state::AgentStatus;
  return s == S::Ready || s == S::Idle || s == S::Busy || s == S::Live;
}

// A child still being born may take its parent's claim; a lead still spawning may not delegate.
bool alive_child(state::AgentStatus s) { return s == state::AgentStatus::Spawning || running(s); }

Result<state::Registry, std::string> home_registry() {
  auto home = paths::AgentsHome::from_env_opt();
  if (!home) return Err(std::string("cannot resolve the agents home"));
  auto registry = state::load_registry(home->path() / "registry.json");
  if (!registry) return Err(registry.error().message());
  return std::move(*registry);
}

}  // namespace

// Answers only yes or no, so an unresolved home or unreadable registry counts as no. The early
// test for a missing session matters because two empty optionals compare equal, and a claim
// without a session would otherwise match a caller without one.
bool lead_can_delegate(const ClaimRecord& record, const std::optional<std::string>& session_id,
                       const std::optional<std::string>& harness) {
  if (!session_id || !harness) return false;
  if (!record.key.starts_with("node:")) return false;
  if (record.session_id != session_id) return false;
  // A claim already handed over belongs to the worker it was handed to.
  if (record.holder.starts_with(kHandoverPrefix)) return false;
  auto home = paths::AgentsHome::from_env_opt();
  if (!home) return false;
  auto registry = state::load_registry(home->path() / "registry.json");
  if (!registry) return false;
  const state::RegistryEntry* row = registry->find_by_session(*harness, *session_id);
  return row && running(row->status) && row->role_level.has_value();
}

Takeover transfer(const std::filesystem::path& claim_path, const std::string& expected_session,
                  const std::string& new_holder, const AcquireOpts& opts, std::optional<std::int64_t> birth_ms) {
  auto read = claim_store::read_at_path(claim_path);
  if (!read) return TakeoverError{read.error()};
  if (!*read) return NoTakeover{};
  const ClaimRecord& old = **read;
  // Only the expected parent's row moves, and a row already with the new holder stays as it is.
  if (old.session_id != expected_session || old.holder == new_holder) return NoTakeover{};

  // Starting from a copy keeps the fields not set below, the key among them.
  ClaimRecord next = old;
  if (!next.metadata.is_object()) next.metadata = nlohmann::ordered_json::object();
  // Written before the caller's metadata is merged, so a caller's entry under the same key
  // replaces it.
  next.metadata["dispatched_by_session"] = expected_session;
  if (opts.metadata && opts.metadata->is_object())
    for (const auto& [k, v] : opts.metadata->items()) next.metadata[k] = v;
  const std::int64_t now = claims::now_ms();
  next.holder = new_holder;
  // The claim dates from the birth but its lease runs from now, so a birth handled late still gets
  // a full lease. With birth 1000, now 5000 and a ttl of 60000, it is acquired at 1000 and expires
  // at 65000.
  next.acquired_at = birth_ms ? *birth_ms : now;
  next.expires_at = saturating_add(now, opts.ttl_ms.value_or(kBirthLeaseMs));
  next.pid_unavailable = opts.pid_unavailable;
  if (opts.pid_unavailable)
    next.pid.reset();
  else
    next.pid = opts.pid ? *opts.pid : static_cast<std::int32_t>(::getpid());
  next.schema_version = opts.pid_unavailable ? 2 : 1;
  next.pid_provenance = "ambient";
  // Without a session for the new holder both fields are cleared; otherwise the claim would still
  // carry the parent's session and match it again.
  if (opts.identity && opts.identity->session_id) {
    next.session_id = opts.identity->session_id;
    next.harness = opts.identity->harness;
  } else {
    next.session_id.reset();
    next.harness.reset();
  }
  next.reason = opts.reason;

  // The record as read goes in beside the new one, naming the state this replacement was decided
  // on.
  auto swapped = claim_store::replace_observed_at(claim_path, old, next);
  if (!swapped) return TakeoverError{swapped.error()};
  return claims::TakeoverSwap{std::move(*swapped)};
}

// A child without a node or parent, a node without a claim, and a claim that is no longer the
// parent's are all successes. Repeating the call is therefore harmless: once moved, the claim no
// longer meets the conditions in transfer.
Result<void, std::string> transfer_birth_claim(const state::RegistryEntry& child, std::int64_t birth_ms) {
  if (!child.node || !child.spawned_by_session) return {};
  const std::string key = "node:" + *child.node;
  auto path = claims::claim_path(key, std::nullopt);
  if (!path) return Err(path.error());
  auto standing = claim_store::read_at_path(*path);
  if (!standing) return Err(standing.error());
  if (!*standing) return {};

  const std::string holder = child.harness_session_id ? std::string(kTargetPrefix) + *child.harness_session_id
                                                      : std::string(kHandoverPrefix) + child.name;
  AcquireOpts opts;
  opts.ttl_ms = kBirthLeaseMs;
  opts.reason = "spawn claim transfer";
  opts.metadata = nlohmann::ordered_json{{"worktree", child.cwd}};
  if (child.pid) opts.pid = static_cast<std::int32_t>(*child.pid);
  // A harness whose process may outlive its session (Codex) cannot back the claim with its pid.
  opts.pid_unavailable = !(child.pid && child.harness_session_id &&
                           claims::pid_dies_with_session(child.harness.value_or(std::string())));
  if (opts.pid_unavailable) opts.pid.reset();
  if (child.harness_session_id) opts.identity = Identity{child.harness_session_id, lookup_harness(child)};

  Takeover moved = transfer(*path, *child.spawned_by_session, holder, opts, birth_ms);
  if (auto* failed = std::get_if<TakeoverError>(&moved)) return Err(std::move(failed->message));
  return {};
}

Takeover take_parent_claim(std::string_view key, std::string_view holder, const AcquireOpts& opts,
                           const ClaimRecord& standing) {
  if (!key.starts_with("node:")) return NoTakeover{};
  // An identity passed in counts only if it has a session id; otherwise the caller's own is
  // resolved.
  Identity me = opts.identity && opts.identity->session_id ? *opts.identity : claims::resolve_identity();
  if (!me.session_id || !me.harness || !standing.session_id) return NoTakeover{};

  AcquireOpts moved_opts = opts;
  moved_opts.identity = me;
  // Shared by both routes below. The expected session is the one in the standing record, so
  // transfer declines if the claim has passed to another session since. No birth time is given, so
  // the claim dates from now.
  auto move = [&]() -> Takeover {
    auto path = claims::claim_path(key, opts.root);
    if (!path) return TakeoverError{path.error()};
    return transfer(*path, *standing.session_id, std::string(holder), moved_opts, std::nullopt);
  };

  // The lead hands over: a "spawn-handover:" holder that names somebody.
  if (holder.starts_with(kHandoverPrefix) && holder.size() > kHandoverPrefix.size() &&
      lead_can_delegate(standing, me.session_id, me.harness))
    return move();

  // The child takes over, under exactly its own session's holder.
  if (holder != std::string(kTargetPrefix) + *me.session_id) return NoTakeover{};
  // Here an unreadable registry is an error and not a refusal, unlike in lead_can_delegate.
  auto registry = home_registry();
  if (!registry) return TakeoverError{registry.error()};
  const state::RegistryEntry* row = registry->find_by_session(*me.harness, *me.session_id);
  // The row must name this very node: a child registered for n1 gets nothing when it asks for
  // `node:n2`.
  if (!row || !row->node || "node:" + *row->node != key) return NoTakeover{};
  if (row->spawned_by_session != standing.session_id || !alive_child(row->status)) return NoTakeover{};
  return move();
}

}  // namespace jiv::first_check
