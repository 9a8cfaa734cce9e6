#pragma once
// The models a harness can be launched with, as the agent launcher offers them:
// one choice per model with its provider and whether it can be launched, read
// from Codex's own model cache, the OpenCode listing and the configured account
// records, and the merge, filters and group order the launcher applies.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"

namespace jiv::model_catalog {

/// Whether a choice can be launched, and if not what stands in the way.
struct ModelState {
  enum class Kind : unsigned char { Ready, NeedsKey, Unroutable };
  Kind kind = Kind::Ready;
  std::string env;                 ///< NeedsKey: the key's variable (possibly empty)
  std::vector<std::string> hints;  ///< NeedsKey: how to provide the key
  std::string reason;              ///< Unroutable: one sentence

  bool ready() const { return kind == Kind::Ready; }
  bool operator==(const ModelState&) const = default;
};

/// One model a harness offers.
struct ModelChoice {
  std::string id;                       ///< handed on when picked; the picker row's text
  std::string model;                    ///< the model as its source names it; choices compare by it
  std::string route;                    ///< an account choice's route; empty elsewhere
  std::optional<std::string> provider;  ///< the provider serving the model, when known
  ModelState state;
  std::optional<std::string> api_key_env, api_key_file;  ///< set by reach rows only

  /// The same choice: equal `model` and equal `provider`.
  bool same_as(const ModelChoice& other) const { return model == other.model && provider == other.provider; }
  bool operator==(const ModelChoice&) const = default;
};

/// A ready choice whose id and model are both `name`.
ModelChoice plain_choice(std::string name);

/// The provider of a route: the text before its first "/", trimmed; none when empty or without "/".
std::optional<std::string> provider_from_route(std::string_view route);

/// Configured account models, per harness name.
using AccountModels = std::map<std::string, std::vector<ModelChoice>>;
/// The answer of `config get accounts.records -J`: its `value` list of records.
Result<AccountModels, std::string> parse_configured_account_models(std::string_view text);

/// Appends the choices of `more` that `list` does not hold yet (`same_as`).
void merge_model_choices(std::vector<ModelChoice>& list, const std::vector<ModelChoice>& more);

/// `models_cache.json` in CODEX_HOME (even empty), else in `.codex` under HOME; none without either.
std::optional<std::filesystem::path> codex_models_cache_path();
/// Codex's cache: the visible choices by slug, and the slugs Codex hides.
std::pair<std::vector<ModelChoice>, std::vector<std::string>> parse_codex_models(std::string_view text);
/// `opencode models --pure`: one choice per distinct line that names a provider.
std::vector<ModelChoice> parse_opencode_models(std::string_view text);

/// The choices whose `model` is none of `models` (the hidden and the listed-model filters).
std::vector<ModelChoice> without_models(std::vector<ModelChoice> choices, const std::vector<std::string>& models);
/// The choices served by `provider`, and the rest, each in order.
std::pair<std::vector<ModelChoice>, std::vector<ModelChoice>> split_native(std::vector<ModelChoice> choices,
                                                                         std::string_view provider);
/// The picker's groups: keyed by provider (the harness's name without one), in
/// order of first appearance, then sorted by key with the harness's own group last.
std::vector<std::pair<std::string, std::vector<ModelChoice>>> picker_groups(const std::vector<ModelChoice>& choices,
                                                                            std::string_view harness);

}  // namespace jiv::model_catalog
