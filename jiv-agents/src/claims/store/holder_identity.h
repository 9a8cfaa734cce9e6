#pragma once
// Who holds a claim: the harness session of the calling process as its
// environment tells it, the one rule that matches session ids, and the stamp every
// harness launch puts on its child so that it never inherits its parent's identity.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "claims/store/claim_record.h"

namespace jiv::bounded_cmd {
struct Command;
}

namespace jiv::claims {

/// Reads one variable: its value, or none when unset.
using Lookup = std::function<std::optional<std::string>(const char*)>;

/// How the two canonical variables JIV_HARNESS_NAME and JIV_HARNESS_SESSION_ID read.
struct CanonicalIdentity {
  enum class Kind { Unset, Incomplete, HarnessOnly, Complete } kind = Kind::Unset;
  std::string harness;
  std::string session_id;
};

/// The canonical pair read through `lookup` (values trimmed).
CanonicalIdentity canonical_identity_from(const Lookup& lookup);
/// The calling process's holder identity from its environment.
Identity resolve_identity();
/// The same, with the canonical pair read through `lookup`.
Identity resolve_identity_from(const Lookup& lookup);
/// The harness of `resolve_identity`.
std::optional<std::string> resolve_harness();
/// The harness of `resolve_identity_from`.
std::optional<std::string> resolve_harness_from(const Lookup& lookup);

/// The caller's identity and working directory, for attributing a new session to the one that started it.
struct ParentEdge {
  std::optional<std::string> session_id;
  std::optional<std::string> harness;
  std::optional<std::string> cwd;
};
ParentEdge ambient_parent_edge();

/// Session ids match exactly when either begins with "ses_", else ignoring ASCII case.
bool same_session_id(std::string_view a, std::string_view b);
/// True at a terminal when no canonical identity marks the caller as an agent.
bool adopter_is_operator();
/// The pid of the harness session process that owns the caller.
std::optional<std::int32_t> open_session_pid();
/// Clears every identity variable a child would inherit from its launcher (the
/// caller's session, harness and agent markers), so it starts as a session of its own.
void clear_inherited_identity(bounded_cmd::Command& cmd);
/// Clears every inherited identity variable of a child and stamps its own.
void stamp_command_env(bounded_cmd::Command& cmd, const std::optional<std::string>& own_name,
                       const std::string& harness, const std::optional<std::string>& session_id);

}  // namespace jiv::claims
