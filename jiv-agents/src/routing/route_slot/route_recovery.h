#pragma once
// Recovering a Claude session's lost route from its transcript's birth identity:
// the route settings file that still serves the model and provider, and writing
// the route back into the session's registry row.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/result/result.h"
#include "registry/row/registry_doc.h"
#include "resume/pin/resume_pin.h"

namespace jiv::route_recovery {

/// A recovered route.
struct Recovered {
  std::string provider;
  std::string requested_model;
  std::string route_settings_path;
};

/// Nothing to recover: the resume pins resolve, or nothing names a route.
struct Nothing {};

/// A route refusal to show the user.
struct Refusal {
  std::string text;
};

/// The outcome of `recover`.
using Outcome = std::variant<Nothing, Refusal, Recovered>;

/// A route settings file that still carries a route: readable JSON with an `env`
/// object holding a non-empty text beside JIV_ROUTE_PROVIDER; the refusal otherwise.
Result<void, std::string> validate_route_settings(const std::filesystem::path& path);

/// The newest valid route settings file for the provider and the model (never one
/// with a top-level `sandbox` key).
std::optional<std::filesystem::path> route_file_for(const std::string& provider, const std::string& model);

/// Whether the session's resume would lose a route, and the route that serves it.
Outcome recover(const std::optional<resume_pin::RowPins>& pins, const std::string& session_id,
                const std::filesystem::path& projects_dir);

/// Fills the empty route fields of the session's row in one registry update; true
/// when a field was filled.
Result<bool, state::StateError> persist(const std::filesystem::path& registry, const std::string& session_id,
                                        const Recovered& route);

}  // namespace jiv::route_recovery
