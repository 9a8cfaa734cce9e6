#pragma once
// The models a harness can be launched with, as the new-agent composer offers
// them: one choice per model with its provider and where its key lives, the
// cached public catalog, the configured account models, and the model lists
// OpenCode and Codex keep. The reach table that routes models through vendors
// is read here too; until it carries routes, it routes nothing.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"

namespace jiv::model_catalog {

/// One model a harness offers.
struct ModelChoice {
  enum class State : unsigned char { Ready, MissingKey, Blocked };
  std::string id;                        ///< the picker's label and the draft's picked model
  std::string label;                     ///< the draft's model text when picked
  std::string detail;                    ///< the draft's route when picked
  std::optional<std::string> provider;   ///< grouping key and the draft's provider
  std::optional<std::string> key_env;    ///< the variable holding the provider's key
  std::optional<std::string> key_file;   ///< an env-style file searched for the key
  State state = State::Ready;
  std::string state_note;                ///< MissingKey: the note; Blocked: the reason
  std::vector<std::string> key_steps;    ///< MissingKey: how to provide the key
  bool operator==(const ModelChoice&) const = default;
};

/// A ready choice whose id and label are both `name`.
ModelChoice plain_choice(std::string name);

/// The cached public catalog: each provider's model ids, in the document's order.
struct Catalog {
  std::vector<std::pair<std::string, std::vector<std::string>>> providers;
};

/// The cache under `state_dir`, or the note the composer shows when it cannot be
/// read ("model catalog not fetched yet; reopen to retry (PATH)") or parsed
/// ("catalog unparseable: ERROR (PATH)").
Result<Catalog, std::string> load(const std::filesystem::path& state_dir);

/// How models reach each harness: the native catalog provider per harness.
struct ReachTable {
  std::map<std::string, std::string> native_provider;
};
/// The table of `text` (TOML); an empty table for text it cannot read.
ReachTable parse_reach(std::string_view text);
/// The program's own reach table text.
std::string_view default_reach_text();

/// Configured account models, per harness name.
using AccountModels = std::map<std::string, std::vector<ModelChoice>>;
/// The account records (`config get accounts.records -J`): an array of tables
/// naming their harness (`harness`, else `cli`) and their models (`model`,
/// `models`); tables without either are skipped.
Result<AccountModels, std::string> parse_configured_account_models(std::string_view text);

/// Whether a provider's key can be found: (variable, key file).
using KeyPresent = bool (*)(const std::string&, const std::optional<std::string>&);

/// The reach rows of a harness: the rows of the first list are merged into its
/// models (or are its native catalog rows); the second list is routed models.
std::pair<std::vector<ModelChoice>, std::vector<ModelChoice>> reach_rows(
    std::string_view harness, const Catalog* catalog, const AccountModels* accounts, const ReachTable& reach,
    const std::string* routing_json, KeyPresent key_present);

/// Appends the choices of `more` that `list` does not hold yet.
void merge_model_choices(std::vector<ModelChoice>& list, const std::vector<ModelChoice>& more);

/// `models_cache.json` in CODEX_HOME, else in `.codex` under HOME; none without either.
std::optional<std::filesystem::path> codex_models_cache_path();
/// Codex's cache: (choices by `slug`, the slugs whose `visibility` is "hide").
Result<std::pair<std::vector<ModelChoice>, std::vector<std::string>>, std::string> parse_codex_models(
    std::string_view text);
/// `opencode models --pure`: one choice per non-empty line, provider before the first "/".
Result<std::vector<ModelChoice>, std::string> parse_opencode_models(std::string_view text);

}  // namespace jiv::model_catalog
