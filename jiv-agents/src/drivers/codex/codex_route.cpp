/*
 * Turns a provider from the configuration into the extra arguments and environment that point
 * codex at it, and rebuilds that route from a stored row on resume. A row first yields a provider
 * and model, which are resolved against the configuration; the resulting arguments are spliced
 * into the command line. Failures travel back as text, and resume_verdict turns them into a
 * refusal to relaunch. resume_route must therefore run first, and its result decides whether the
 * launch may go on.
 */
#include "drivers/codex/codex_route.h"

#include <cctype>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "harness/provider/provider_key.h"

namespace jiv::codex_route {

namespace {

namespace ac = agents_config;

CodexRouteError refused(std::string t) { return {CodexRouteError::Kind::Refused, std::move(t)}; }

// The name becomes part of a dotted TOML key, where a dot or a quote would change the structure.
// The loop uses unsigned char because std::isalnum is undefined for negative values.
bool safe_provider_id(const std::string& name) {
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

// A value can stand between single quotes in TOML: no quote, no control character.
bool toml_embeddable(const std::string& v) {
  std::size_t i = 0;
  while (i < v.size()) {
    // Checks whole code points, since a control such as U+0085 is two bytes in UTF-8 and a
    // bytewise range test would also reject ordinary letters. Tabs and line breaks are refused as
    // well.
    auto cp = text::decode_lenient(v, i);
    if (cp.cp == '\'' || cp.cp < 0x20 || (cp.cp >= 0x7f && cp.cp <= 0x9f)) return false;
    i += cp.len;
  }
  return true;
}

// A value of another type counts as missing, so the caller's default or its "missing" error
// applies.
std::optional<std::string> table_string(const ac::ConfigTable& t, const char* key) {
  auto it = t.find(key);
  if (it == t.end() || !it->second.is_string()) return std::nullopt;
  return *it->second.as_string();
}

std::optional<std::string> row_string(const Json& row, const char* key) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Works on a copy, so the route keeps the real key while the returned list shows a placeholder for
// it.
std::vector<std::pair<std::string, std::string>> CodexRoute::env_masked() const {
  auto out = env;
  for (auto& [k, v] : out)
    if (k == env_key) v = "<from config>";
  return out;
}

Result<CodexRoute, CodexRouteError> resolve_codex_route(const std::filesystem::path& project_dir,
                                                        const std::string& provider, const std::string& model) {
  const std::string q = text::debug_quoted(provider);
  if (provider == "openai")
    return Err(refused("provider name \"openai\" is the unrouted sentinel and cannot name a route"));
  if (!safe_provider_id(provider)) return Err(refused("provider name " + q + " is not a safe codex provider id"));
  auto value = ac::config_value_deep(project_dir, {"model_routing", "providers", provider});
  const ac::ConfigTable* table = value ? value->as_table() : nullptr;
  if (!table) return Err(refused("provider " + q + " is not configured"));
  // A table without a protocol counts as "anthropic" and is therefore Unrouted, not Refused.
  // Lower-casing lets "OpenAI" match.
  std::string protocol = lower(table_string(*table, "protocol").value_or("anthropic"));
  if (protocol != "openai")
    return Err(CodexRouteError{
        CodexRouteError::Kind::Unrouted,
        "provider " + q + " declares protocol " + text::debug_quoted(protocol) + ", which belongs to the claude lane"});
  auto base_url = table_string(*table, "base_url");
  if (!base_url || base_url->empty()) return Err(refused("provider " + q + " has no base_url"));
  std::string env_key = table_string(*table, "api_key_env").value_or("OPENAI_API_KEY");
  auto key = provider_key::resolve_key(env_key, table_string(*table, "api_key_file"));
  if (!key)
    return Err(
        refused("provider " + q + " has no API key under " + text::debug_quoted(env_key) + " (env or api_key_file)"));
  std::string wire_api = table_string(*table, "wire_api").value_or("chat");
  // Every value that ends up between single quotes below is tested here. The API key is not among
  // them because it travels in the environment.
  for (const auto& [label, v] :
       {std::pair{"base_url", base_url.value()}, std::pair{"env_key", env_key}, std::pair{"wire_api", wire_api},
        std::pair{"provider", provider}, std::pair{"model", model}}) {
    if (!toml_embeddable(v))
      return Err(
          refused("provider " + q + " has a " + text::debug_quoted(label) + " value that cannot be embedded in TOML"));
  }
  CodexRoute r;
  r.provider_id = provider;
  r.model = model;
  r.env_key = env_key;
  // For provider "p1" and model "m" this gives three -c pairs: the provider table under
  // model_providers.p1, then model_provider='p1', then model='m'. The arguments name the key's
  // variable but do not contain the key.
  r.config_args = {"-c",
                   "model_providers." + provider + "={ base_url = '" + *base_url + "', env_key = '" + env_key +
                       "', wire_api = '" + wire_api + "' }",
                   "-c",
                   "model_provider='" + provider + "'",
                   "-c",
                   "model='" + model + "'"};
  r.env = {{env_key, *key}, {"JIV_ROUTE_PROVIDER", provider}};
  return r;
}

// Has three outcomes: nothing when the row has no route of its own, a trimmed provider and model
// pair, or a message when a provider was recorded without a model.
RowIdentity row_route_identity(const std::optional<std::string>& harness,
                               const std::optional<std::string>& route_provider_id,
                               const std::optional<std::string>& model_name) {
  if (harness != std::optional<std::string>("codex") || !route_provider_id) return std::monostate{};
  std::string id(text::trim(*route_provider_id));
  // "openai" stands for the default provider, which resolve_codex_route would refuse, so it has to
  // be filtered out here.
  if (id.empty() || id == "openai") return std::monostate{};
  if (model_name && !text::trim(*model_name).empty())
    return std::pair<std::string, std::string>{id, std::string(text::trim(*model_name))};
  return "the row names codex route " + text::debug_quoted(id) +
         " but records no model, so the route cannot be rebuilt";
}

RowRoute resolve_row_route(const Json& row, const std::filesystem::path& project_dir) {
  auto identity = row_route_identity(row_string(row, "harness"), row_string(row, "route_provider_id"),
                                     row_string(row, "model_name"));
  if (auto* msg = std::get_if<std::string>(&identity)) return *msg;
  auto* pair = std::get_if<std::pair<std::string, std::string>>(&identity);
  if (!pair) return std::monostate{};
  // Uses the configuration as it is now, so a provider or key removed since the launch makes the
  // route fail with that error's text.
  auto route = resolve_codex_route(project_dir, pair->first, pair->second);
  if (!route) return route.error().text;
  return std::move(*route);
}

void splice_route(std::vector<std::string>& argv, const CodexRoute& route) {
  // Inserts after the program name, so argv must not be empty: "codex resume" becomes "codex -c
  // ... resume".
  argv.insert(argv.begin() + 1, route.config_args.begin(), route.config_args.end());
}

ResumeRoute resume_route(const std::string& harness, const Json& row, const std::filesystem::path& project_dir,
                         std::vector<std::string>& argv) {
  if (harness != "codex") return NotCodex{};
  RowRoute r = resolve_row_route(row, project_dir);
  // argv changes only when a route was resolved; with an error or no route it stays as it was.
  if (auto* route = std::get_if<CodexRoute>(&r)) splice_route(argv, *route);
  return r;
}

// True means the caller must not relaunch. A harness other than codex and a row without a route
// both return false and print nothing.
bool resume_verdict(const ResumeRoute& result, const Json& row, const std::string& agent_name) {
  const auto* r = std::get_if<RowRoute>(&result);
  if (!r) return false;
  if (const auto* msg = std::get_if<std::string>(r)) {
    std::fprintf(stderr,
                 "jiv agents resume: refused: %s was launched on codex route %s, and it cannot be restored (%s); not "
                 "relaunching on codex's default provider\n",
                 agent_name.c_str(), row_string(row, "route_provider_id").value_or("").c_str(), msg->c_str());
    return true;
  }
  if (const auto* route = std::get_if<CodexRoute>(r))
    std::fprintf(stderr, "route: restored %s model %s (recorded when %s launched)\n", route->provider_id.c_str(),
                 route->model.c_str(), agent_name.c_str());
  return false;
}

}  // namespace jiv::codex_route
