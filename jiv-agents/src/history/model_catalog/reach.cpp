/*
 * Works out which models of other providers a harness can use, and whether each can start now or
 * what is still lacking. parse_reach turns the embedded TOML into a table, which reach_rows
 * combines with the operator's routing JSON, the account choices and the public catalog. Provider
 * by provider, catalog_provider finds the catalog entry, facts_of settles protocol, address and
 * key, state_of judges them, and rows_for_provider files the rows as ready or held. A harness with
 * its own list skips that path and gets catalog rows that are all held.
 */
#include "history/model_catalog/reach.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

namespace jiv::embedded {
extern const std::string_view model_reach_toml;
}

namespace jiv::model_catalog {

using Json = nlohmann::ordered_json;

namespace {

std::optional<std::string> toml_string(const toml::node_view<const toml::node>& n) {
  if (const auto* s = n.as_string()) return s->get();
  return std::nullopt;
}

// Answers null for a null or non-object record, so a provider without a record can be asked
// without a check first. The pointer refers into the JSON value and lasts no longer than it does.
const std::string* json_string(const Json* obj, const char* key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it != obj->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Keeps an empty string as a set value, which lets a record that says "" override the vendor and
// the catalog in facts_of.
std::optional<std::string> opt(const std::string* s) { return s ? std::optional<std::string>(*s) : std::nullopt; }

void add_unique(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// The first "/" splits a model reference into its provider and model; without one the whole text is the model.
void add_reference(std::map<std::string, std::vector<std::string>>& out, const std::string& owner,
                   const std::string& ref) {
  const auto slash = ref.find('/');
  const std::string provider = slash == std::string::npos ? owner : ref.substr(0, slash);
  const std::string model = slash == std::string::npos ? ref : ref.substr(slash + 1);
  // A reference such as "/x" or "p/" has an empty half and is dropped; "a/b/c" gives provider a
  // and model b/c.
  if (provider.empty() || model.empty()) return;
  add_unique(out[provider], model);
}

struct ProviderFacts {
  std::optional<std::string> protocol, base_url, api_key_env, api_key_file;
  bool configured = false, builtin = false;
};

// A vendor is looked up by its declared catalog id, then by its own name. Failing that, or for a
// provider that is only configured, the host of the record's base_url is compared with each
// entry's api, so a configured name equal to a catalog id is no match by itself. The result points
// into the catalog, which must outlive it.
const CatalogProvider* catalog_provider(const std::string& name, const Json* record, const VendorReach* vendor,
                                        const Catalog* catalog) {
  if (!catalog) return nullptr;
  if (vendor) {
    if (vendor->catalog)
      if (auto it = catalog->find(*vendor->catalog); it != catalog->end()) return &it->second;
    if (auto it = catalog->find(name); it != catalog->end()) return &it->second;
  }
  if (const std::string* base = json_string(record, "base_url"); base && !base->empty()) {
    const std::string host = host_of(*base);
    for (const auto& [id, p] : *catalog)
      if (p.api && host_of(*p.api) == host) return &p;
  }
  return nullptr;
}

// Fills each field from the first source that has it: the operator's record, then the vendor's
// anthropic endpoint, then the catalog entry. Fields are settled one by one, so a record that sets
// only api_key_env still takes protocol and address from the others.
ProviderFacts facts_of(const Json* record, const VendorReach* vendor, const CatalogProvider* cp) {
  ProviderFacts f;
  const VendorEndpoint* ep = vendor && vendor->anthropic ? &*vendor->anthropic : nullptr;
  f.protocol = opt(json_string(record, "protocol"));
  if (!f.protocol && ep) f.protocol = "anthropic";
  if (!f.protocol && cp && cp->npm) {
    if (*cp->npm == "@ai-sdk/openai" || *cp->npm == "@ai-sdk/openai-compatible") f.protocol = "openai";
    if (*cp->npm == "@ai-sdk/anthropic") f.protocol = "anthropic";
  }
  f.base_url = opt(json_string(record, "base_url"));
  if (!f.base_url && ep) f.base_url = ep->base_url;
  if (!f.base_url && cp && cp->api) {
    std::string api = *cp->api;
    if (api.ends_with("/v1")) api.resize(api.size() - 3);
    f.base_url = api;
  }
  f.api_key_env = opt(json_string(record, "api_key_env"));
  if (!f.api_key_env && ep) f.api_key_env = ep->key_env;
  if (!f.api_key_env && cp && !cp->env.empty()) f.api_key_env = cp->env.front();
  f.api_key_file = opt(json_string(record, "api_key_file"));
  if (!f.api_key_file && ep) f.api_key_file = ep->key_file;
  f.configured = record != nullptr;
  f.builtin = vendor && vendor->builtin;
  return f;
}

std::string joined(const std::vector<std::string>& list, const char* sep) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : sep) + s;
  return out;
}

// Needs f.protocol to be set, which reach_rows checks before calling. Routability is judged first,
// so neither a found key nor being the native provider helps when the harness has no route for the
// protocol. A state returned untouched is the ready one.
ModelState state_of(const std::string& harness, const HarnessReach& h, const std::string& provider,
                    const ProviderFacts& f, KeyPresent key_present) {
  const std::string& protocol = *f.protocol;
  const std::string key_env = f.api_key_env.value_or("");
  const bool native = h.native_catalog == provider;
  const bool known = f.configured || f.builtin;
  const bool routable = std::find(h.routes.begin(), h.routes.end(), protocol) != h.routes.end();
  const auto present = [&] { return key_present && key_present(key_env, f.api_key_file); };
  ModelState s;
  if (!routable) {
    s.kind = ModelState::Kind::Unroutable;
    s.reason = !h.routes.empty() ? harness + " speaks " + joined(h.routes, "/") + "; " + provider + " serves " + protocol
                                 : "jiv cannot launch a routed codex model yet (" + provider + " serves " + protocol + ")";
    return s;
  }
  const std::string setting = "model_routing.providers." + provider;
  if (known || native) {
    if (native || present()) return s;
    s.kind = ModelState::Kind::NeedsKey;
    s.env = key_env;
    s.hints.push_back(!key_env.empty() ? "export " + key_env + "=<your key>"
                                       : "jiv config set " + setting + ".api_key_env=<ENV VAR>");
    if (f.api_key_file) s.hints.push_back("or put the key in the file " + *f.api_key_file);
    return s;
  }
  // A vendor that is neither builtin nor configured stays held even when its key is present,
  // because its settings must be written first; the export hint is added only if the key is
  // missing too.
  s.kind = ModelState::Kind::NeedsKey;
  s.env = key_env;
  s.hints.push_back("jiv config set " + setting + ".protocol=" + protocol + " " + setting +
                    ".base_url=" + f.base_url.value_or("") + " " + setting + ".api_key_env=" + key_env);
  if (!key_env.empty() && !present()) s.hints.push_back("export " + key_env + "=<your key>");
  return s;
}

}  // namespace

std::string_view default_reach_text() { return embedded::model_reach_toml; }

// Reads leniently: a value of the wrong type is dropped and its field keeps its default, so routes
// = [1, "a"] yields only a.
ModelReach parse_reach(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    // Only the program's own text is ever given: failing to read it is a defect of the build.
    std::fputs("model_reach.toml must parse as TOML\n", stderr);
    std::abort();
  }
  ModelReach out;
  if (const auto* harnesses = doc["harness"].as_table())
    for (const auto& [name, node] : *harnesses) {
      HarnessReach h;
      if (const auto* t = node.as_table()) {
        if (const auto* routes = t->get_as<toml::array>("routes"))
          for (const auto& r : *routes)
            if (const auto* s = r.as_string()) h.routes.push_back(s->get());
        h.native_catalog = toml_string((*t)["native_catalog"]);
        if (const auto* b = t->get_as<bool>("own_list")) h.own_list = b->get();
      }
      out.harness.emplace(std::string(name.str()), std::move(h));
    }
  if (const auto* vendors = doc["vendor"].as_table())
    for (const auto& [name, node] : *vendors) {
      VendorReach v;
      if (const auto* t = node.as_table()) {
        v.catalog = toml_string((*t)["catalog"]);
        if (const auto* b = t->get_as<bool>("builtin")) v.builtin = b->get();
        // An anthropic table counts as an endpoint even when empty; base_url and key_env are then
        // empty strings, which facts_of treats as supplied.
        if (const auto* ep = t->get_as<toml::table>("anthropic")) {
          VendorEndpoint e;
          e.base_url = toml_string((*ep)["base_url"]).value_or("");
          e.key_env = toml_string((*ep)["key_env"]).value_or("");
          e.key_file = toml_string((*ep)["key_file"]);
          v.anthropic = std::move(e);
        }
      }
      out.vendor.emplace(std::string(name.str()), std::move(v));
    }
  return out;
}

