#include "drivers/jivane/endpoint.h"

#include <fmt/format.h>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "harness/provider/provider_key.h"
#include "os/env/env.h"

namespace jiv::jivane_harness::endpoint {

using jivane_transcript::EndpointSpec;

namespace {

std::optional<std::string> nonempty(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> table_text(const agents_config::ConfigTable& t, const char* key) {
  auto it = t.find(key);
  if (it == t.end()) return std::nullopt;
  const std::string* s = it->second.as_string();
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Result<EndpointSpec, std::string> check(EndpointSpec ep) {
  const std::string h = host(ep.base_url);
  if (ends_with(h, kPublicAnthropicHost) && (ep.bearer || ep.key.empty()))
    return tl::make_unexpected(fmt::format(
        "{} needs an API key (ANTHROPIC_API_KEY); a Claude subscription login runs only in the Claude Code lane (-H "
        "claude)",
        kPublicAnthropicHost));
  if (ep.key.empty()) return tl::make_unexpected(fmt::format("no API key for {}", h));
  return ep;
}

}  // namespace

std::string host(std::string_view url) {
  std::string_view rest = url;
  if (auto at = url.find("://"); at != std::string_view::npos) {
    rest = url.substr(at + 3);
    if (auto again = rest.find("://"); again != std::string_view::npos) rest = rest.substr(0, again);
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  return std::string(rest);
}

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    auto v = env::var(std::string(name).c_str());
    if (!v || !text::valid_utf8(*v)) return std::nullopt;
    return v;
  };
}

Result<EndpointSpec, std::string> resolve_endpoint(const std::filesystem::path& cwd, const EnvLookup& env) {
  const auto route = nonempty(env, "JIV_ROUTE_PROVIDER");
  if (auto base = nonempty(env, "ANTHROPIC_BASE_URL")) {
    const auto token = nonempty(env, "ANTHROPIC_AUTH_TOKEN");
    const auto api_key = nonempty(env, "ANTHROPIC_API_KEY");
    EndpointSpec ep;
    ep.base_url = *base;
    ep.bearer = token.has_value();
    ep.key = token ? *token : api_key.value_or("");
    ep.wire = "anthropic";
    ep.route = "env";
    ep.provider_id = route;
    return check(std::move(ep));
  }
  if (!route)
    return tl::make_unexpected(
        std::string("no model endpoint: spawn with -P <provider> or set ANTHROPIC_BASE_URL and a key"));
  const bool zai = *route == "zai";
  auto table = agents_config::config_table_merged(cwd, {"model_routing", "providers", *route});
  if (!table && !zai)
    return tl::make_unexpected(fmt::format("provider {} is not configured: add config.model_routing.providers.{}",
                                           text::debug_quoted(*route), *route));
  agents_config::ConfigTable t = table.value_or(agents_config::ConfigTable{});
  const auto protocol = table_text(t, "protocol");
  const std::string wire = protocol && iequals(*protocol, "openai") ? "openai" : "anthropic";
  auto base_url = table_text(t, "base_url");
  if (!base_url && zai) base_url = std::string(kZaiBaseUrl);
  if (!base_url) return tl::make_unexpected(fmt::format("provider {} has no base_url", text::debug_quoted(*route)));
  auto key_env = table_text(t, "api_key_env");
  if (!key_env) key_env = zai ? "ZAI_API_KEY" : (wire == "openai" ? "OPENAI_API_KEY" : "ANTHROPIC_API_KEY");
  auto key_file = table_text(t, "api_key_file");
  if (!key_file && zai) key_file = "~/.jiv/.env";
  auto key = provider_key::resolve_key(*key_env, key_file);
  if (!key)
    return tl::make_unexpected(
        fmt::format("provider {} has no API key under {}", text::debug_quoted(*route), text::debug_quoted(*key_env)));
  EndpointSpec ep;
  ep.base_url = *base_url;
  ep.key = *key;
  ep.bearer = *key_env != "ANTHROPIC_API_KEY";
  ep.wire = wire;
  ep.provider_id = route;
  ep.route = "config";
  return check(std::move(ep));
}

}  // namespace jiv::jivane_harness::endpoint
