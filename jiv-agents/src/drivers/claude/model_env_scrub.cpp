#include "drivers/claude/model_env_scrub.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/digest/sha256.h"
#include "base/text/text.h"
#include "drivers/claude/messaging.h"
#include "home/paths/paths.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::model_env_scrub {

namespace {

constexpr const char* kModelKeys[] = {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                                      "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                                      "ANTHROPIC_DEFAULT_FABLE_MODEL"};
constexpr const char* kRouteOnlyKeys[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN"};

constexpr std::string_view kR1 = "The child receives that route's own model instead.";
constexpr std::string_view kR2 = "The child falls back to its account's own default.";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimmed(const std::string& s) { return text::trim(s, text::Blanks::Unicode); }

bool is_model_key(std::string_view k) {
  for (const char* m : kModelKeys)
    if (k == m) return true;
  return false;
}

// A cloud provider, or a base URL elsewhere, serves its own models: nothing is scrubbed then.
bool scrub_applies(const EnvLookup& env) {
  if (env_truthy(env("CLAUDE_CODE_USE_BEDROCK")) || env_truthy(env("CLAUDE_CODE_USE_VERTEX"))) return false;
  return base_url_is_anthropic(env);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

// A name as a JSON string; names are environment variable names, so plain ASCII.
std::string json_text_of(const std::string& s) { return claude_ask::json_string_ascii(s); }

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    auto v = env::var(name);
    if (!v || !text::valid_utf8(*v)) return std::nullopt;
    return v;
  };
}

bool env_truthy(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string v = lower_ascii(trimmed(*value));
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

bool base_url_is_anthropic(const EnvLookup& env) {
  auto url = env("ANTHROPIC_BASE_URL");
  if (!url || trimmed(*url).empty()) return true;
  std::string host = lower_ascii(trimmed(*url));
  if (auto at = host.find("://"); at != std::string::npos) host = host.substr(at + 3);
  host = host.substr(0, host.find('/'));
  host = host.substr(0, host.find(':'));
  const std::string domain(kVendorApiDomain);
  if (host == domain) return true;
  return host.size() > domain.size() + 1 &&
         host.compare(host.size() - domain.size() - 1, std::string::npos, "." + domain) == 0;
}

std::vector<std::string> unrouted_model_keys(const EnvLookup& env) {
  std::vector<std::string> out;
  if (!scrub_applies(env)) return out;
  for (const char* k : kModelKeys)
    if (auto v = env(k); v && !trimmed(*v).empty()) out.emplace_back(k);
  return out;
}

std::vector<std::pair<std::string, std::string>> incoherent_model_env(const EnvLookup& env) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!scrub_applies(env)) return out;
  for (const char* k : kModelKeys) {
    auto v = env(k);
    if (!v || trimmed(*v).empty()) continue;
    std::string t(trimmed(*v));
    std::string l = lower_ascii(t);
    if (l == "opus" || l == "sonnet" || l == "haiku" || l == "fable" || l.rfind("claude-", 0) == 0) continue;
    out.emplace_back(k, t);
  }
  return out;
}

bool overlay_is_route(const Overlay& overlay) {
  for (const auto& [name, value] : overlay) {
    if (is_model_key(name)) return true;
    for (const char* r : kRouteOnlyKeys)
      if (name == r) return true;
  }
  return false;
}

void scrub_onto(bounded_cmd::Command& cmd, const Overlay& overlay) {
  const EnvLookup env = process_env();
  const auto incoherent = incoherent_model_env(env);
  std::vector<std::string> incoherent_names;
  for (const auto& [k, v] : incoherent) {
    cmd.env[k] = std::nullopt;
    incoherent_names.push_back(k);
  }
  bool overlay_model = false;
  for (const auto& [name, value] : overlay) overlay_model = overlay_model || is_model_key(name);
  std::string_view reason = kR1;
  if (!overlay_model) {
    const auto unrouted = unrouted_model_keys(env);
    for (const auto& k : unrouted) cmd.env[k] = std::nullopt;
    if (!unrouted.empty())
      std::fprintf(stderr,
                   "jiv: cleared %s from this child's env: a model the launching shell exported never reaches a "
                   "child. The child's model comes from its --model flag, else its account's own default.\n",
                   joined(unrouted).c_str());
    if (auto p = env("JIV_ROUTE_PROVIDER"); p && !trimmed(*p).empty()) {
      cmd.env["JIV_ROUTE_PROVIDER"] = std::nullopt;
      std::fprintf(stderr,
                   "jiv: cleared JIV_ROUTE_PROVIDER from this child's env: the provider stamp names the route that "
                   "launched the PARENT, and no overlay here routes this child, so the child would report a "
                   "provider it is not on.\n");
    }
    reason = kR2;
  }
  if (!incoherent_names.empty())
    std::fprintf(stderr,
                 "jiv: dropped %s from this child's env: they name a non-Anthropic model while ANTHROPIC_BASE_URL is "
                 "unset or names an %.*s host, so the child would ask Anthropic for a model it does not serve and "
                 "every call on that tier would error. %.*s This env was inherited, usually from a long-lived "
                 "`claude` background daemon started from a shell that held those exports; no config edit clears a "
                 "running daemon. Pin the tier defaults in ~/.claude/settings.json `env` (that wins over an "
                 "inherited value) or restart the daemon.\n",
                 joined(incoherent_names).c_str(), static_cast<int>(kVendorApiDomain.size()), kVendorApiDomain.data(),
                 static_cast<int>(reason.size()), reason.data());
}

std::pair<std::string, std::string> scrub_settings_file(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string env;
  for (const auto& [name, value] : pairs) env += (env.empty() ? "" : ",") + json_text_of(name) + ":\"\"";
  std::string bytes = "{\"env\":{" + env + "}}";
  std::string tag = digest::hex(digest::blake3(bytes)).substr(0, 16);
  return {std::move(bytes), "model-scrub-" + tag + ".json"};
}

Result<std::filesystem::path, ScrubWriteError> write_scrub_settings(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto [bytes, name] = scrub_settings_file(pairs);
  const auto target = paths::AgentsHome::from_env().path() / "route-settings" / name;
  // The same names always make the same file; each writer has its own temporary name,
  // so two launches writing it at once never truncate each other's bytes.
  if (auto w = atomic_file::write_file_atomic(target, bytes, 0600); !w) return Err(ScrubWriteError{w.error().text});
  return target;
}

}  // namespace jiv::model_env_scrub
