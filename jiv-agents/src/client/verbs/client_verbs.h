#pragma once
// Row lookups and row minting shared by the agent verbs that name or adopt a
// session: loading the registry rows, finding and resolving (with a heal from
// the harness stores) the row an identifier names, minting a row for a session
// the registry does not know, and upserting that row by its harness session id.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "registry/doors/registry_json.h"
#include "registry/row/registry_entry.h"

namespace jiv::manifest_lookup {
struct ManifestIdentity;
}
namespace jiv::state {
struct Registry;
}

namespace jiv::client_verbs {

using Json = json_text::Json;

/// The accepted-forms sentence every lookup refusal ends with.
inline constexpr const char* kAcceptedForms =
    "accepted forms: name, canonical handle, transport short id, or full session id";

/// No row carries the identifier: the trimmed token (empty for a blank one).
struct NotFound {
  std::string token;
};
/// Several rows carry it, or it could not be resolved safely: the finished message.
struct Ambiguous {
  std::string message;
};
/// What an identifier names among the rows: one row, several, or none.
using FindResult = std::variant<Json, Ambiguous, NotFound>;

using registry_json::backfill_row_aliases;
using registry_json::is_identity_token;
using registry_json::load_registry_entries;
using registry_json::read_registry_entries;

/// Trims `identifier`; a full session id or jiv id (tier 0) wins outright, else
/// exact `name`, exact `short_id`, canonical handle and legacy suffix matches are
/// one candidate list that must hold exactly one row.
FindResult find_agent_entry(const std::vector<Json>& rows, std::string_view identifier);

/// The one row of `candidates` (a row reached twice counts once), or the
/// ambiguity message naming each of them.
FindResult one_or_ambiguous(const std::vector<const Json*>& candidates, std::string_view token);

/// Why a token resolved to no row.
struct ResolveError {
  enum class Kind { NotFound, Ambiguous } kind;
  std::string text;  ///< the trimmed token (NotFound) or the finished message (Ambiguous)

  /// What callers print.
  std::string message() const;
  /// "NotFound(w1)" or "Ambiguous(message)".
  std::string debug() const;
};

/// Asks the harness stores for the row of a session-shaped token: the healed row,
/// nothing when no store knows it, or the refusal when it cannot be healed safely.
/// Arguments: the token, the registry path, the cross-project flag and the child's
/// working directory.
using Healer = std::function<Result<std::optional<Json>, std::string>(
    std::string_view, const std::filesystem::path&, bool, const std::optional<std::filesystem::path>&)>;

/// The row `token` names, healed through `heal` when the token is session-shaped
/// and the registry answers with nothing or only weakly.
Result<Json, ResolveError> resolve_entry_with_heal_scoped(const std::vector<Json>& rows, std::string_view token,
                                                          const std::filesystem::path& registry, bool cross_project,
                                                          const std::optional<std::filesystem::path>& child_cwd,
                                                          const Healer& heal);

/// The scoped form within this project and without a child working directory.
Result<Json, ResolveError> resolve_entry_with_heal(const std::vector<Json>& rows, std::string_view token,
                                                   const std::filesystem::path& registry, const Healer& heal);

/// True for a row hosted interactively with neither a non-empty short id nor a mux
/// pane: a session on a thread its harness's own server holds.
bool is_interactive_thread_row(const Json& row);

/// A lifecycle verb's refusal of a name: the exit code and the message.
struct NameRefusal {
  int code = 2;
  std::string message;
};

/// Refuses an empty name, one with a path separator or "..", and one past 128 characters.
Result<void, NameRefusal> validate_lifecycle_name(std::string_view name);

/// A new row for the session a manifest records, stamped `now`: harness, session
/// id, name, short id, origin and the adopter's lineage; the model, route,
/// placement and process fields unset. No effects beyond reading the environment.
state::RegistryEntry mint_synthesized_entry(const manifest_lookup::ManifestIdentity& manifest, const std::string& now);

/// Replaces the row with the same non-empty `harness_session_id` by `row` (keeping
/// the old row's name, birth, status, process, mux and history fields, and its
/// team placement), else appends `row`. Returns the row as it now stands.
state::RegistryEntry upsert_synthesized_row(state::Registry& registry, state::RegistryEntry row);

}  // namespace jiv::client_verbs
