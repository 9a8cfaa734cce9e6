#pragma once
// A resumed session comes back on the model and effort it ran with and never
// changes provider silently: the pins a resume carries, or why it is refused.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::resume_pin {

/// The pins a registry row records; a requested value takes precedence over the plain one.
struct RowPins {
  std::optional<std::string> requested_model;
  std::optional<std::string> model;
  std::optional<std::string> requested_effort;
  std::optional<std::string> effort;
  std::optional<std::string> provider;

  /// The pins of a row in its JSON form; a member counts only as a non-empty string.
  static RowPins from_json(const json_text::Json& row);
};

/// The model identity at the start of a Claude transcript.
struct BirthIdentity {
  std::optional<std::string> model;
  std::optional<std::string> marketing_name;
};

/// A resolved decision.
struct Pin {
  std::optional<std::string> model;        ///< pinned with a model flag
  std::optional<std::string> route_model;  ///< what a restored route carries; recorded, not pinned
  std::optional<std::string> effort;
  std::optional<std::string> marketing_name;
  std::string source;  ///< "registry" or "transcript"
};

/// A route the resume would lose.
struct LostRoute {
  std::string provider;
  std::string model;
};

/// A refused resume.
struct Unpinned {
  std::string refusal;
  std::optional<LostRoute> lost_route;
};

/// The provider of a route that serves a model, if any.
using ProviderFor = std::function<std::optional<std::string>(std::string_view model)>;

/// The member as a string when it is a non-empty string.
std::optional<std::string> opt_str(const json_text::Json& object, std::string_view member);

/// The first model identity a transcript records; both parts absent when none is found.
BirthIdentity birth_identity(const std::filesystem::path& transcript);

/// The pins of a resume, or its refusal.
std::variant<Pin, Unpinned> resolve(const std::optional<RowPins>& row,
                                    const std::optional<std::filesystem::path>& transcript, bool routed,
                                    std::string_view session_id, const ProviderFor& provider_for);

/// Appends "--model" and "--effort" with their values, each when present and not
/// already on the list (a flag given twice would be refused), to a resume's words.
void append_axes(std::vector<std::string>& argv, const std::optional<std::string>& model,
                 const std::optional<std::string>& effort);

/// The decision as a JSON door: reads session_id, routed and row; answers the pin or the refusal.
json_text::Json decide(const json_text::Json& request);

}  // namespace jiv::resume_pin