std::optional<std::string> vendor_base_url(std::string_view vendor, std::string_view route) {
  if (route != "anthropic") return std::nullopt;
  const ModelReach reach = parse_reach(default_reach_text());
  auto it = reach.vendor.find(std::string(vendor));
  if (it == reach.vendor.end() || !it->second.anthropic) return std::nullopt;
  return it->second.anthropic->base_url;
}

// A reference may name another provider, so a record called mine with the tier model other/x adds
// x under other. Account models are taken whole and are not split at a slash.
std::map<std::string, std::vector<std::string>> config_named_models(const Json& providers,
                                                                    const std::vector<ModelChoice>& accounts) {
  std::map<std::string, std::vector<std::string>> out;
  if (providers.is_object())
    for (const auto& [name, rec] : providers.items()) {
      if (!rec.is_object()) continue;
      if (auto tiers = rec.find("tier_models"); tiers != rec.end() && tiers->is_object())
        for (const auto& [tier, ref] : tiers->items())
          if (ref.is_string()) add_reference(out, name, ref.get<std::string>());
      if (const std::string* haiku = json_string(&rec, "haiku_model")) add_reference(out, name, *haiku);
    }
  for (const auto& c : accounts)
    if (c.provider && !c.provider->empty() && !c.model.empty()) add_unique(out[*c.provider], c.model);
  return out;
}

