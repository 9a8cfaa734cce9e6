/*
 * Checks how an endpoint is chosen for a turn. The cases pass a small in-memory variable table to
 * `resolve_endpoint` in place of the process environment, then compare either the accepted fields
 * or the refusal text. The provider cases also write a project config and key files into the test
 * tree and set real process variables, because the keys they expect are not in the table passed
 * in. Those steps build on each other, so their order matters.
 */
#include "drivers/jivane/endpoint.h"

#include <map>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using namespace jiv::jivane_harness::endpoint;

namespace {

// The lambda holds its own copy of the map, so the lookup stays usable after the caller's
// temporary table is gone. A name missing from the table reads as unset, while an empty string is
// returned as a value that is present.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

TEST(JivaneEndpoint, Host) {
  EXPECT_EQ(host("https://user@api.example.com:8443/v1/x"), "user@api.example.com:8443");
  EXPECT_EQ(host("api.example.com/v1"), "api.example.com");
  EXPECT_EQ(host("a://b.example/c://d/e"), "b.example");
  EXPECT_EQ(host("https://h"), "h");
}

// In the public API case with both a token and a key, the token is still preferred, so the result
// is a refusal and not a fallback to the key. The "acme" case has no such provider configured,
// which shows that an explicit URL skips the provider table yet still records the routed id.
TEST(JivaneEndpoint, EnvironmentEndpoints) {
  const fs::path cwd = t::tree();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string refusal;  // empty: accepted
    std::string key;
    bool bearer;
    std::optional<std::string> provider_id;
  } cases[] = {
      {"api key",
       {{"ANTHROPIC_BASE_URL", "https://llm.example/v1"}, {"ANTHROPIC_API_KEY", "k1"}},
       "",
       "k1",
       false,
       std::nullopt},
      {"token wins over key",
       {{"ANTHROPIC_BASE_URL", "https://llm.example"}, {"ANTHROPIC_AUTH_TOKEN", "tok"}, {"ANTHROPIC_API_KEY", "k1"}},
       "",
       "tok",
       true,
       std::nullopt},
      {"explicit url beats the route",
       {{"ANTHROPIC_BASE_URL", "https://llm.example"}, {"ANTHROPIC_API_KEY", "k"}, {"JIV_ROUTE_PROVIDER", "acme"}},
       "",
       "k",
       false,
       "acme"},
      {"no key elsewhere",
       {{"ANTHROPIC_BASE_URL", "https://llm.example:9/x"}},
       "no API key for llm.example:9",
       "",
       false,
       std::nullopt},
      {"public api with a token",
       {{"ANTHROPIC_BASE_URL", "https://api.anthropic.com"}, {"ANTHROPIC_AUTH_TOKEN", "t"}, {"ANTHROPIC_API_KEY", "k"}},
       "api.anthropic.com needs an API key",
       "",
       false,
       std::nullopt},
      {"public api with a key",
       {{"ANTHROPIC_BASE_URL", "https://api.anthropic.com"}, {"ANTHROPIC_API_KEY", "k"}},
       "",
       "k",
       false,
       std::nullopt},
      {"empty url is unset",
       {{"ANTHROPIC_BASE_URL", ""}, {"ANTHROPIC_API_KEY", "k"}},
       "no model endpoint: spawn with -P <provider> or set ANTHROPIC_BASE_URL and a key",
       "",
       false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = resolve_endpoint(cwd, env_of(c.env));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r) << c.name;
      // Only the start of the refusal is compared, so wording after the expected text may vary.
      EXPECT_EQ(r.error().rfind(c.refusal, 0), 0u) << c.name << ": " << r.error();
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->key, c.key) << c.name;
    EXPECT_EQ(r->bearer, c.bearer) << c.name;
    EXPECT_EQ(r->wire, "anthropic") << c.name;
    EXPECT_EQ(r->route, "env") << c.name;
    EXPECT_EQ(r->provider_id, c.provider_id) << c.name;
  }
}

