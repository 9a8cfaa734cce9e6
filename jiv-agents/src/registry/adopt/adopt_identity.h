#pragma once
// Adoption: giving a registry row to a harness session the registry does not
// know, or finding the row it already has. The registry is asked first, then the
// session's target-state manifest, then the harnesses' own session stores.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::manifest_lookup {
struct ManifestIdentity;
}

namespace jiv::adopt_identity {

using Json = json_text::Json;

/// Which road found the session, in the words the `adopt` verb reports.
inline constexpr const char* kRouteRegistry = "registry";
inline constexpr const char* kRouteManifest = "target manifest";
inline constexpr const char* kRouteHarnessStore = "harness store";

/// What an adoption found.
struct AdoptOutcome {
  std::string route;                  ///< one of the three route words above
  Json row;                           ///< the adopted row, a JSON object
  std::optional<std::string> jiv_id;  ///< the row's `jiv_id`, on the registry route only
};

/// Nothing anywhere knows the session.
struct NoEvidence {};

/// Why an adoption failed: no evidence, or an error text.
struct AdoptFailure {
  std::variant<NoEvidence, std::string> why;

  bool no_evidence() const { return std::holds_alternative<NoEvidence>(why); }
  /// "no evidence", or the error text.
  std::string message() const;
};

/// The adopt route for `identifier` (a session id or an 8-hex short id) with the
/// agents home `home`; `cross_project` reaches only the harness-store road.
Result<AdoptOutcome, AdoptFailure> synthesize_and_adopt(std::string_view identifier, const std::filesystem::path& home,
                                                        bool cross_project);

/// Turns a manifest's identity into a registry row (completed from the session's
/// transcript and its reap receipt), upserts it and journals `agent_revived` when
/// the session had been reaped. Returns the row as written.
Result<Json, std::string> persist_manifest_identity(const manifest_lookup::ManifestIdentity& manifest,
                                                    const std::filesystem::path& home);

}  // namespace jiv::adopt_identity
