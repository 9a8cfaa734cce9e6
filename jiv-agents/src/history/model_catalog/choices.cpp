#include "history/model_catalog/choices.h"

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "history/model_catalog/model_catalog.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::model_catalog {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

std::optional<std::string> text_at(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

ModelChoice plain_choice(std::string name) {
  ModelChoice c;
  c.label = name;
  c.id = std::move(name);
  return c;
}

Result<Catalog, std::string> load(const fs::path& state_dir) {
  const fs::path path = cache_file(state_dir);
  auto text = safe_read::read_regular(path, safe_read::kStateDocCap);
  if (!text) return Err("model catalog not fetched yet; reopen to retry (" + path.string() + ")");
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return Err("catalog unparseable: " + std::string(doc.is_discarded() ? "invalid JSON" : "not an object") + " (" +
               path.string() + ")");
  Catalog out;
  for (const auto& [provider, entry] : doc.items()) {
    std::vector<std::string> ids;
    if (entry.is_object())
      if (auto models = entry.find("models"); models != entry.end() && models->is_object())
        for (const auto& [key, model] : models->items()) {
          auto id = model.is_object() ? text_at(model, "id") : std::nullopt;
          ids.push_back(id.value_or(key));
        }
    out.providers.emplace_back(provider, std::move(ids));
  }
  return out;
}

// No vendor routes are configured yet, so the table is empty: every harness
// offers its own model list and nothing is routed.
std::string_view default_reach_text() { return {}; }

ReachTable parse_reach(std::string_view) { return {}; }

Result<AccountModels, std::string> parse_configured_account_models(std::string_view text) {
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Err(std::string("account records unparseable: invalid JSON"));
  AccountModels out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return Err(std::string("account records unparseable: not an array"));
  for (const auto& rec : doc) {
    if (!rec.is_object()) continue;
    auto harness = text_at(rec, "harness");
    if (!harness && !rec.contains("harness")) harness = text_at(rec, "cli");
    if (!harness || harness->empty()) continue;
    std::vector<ModelChoice> models;
    if (auto one = text_at(rec, "model")) models.push_back(plain_choice(*one));
    if (auto many = rec.find("models"); many != rec.end() && many->is_array())
      for (const auto& m : *many)
        if (m.is_string()) models.push_back(plain_choice(m.get<std::string>()));
    auto provider = text_at(rec, "provider");
    for (auto& m : models) m.provider = provider;
    merge_model_choices(out[*harness], models);
  }
  return out;
}

std::pair<std::vector<ModelChoice>, std::vector<ModelChoice>> reach_rows(std::string_view, const Catalog*,
                                                                         const AccountModels*, const ReachTable&,
                                                                         const std::string*, KeyPresent) {
  // Without routes in the reach table no model reaches a harness through a vendor.
  return {};
}

void merge_model_choices(std::vector<ModelChoice>& list, const std::vector<ModelChoice>& more) {
  for (const auto& c : more) {
    bool present = false;
    for (const auto& have : list) present = present || (have.id == c.id && have.provider == c.provider);
    if (!present) list.push_back(c);
  }
}

std::optional<fs::path> codex_models_cache_path() {
  if (auto dir = env::nonempty("CODEX_HOME")) return fs::path(*dir) / "models_cache.json";
  if (auto home = env::nonempty("HOME")) return fs::path(*home) / ".codex" / "models_cache.json";
  return std::nullopt;
}

Result<std::pair<std::vector<ModelChoice>, std::vector<std::string>>, std::string> parse_codex_models(
    std::string_view text) {
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Err(std::string("codex models cache unparseable"));
  std::pair<std::vector<ModelChoice>, std::vector<std::string>> out;
  auto models = doc.find("models");
  if (models == doc.end() || !models->is_array()) return out;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    auto slug = text_at(m, "slug");
    if (!slug) continue;
    if (text_at(m, "visibility") == std::optional<std::string>("hide"))
      out.second.push_back(*slug);
    else
      out.first.push_back(plain_choice(*slug));
  }
  return out;
}

Result<std::vector<ModelChoice>, std::string> parse_opencode_models(std::string_view text) {
  std::vector<ModelChoice> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const auto line = text::trim(text.substr(at, end - at));
    if (!line.empty()) {
      auto c = plain_choice(std::string(line));
      if (auto slash = line.find('/'); slash != std::string_view::npos) c.provider = std::string(line.substr(0, slash));
      out.push_back(std::move(c));
    }
    at = end + 1;
  }
  return out;
}

}  // namespace jiv::model_catalog
