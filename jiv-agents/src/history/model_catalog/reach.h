#pragma once
// Which models reach a harness through another provider's endpoint: the
// embedded reach table, the operator's `model_routing` providers, the account
// choices and the public catalog folded into the rows the launcher offers.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "history/model_catalog/choices.h"
#include "history/model_catalog/model_catalog.h"

namespace jiv::model_catalog {

struct HarnessReach {
  std::vector<std::string> routes;  ///< protocols the spawn door can carry
  std::optional<std::string> native_catalog;
  bool own_list = false;
};

struct VendorEndpoint {
  std::string base_url, key_env;
  std::optional<std::string> key_file;
};

struct VendorReach {
  std::optional<std::string> catalog;
  bool builtin = false;
  std::optional<VendorEndpoint> anthropic;
};

struct ModelReach {
  std::map<std::string, HarnessReach> harness;
  std::map<std::string, VendorReach> vendor;
};

/// The program's own table text.
std::string_view default_reach_text();
/// The table of `text`; the program gives it only its own text, so one that is not TOML stops it.
ModelReach parse_reach(std::string_view text);

/// The vendor's endpoint address for the route; only "anthropic" routes exist.
std::optional<std::string> vendor_base_url(std::string_view vendor, std::string_view route);

/// Whether a provider's key can be found: (variable, key file).
using KeyPresent = bool (*)(const std::string&, const std::optional<std::string>&);

/// Provider name to model ids named by the configured records' tier models and
/// haiku model and by the harness's account choices, each once, in order.
std::map<std::string, std::vector<std::string>> config_named_models(const nlohmann::ordered_json& providers,
                                                                    const std::vector<ModelChoice>& accounts);

/// One routed row per model, all in `state`, onto the ready list or the held one.
void rows_for_provider(const std::string& provider, const std::vector<std::string>& models, const ModelState& state,
                       const std::optional<std::string>& key_env, const std::optional<std::string>& key_file,
                       std::vector<ModelChoice>& ready, std::vector<ModelChoice>& held);

/// The harness's reach rows: (ready rows, rows that cannot be launched yet).
/// `routing` is the answer of `config get model_routing -J`, when there was one.
std::pair<std::vector<ModelChoice>, std::vector<ModelChoice>> reach_rows(std::string_view harness, const ModelReach& reach,
                                                                         const nlohmann::ordered_json* routing,
                                                                         const AccountModels* accounts,
                                                                         const Catalog* catalog, KeyPresent key_present);

}  // namespace jiv::model_catalog
