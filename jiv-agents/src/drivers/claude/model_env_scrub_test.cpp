/*
 * Exercises the rules that decide which model variables a Claude child may inherit. The predicates
 * and key filters run as pure functions over an in-memory lookup. The scrub test sets the process
 * environment instead, then compares the removals recorded on a Command and the messages captured
 * from stderr. The last test writes settings files below the test tree and checks how their names
 * follow from their content.
 */
#include "drivers/claude/model_env_scrub.h"

#include <map>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace t = jiv::testing;
using namespace jiv::model_env_scrub;

namespace {

// The lambda holds its own copy of the map, so the lookup outlives the argument. A missing name
// reads as unset, one mapped to "" as set and empty.
EnvLookup lookup(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

TEST(ModelEnvScrub, Truthy) {
  // The false words are matched whole and without regard to case, so "n" counts as true although
  // "no" does not.
  for (const char* yes : {"1", "yes", "TRUE", "on", "n"}) EXPECT_TRUE(env_truthy(std::string(yes))) << yes;
  for (const char* no : {"", "  ", "0", "no", "OFF", "False"}) EXPECT_FALSE(env_truthy(std::string(no))) << no;
  EXPECT_FALSE(env_truthy(std::nullopt));
}

TEST(ModelEnvScrub, BaseUrlHost) {
  // The host alone decides: port, path and letter case make no difference, and a bare host without
  // a scheme is accepted. "notanthropic.com" ends in the domain's text but has no dot before it,
  // and the example.org row has the domain only in its path, so both give false.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},
      {"  ", true},
      {"HTTPS://api.Anthropic.com:443/v1", true},
      {"anthropic.com", true},
      {"https://notanthropic.com", false},
      {"http://127.0.0.1:8080", false},
      {"https://example.org/anthropic.com", false},
  };
  for (const auto& [url, want] : cases) {
    std::map<std::string, std::string> vars;
    if (url) vars["ANTHROPIC_BASE_URL"] = *url;
    EXPECT_EQ(base_url_is_anthropic(lookup(vars)), want) << url.value_or("(unset)");
  }
}

TEST(ModelEnvScrub, UnroutedAndIncoherentKeys) {
  auto env = lookup({{"ANTHROPIC_DEFAULT_OPUS_MODEL", " gpt-5 "},
                     {"ANTHROPIC_MODEL", "Claude-Opus-4"},
                     {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "claude"},
                     {"ANTHROPIC_DEFAULT_SONNET_MODEL", "  "}});
  // The order is that of the model keys, not of the map, which would put the HAIKU key first. The
  // blank SONNET value counts as no value and is left out.
  EXPECT_EQ(unrouted_model_keys(env), (std::vector<std::string>{"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                                                                "ANTHROPIC_DEFAULT_HAIKU_MODEL"}));
  // " gpt-5 " comes back trimmed. "Claude-Opus-4" passes as a vendor model whatever its case, but
  // the bare word "claude" does not and is reported.
  EXPECT_EQ(incoherent_model_env(env),
            (std::vector<std::pair<std::string, std::string>>{{"ANTHROPIC_DEFAULT_OPUS_MODEL", "gpt-5"},
                                                              {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "claude"}}));
  // A truthy Vertex gate empties both lists, even for a name such as gpt-5 that is reported
  // without it.
  for (const char* gate : {"1", "yes"}) {
    auto gated = lookup({{"ANTHROPIC_MODEL", "gpt-5"}, {"CLAUDE_CODE_USE_VERTEX", gate}});
    EXPECT_TRUE(unrouted_model_keys(gated).empty());
    EXPECT_TRUE(incoherent_model_env(gated).empty());
  }
  EXPECT_EQ(unrouted_model_keys(lookup({{"ANTHROPIC_MODEL", "x"}, {"CLAUDE_CODE_USE_BEDROCK", "off"}})).size(), 1u);
  EXPECT_TRUE(unrouted_model_keys(lookup({{"ANTHROPIC_MODEL", "x"}, {"ANTHROPIC_BASE_URL", "http://l:1"}})).empty());
  EXPECT_TRUE(overlay_is_route({{"ANTHROPIC_BASE_URL", ""}}));
  EXPECT_FALSE(overlay_is_route({{"OTHER", "x"}}));
  EXPECT_FALSE(overlay_is_route({}));
}

TEST(ModelEnvScrub, ScrubOntoACommand) {
  // The std::nullopt entries keep the outer shell from changing the result: a base URL on another
  // host or a truthy gate would suppress findings, and another tier variable would add names to
  // the messages.
  t::EnvScope e({{"ANTHROPIC_MODEL", "gpt-5"},
                 {"ANTHROPIC_DEFAULT_OPUS_MODEL", "opus"},
                 {"JIV_ROUTE_PROVIDER", "zai"},
                 {"ANTHROPIC_BASE_URL", std::nullopt},
                 {"CLAUDE_CODE_USE_BEDROCK", std::nullopt},
                 {"CLAUDE_CODE_USE_VERTEX", std::nullopt},
                 {"ANTHROPIC_DEFAULT_SONNET_MODEL", std::nullopt},
                 {"ANTHROPIC_DEFAULT_HAIKU_MODEL", std::nullopt},
                 {"ANTHROPIC_DEFAULT_FABLE_MODEL", std::nullopt}});
  jiv::bounded_cmd::Command cmd("claude");
  testing::internal::CaptureStderr();
  scrub_onto(cmd, {});
  std::string err = testing::internal::GetCapturedStderr();
  // An entry without a value marks a variable for removal. ANTHROPIC_MODEL is caught twice, as
  // unrouted and as incoherent, yet has one entry because the map is keyed by name.
  const std::map<std::string, std::optional<std::string>> cleared = {{"ANTHROPIC_MODEL", std::nullopt},
                                                                     {"ANTHROPIC_DEFAULT_OPUS_MODEL", std::nullopt},
                                                                     {"JIV_ROUTE_PROVIDER", std::nullopt}};
  EXPECT_EQ(cmd.env, cleared);
  const std::string m1 =
      "jiv: cleared ANTHROPIC_MODEL, ANTHROPIC_DEFAULT_OPUS_MODEL from this child's env: a model the launching shell "
      "exported never reaches a child. The child's model comes from its --model flag, else its account's own "
      "default.\n";
  const std::string m2 =
      "jiv: cleared JIV_ROUTE_PROVIDER from this child's env: the provider stamp names the route that launched the "
      "PARENT, and no overlay here routes this child, so the child would report a provider it is not on.\n";
  // Only ANTHROPIC_MODEL is named here, since "opus" passes as a vendor model while "gpt-5" does
  // not.
  const std::string m3 =
      "jiv: dropped ANTHROPIC_MODEL from this child's env: they name a non-Anthropic model while ANTHROPIC_BASE_URL "
      "is unset or names an anthropic.com host, so the child would ask Anthropic for a model it does not serve and "
      "every call on that tier would error. The child falls back to its account's own default. This env was "
      "inherited, usually from a long-lived `claude` background daemon started from a shell that held those "
      "exports; no config edit clears a running daemon. Pin the tier defaults in ~/.claude/settings.json `env` "
      "(that wins over an inherited value) or restart the daemon.\n";
  EXPECT_EQ(err, m1 + m2 + m3);

  // An overlay that routes the model keeps the unrouted keys and the stamp; incoherent keys still go.
  jiv::bounded_cmd::Command routed("claude");
  testing::internal::CaptureStderr();
  scrub_onto(routed, {{"ANTHROPIC_MODEL", "glm"}});
  err = testing::internal::GetCapturedStderr();
  // The overlay's "glm" is absent because the scrub records removals only; the caller sets the
  // overlay afterwards, which replaces this removal with the route's value.
  EXPECT_EQ(routed.env, (std::map<std::string, std::optional<std::string>>{{"ANTHROPIC_MODEL", std::nullopt}}));
  EXPECT_NE(err.find("every call on that tier would error. The child receives that route's own model instead. This"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("jiv: cleared"), std::string::npos);
}

TEST(ModelEnvScrub, SettingsFileNamedByItsBytes) {
  t::EnvScope e("JIV_AGENTS_HOME", (t::tree() / "agents").string());
  auto [bytes, name] = scrub_settings_file({{"ANTHROPIC_DEFAULT_OPUS_MODEL", "x"}, {"JIV_ROUTE_PROVIDER", "y"}});
  EXPECT_EQ(bytes, R"({"env":{"ANTHROPIC_DEFAULT_OPUS_MODEL":"","JIV_ROUTE_PROVIDER":""}})");
  // BLAKE3 of those bytes, first 16 hex digits.
  EXPECT_EQ(name.size(), std::string("model-scrub-0123456789abcdef.json").size());
  auto p1 = write_scrub_settings({{"ANTHROPIC_DEFAULT_OPUS_MODEL", "x"}, {"JIV_ROUTE_PROVIDER", "y"}}).value();
  auto p2 = write_scrub_settings({{"ANTHROPIC_DEFAULT_OPUS_MODEL", "other"}, {"JIV_ROUTE_PROVIDER", ""}}).value();
  // Swapping the pairs reorders the names in the JSON, so the bytes, the digest and the file name
  // differ. p2 changed only values, which do not reach the file, and lands on p1's path.
  auto p3 = write_scrub_settings({{"JIV_ROUTE_PROVIDER", "y"}, {"ANTHROPIC_DEFAULT_OPUS_MODEL", "x"}}).value();
  EXPECT_EQ(p1, t::tree() / "agents" / "route-settings" / name);
  EXPECT_EQ(p1, p2);
  EXPECT_NE(p1, p3);
  EXPECT_EQ(t::read_file(p1), bytes);
  EXPECT_EQ(t::mode_of(p1) & 0777, 0600u);
  // A file where the directory should be: the error is returned, nothing printed.
  t::EnvScope blocked("JIV_AGENTS_HOME", (t::tree() / "file").string());
  t::write_file(t::tree() / "file", "x");
  EXPECT_FALSE(write_scrub_settings({{"ANTHROPIC_MODEL", ""}}));
}
