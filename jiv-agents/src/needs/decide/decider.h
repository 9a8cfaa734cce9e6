#pragma once
// Who is deciding, and on what authority: the agent session the calling
// process runs in (by the self-identity ladder, its ancestry included), the
// origin such a caller may record, the provenance of a decision row or why none
// can be given, and the receipt line about the claim of the node a decision
// landed on.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result/result.h"

namespace jiv::decide_door {

/// True when nothing reaches this process of a harness or agent: no identity
/// marker or canonical pair in its environment, no self-identity evidence, no
/// live session stamp, no harness among its ancestors.
bool outside_every_session();

/// The decider as the door sees it.
struct DecideIdentity {
  struct Ambient {};
  struct Given {
    std::optional<std::string> handle;
  };
  std::variant<Ambient, Given> form = Ambient{};

  /// The caller's agent handle: resolved afresh from the calling process
  /// (Ambient), or the one given.
  std::optional<std::string> agent() const;
};

/// The origin to record: "peer" as asked, "peer" for any agent session, else as typed.
std::optional<std::string> enforce_origin_floor(const std::optional<std::string>& origin,
                                                const DecideIdentity& identity);

/// Who decided, as the row's `decided_by`, `authority_source`, `attested_by`, `relayed_by`.
struct DecideProvenance {
  std::string decided_by;
  std::optional<std::string> authority_source;
  std::optional<std::string> attested_by;
  std::optional<std::string> relayed_by;
  bool operator==(const DecideProvenance&) const = default;
};

/// Why no provenance can be given.
struct UnknownMailOrigin {
  std::string origin;
};
struct AgentSession {
  std::string name;
  std::optional<std::string> origin;
};
struct NoIdentityNoTerminal {};
using DeciderRefusal = std::variant<UnknownMailOrigin, AgentSession, NoIdentityNoTerminal>;

/// The line the door prints for a refusal (with its line feed).
std::string refusal_message(const DeciderRefusal& refusal);

/// Whether an operator is at this terminal: standard input is one, and nothing
/// places the caller inside an agent session.
bool attended_operator_terminal();

/// The provenance of a ruling, or why the caller cannot make it. `attended`
/// answers whether an operator is at the terminal.
Result<DecideProvenance, DeciderRefusal> resolve_decider_lanes(
    const DecideIdentity& identity, const std::optional<std::string>& decided_by,
    const std::optional<std::string>& authority, const std::optional<std::string>& origin,
    const std::function<bool()>& attended = attended_operator_terminal);

/// "decide: claim node:{id}; claim state: …; caller: …" with the holder and,
/// for a live or suspect claim, whether the caller's session holds it.
std::string decide_claim_receipt_line(std::string_view node_id, std::string_view caller);

/// Prints the claim receipt line on standard error.
void render_decide_claim_receipt(std::string_view node_id, std::string_view caller);

}  // namespace jiv::decide_door