TEST(JivaneEndpoint, ConfiguredProviders) {
  const fs::path cwd = t::tree() / "proj";
  // "acme" names no key variable, so the test expects the key from OPENAI_API_KEY, and its
  // "OpenAI" spelling must come out as the wire name "openai".
  t::write_file(cwd / ".jiv" / "config.toml",
                "[model_routing.providers.acme]\nprotocol = \"OpenAI\"\nbase_url = \"https://acme.example/v1\"\n"
                "[model_routing.providers.anth]\nbase_url = \"https://api.anthropic.com\"\n"
                "api_key_env = \"ANTHROPIC_API_KEY\"\n"
                "[model_routing.providers.nourl]\nprotocol = \"openai\"\n"
                "[model_routing.providers.filed]\nbase_url = \"https://f.example\"\napi_key_env = \"F_KEY\"\n"
                "api_key_file = \"~/keys.env\"\n");
  t::write_file(t::tree() / "keys.env", "# keys\nexport F_KEY=\"from-file\"\n");
  // F_KEY and ZAI_API_KEY are explicitly unset so that a value from the developer's shell cannot
  // stand in for the key files. HOME points at the tree, which is where "~/keys.env" is found.
  t::EnvScope e({{"HOME", t::tree().string()},
                 {"OPENAI_API_KEY", "ok"},
                 {"ANTHROPIC_API_KEY", "ak"},
                 {"F_KEY", std::nullopt},
                 {"ZAI_API_KEY", std::nullopt}});

  auto acme = resolve_endpoint(cwd, env_of({{"JIV_ROUTE_PROVIDER", "acme"}}));
  ASSERT_TRUE(acme) << acme.error();
  EXPECT_EQ(acme->wire, "openai");
  EXPECT_EQ(acme->key, "ok");
  EXPECT_TRUE(acme->bearer);
  EXPECT_EQ(acme->route, "config");
  EXPECT_EQ(acme->provider_id, "acme");
  EXPECT_EQ(acme->base_url, "https://acme.example/v1");

  auto anth = resolve_endpoint(cwd, env_of({{"JIV_ROUTE_PROVIDER", "anth"}}));
  ASSERT_TRUE(anth) << anth.error();
  EXPECT_FALSE(anth->bearer) << "the Anthropic key variable names an API key, not a token";

  // With F_KEY unset in the process, the key comes from the file line `export F_KEY="from-file"`;
  // the `export` word and the quotes are not part of it.
  auto filed = resolve_endpoint(cwd, env_of({{"JIV_ROUTE_PROVIDER", "filed"}}));
  ASSERT_TRUE(filed) << filed.error();
  EXPECT_EQ(filed->key, "from-file");

  struct Refusal {
    const char* route;
    const char* text;
  } refusals[] = {
      {"ghost", "provider \"ghost\" is not configured: add config.model_routing.providers.ghost"},
      {"nourl", "provider \"nourl\" has no base_url"},
      {"zai", "provider \"zai\" has no API key under \"ZAI_API_KEY\""},
  };
  // This loop has to run before ~/.jiv/.env is written below, since the "zai" refusal depends on
  // its key being absent there.
  for (const auto& r : refusals) {
    auto got = resolve_endpoint(cwd, env_of({{"JIV_ROUTE_PROVIDER", r.route}}));
    ASSERT_FALSE(got) << r.route;
    EXPECT_EQ(got.error(), r.text);
  }

  // zai works with no configuration at all: built-in URL, key from its line in ~/.jiv/.env.
  t::write_file(t::tree() / ".jiv" / ".env", "ZAI_API_KEY=zk\n");
  auto zai = resolve_endpoint(t::tree() / "elsewhere", env_of({{"JIV_ROUTE_PROVIDER", "zai"}}));
  ASSERT_TRUE(zai) << zai.error();
  EXPECT_EQ(zai->base_url, std::string(kZaiBaseUrl));
  EXPECT_EQ(zai->key, "zk");
  EXPECT_TRUE(zai->bearer);
  EXPECT_EQ(zai->wire, "anthropic");
  EXPECT_EQ(zai->route, "config");
  EXPECT_EQ(zai->provider_id, "zai");
}
