/*
 * Turns the text of account records, a Codex cache and an OpenCode listing into `ModelChoice`
 * lists, then merges, filters, splits and groups such lists for a picker. The parsers work on text
 * the caller has already read and skip single entries they cannot use. Only the account parser
 * reports an unusable document as an error; the Codex one answers with two empty lists. Parsed
 * lists keep the order of first appearance, and repeats are found by linear search. No state is
 * kept between calls, and only the cache path depends on the environment.
 */
#include "history/model_catalog/choices.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "os/env/env.h"

namespace jiv::model_catalog {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The pointer leads into `obj` itself, so it holds only while that document lives unchanged. A
// missing key, a value of another type and an `obj` that is no object all give null, so callers
// need no type check first.
const std::string* string_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The first key present decides: a present key that holds no usable text does not fall back.
std::optional<std::string> counted(const Json& rec, const char* first, const char* then) {
  // For {"model_name":"","model":"m"} this picks `model_name`; its trimmed text is empty, so the
  // result is none although `model` holds text.
  const char* key = rec.contains(first) ? first : then;
  const std::string* s = string_at(rec, key);
  if (!s) return std::nullopt;
  const auto t = text::trim(*s, text::Blanks::Unicode);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool holds(const std::vector<ModelChoice>& list, const ModelChoice& c) {
  return std::any_of(list.begin(), list.end(), [&](const ModelChoice& x) { return x.same_as(c); });
}

}  // namespace

ModelChoice plain_choice(std::string name) {
  ModelChoice c;
  // Copied first, because the next line moves `name` away.
  c.model = name;
  c.id = std::move(name);
  return c;
}

std::optional<std::string> provider_from_route(std::string_view route) {
  const auto slash = route.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto p = text::trim(route.substr(0, slash), text::Blanks::Unicode);
  // A leading slash, as in "/lead", leaves no text before it and counts as no provider.
  if (p.empty()) return std::nullopt;
  return std::string(p);
}

Result<AccountModels, std::string> parse_configured_account_models(std::string_view text) {
  const Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Err(std::string("account records response was unreadable"));
  // A document that is no object takes the end iterator, so it fails the same check as one without
  // `value`.
  const auto value = doc.is_object() ? doc.find("value") : doc.end();
  if (value == doc.end() || !(value->is_null() || value->is_array()))
    return Err(std::string("account records response had no value list"));
  AccountModels out;
  if (value->is_null()) return out;
  for (const auto& rec : *value) {
    const std::string* harness = string_at(rec, "harness");
    if (!harness) continue;
    const std::string* raw_route = string_at(rec, "route");
    const std::string route(raw_route ? text::trim(*raw_route, text::Blanks::Unicode) : std::string_view{});
    const auto rec_provider = counted(rec, "route_provider_id", "provider");
    const auto rec_model = counted(rec, "model_name", "model");
    // The record's own field wins, then the route, then the part before the model's slash. A
    // record with only the model `anthropic/claude-x` gets `anthropic` from the last step.
    std::optional<std::string> provider = rec_provider;
    if (!provider) provider = provider_from_route(route);
    if (!provider && rec_model) provider = provider_from_route(*rec_model);
    std::string model;
    if (rec_model) {
      model = *rec_model;
    } else {
      // Without a model field the route must supply one: `openrouter/anthropic/claude-x` gives
      // `anthropic/claude-x`, cut at the first slash. A route without a slash, or with nothing
      // behind it, drops the record.
      const auto slash = route.find('/');
      if (slash == std::string::npos) continue;
      model = std::string(text::trim(std::string_view(route).substr(slash + 1), text::Blanks::Unicode));
      if (model.empty()) continue;
    }
    // Stripped so that `zai/glm` and `glm`, both served by `zai`, compare equal in `holds`. A
    // model of just `zai/` has nothing left and is dropped.
    if (provider && model.starts_with(*provider + "/")) {
      model.erase(0, provider->size() + 1);
      if (model.empty()) continue;
    }
    ModelChoice c = plain_choice(model);
    c.provider = provider;
    // The record's route is kept as written; without one it is rebuilt from the stripped model,
    // `zai` and `glm` giving `zai/glm`. With no provider either, it stays empty.
    c.route = !route.empty() ? route : provider ? *provider + "/" + model : std::string();
    auto& list = out[*harness];
    // The route is not compared, so the first record for a model and provider keeps its own route
    // and later ones are lost.
    if (!holds(list, c)) list.push_back(std::move(c));
  }
  return out;
}

// The check runs against the growing list, so a choice repeated within `more` is added once too,
// and entries already held keep their id and route.
void merge_model_choices(std::vector<ModelChoice>& list, const std::vector<ModelChoice>& more) {
  for (const auto& c : more)
    if (!holds(list, c)) list.push_back(c);
}

std::optional<fs::path> codex_models_cache_path() {
  if (auto dir = env::var("CODEX_HOME")) return fs::path(*dir) / "models_cache.json";
  if (auto home = env::var("HOME")) return fs::path(*home) / ".codex" / "models_cache.json";
  return std::nullopt;
}

std::pair<std::vector<ModelChoice>, std::vector<std::string>> parse_codex_models(std::string_view text) {
  std::pair<std::vector<ModelChoice>, std::vector<std::string>> out;
  const Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  const auto models = doc.find("models");
  if (models == doc.end() || !models->is_array()) return out;
  for (const auto& m : *models) {
    const std::string* slug = string_at(m, "slug");
    if (!slug) continue;
    const std::string* visibility = string_at(m, "visibility");
    // Any other visibility, or none, counts as shown. The two lists are deduplicated separately,
    // so a slug listed once as hidden and once without a visibility lands in both.
    if (visibility && *visibility == "hide") {
      if (std::find(out.second.begin(), out.second.end(), *slug) == out.second.end()) out.second.push_back(*slug);
    } else if (std::none_of(out.first.begin(), out.first.end(), [&](const ModelChoice& c) { return c.model == *slug; })) {
      out.first.push_back(plain_choice(*slug));
    }
  }
  return out;
}

std::vector<ModelChoice> parse_opencode_models(std::string_view text) {
  std::vector<ModelChoice> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Without a further newline `nl` is npos: this takes the whole remainder and the next line
    // empties `text`, which ends the loop.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line, text::Blanks::Unicode);
    if (line.empty()) continue;
    auto provider = provider_from_route(line);
    if (!provider) continue;
    // The whole trimmed line is both id and model, so the provider stays inside the model name. An
    // OpenCode `zai/glm` is therefore not `same_as` an account choice whose model was stripped to
    // `glm`.
    if (std::any_of(out.begin(), out.end(), [&](const ModelChoice& c) { return c.id == line; })) continue;
    ModelChoice c = plain_choice(std::string(line));
    c.provider = std::move(provider);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<ModelChoice> without_models(std::vector<ModelChoice> choices, const std::vector<std::string>& models) {
  std::erase_if(choices, [&](const ModelChoice& c) {
    return std::find(models.begin(), models.end(), c.model) != models.end();
  });
  return choices;
}

std::pair<std::vector<ModelChoice>, std::vector<ModelChoice>> split_native(std::vector<ModelChoice> choices,
                                                                         std::string_view provider) {
  std::pair<std::vector<ModelChoice>, std::vector<ModelChoice>> out;
  // A choice without a provider goes to the second list, even when `provider` is empty.
  for (auto& c : choices) (c.provider && *c.provider == provider ? out.first : out.second).push_back(std::move(c));
  return out;
}

std::vector<std::pair<std::string, std::vector<ModelChoice>>> picker_groups(const std::vector<ModelChoice>& choices,
                                                                            std::string_view harness) {
  std::vector<std::pair<std::string, std::vector<ModelChoice>>> groups;
  for (const auto& c : choices) {
    // A choice whose provider equals the harness name shares a group with the choices that have no
    // provider.
    const std::string key = c.provider.value_or(std::string(harness));
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end())
      groups.emplace_back(key, std::vector<ModelChoice>{c});
    else
      it->second.push_back(c);
  }
  std::stable_sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) {
    const bool a_own = a.first == harness, b_own = b.first == harness;
    // When just one of the two is the harness's own group, the other comes first. For harness
    // `claude` the keys `zai`, `claude`, `anthropic` end up as `anthropic`, `zai`, `claude`.
    if (a_own != b_own) return b_own;
    return a.first < b.first;
  });
  return groups;
}

}  // namespace jiv::model_catalog