void rows_for_provider(const std::string& provider, const std::vector<std::string>& models, const ModelState& state,
                       const std::optional<std::string>& key_env, const std::optional<std::string>& key_file,
                       std::vector<ModelChoice>& ready, std::vector<ModelChoice>& held) {
  for (const auto& m : models) {
    ModelChoice c = plain_choice(m);
    c.provider = provider;
    c.state = state;
    if (key_env && !key_env->empty()) c.api_key_env = key_env;
    c.api_key_file = key_file;
    (state.ready() ? ready : held).push_back(std::move(c));
  }
}

std::pair<std::vector<ModelChoice>, std::vector<ModelChoice>> reach_rows(std::string_view harness_name,
                                                                         const ModelReach& reach, const Json* routing,
                                                                         const AccountModels* accounts,
                                                                         const Catalog* catalog, KeyPresent key_present) {
  std::pair<std::vector<ModelChoice>, std::vector<ModelChoice>> out;
  const std::string harness(harness_name);
  const auto h = reach.harness.find(harness);
  // A harness the table does not list gets two empty lists.
  if (h == reach.harness.end()) return out;
  static const std::vector<ModelChoice> kNone;
  const std::vector<ModelChoice>& own_accounts = [&]() -> const std::vector<ModelChoice>& {
    if (!accounts) return kNone;
    auto it = accounts->find(harness);
    return it == accounts->end() ? kNone : it->second;
  }();

  if (h->second.own_list) {
    if (!catalog) return out;
    std::set<std::string> listed;
    // Accounts may name a model bare or with its provider, so both o1 and oai/o1 hide the
    // catalog's oai/o1. A bare name hides that id under every provider.
    for (const auto& c : own_accounts) listed.insert(c.model);
    for (const auto& [pid, p] : *catalog) {
      if (!p.api || !p.npm) continue;
      auto ids = p.model_ids();
      std::sort(ids.begin(), ids.end());
      for (const auto& id : ids) {
        if (listed.count(id) || listed.count(pid + "/" + id)) continue;
        ModelChoice c;
        c.id = pid + "/" + id;
        c.model = id;
        c.provider = pid;
        if (!p.env.empty()) c.api_key_env = p.env.front();
        // key_present is not consulted here: these rows are held whether or not the variable is
        // set.
        c.state.kind = ModelState::Kind::NeedsKey;
        c.state.env = p.env.empty() ? "" : p.env.front();
        out.second.push_back(std::move(c));
      }
    }
    return out;
  }

  // Stays null unless routing holds an object at value.providers. It points into routing, so the
  // records used below are not copies.
  const Json* providers = nullptr;
  if (routing && routing->is_object())
    if (auto v = routing->find("value"); v != routing->end() && v->is_object())
      if (auto p = v->find("providers"); p != v->end() && p->is_object()) providers = &*p;
  static const Json kEmpty = Json::object();
  const auto named = config_named_models(providers ? *providers : kEmpty, own_accounts);

  // The set merges records and vendors without duplicates and sorts the names, which fixes the
  // order of the rows. A provider mentioned only in a tier reference or an account is not added,
  // so its models get no row.
  std::set<std::string> names;
  if (providers)
    for (const auto& [name, rec] : providers->items())
      if (!name.empty() && rec.is_object()) names.insert(name);
  for (const auto& [name, v] : reach.vendor)
    if (!name.empty()) names.insert(name);

  for (const auto& name : names) {
    const Json* record = nullptr;
    if (providers)
      if (auto it = providers->find(name); it != providers->end() && it->is_object()) record = &*it;
    const auto vit = reach.vendor.find(name);
    const VendorReach* vendor = vit == reach.vendor.end() ? nullptr : &vit->second;
    const CatalogProvider* cp = catalog_provider(name, record, vendor, catalog);
    const ProviderFacts f = facts_of(record, vendor, cp);
    // state_of dereferences the protocol, so a provider without one must be dropped here.
    if (!f.protocol) continue;
    std::vector<std::string> models;
    // Catalog ids come first in sorted order, then the named ones not yet present: catalog o1, o2
    // with named o3, o1, o4 gives o1, o2, o3, o4.
    if (cp) {
      models = cp->model_ids();
      std::sort(models.begin(), models.end());
    }
    if (auto it = named.find(name); it != named.end())
      for (const auto& m : it->second) add_unique(models, m);
    if (models.empty()) continue;
    rows_for_provider(name, models, state_of(harness, h->second, name, f, key_present), f.api_key_env, f.api_key_file,
                      out.first, out.second);
  }
  return out;
}

}  // namespace jiv::model_catalog
