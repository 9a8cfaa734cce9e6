/*
 * Checks the codex route code against exact texts and argument lists. A TOML config is written
 * into a temporary project, a provider is resolved against it, and the outcome is folded into one
 * string for comparison. A resolved route is then followed into its environment and into the
 * command line it is spliced into. The last test starts from a row's recorded fields and goes on
 * to the resume verdict and its notice on standard error. OPENAI_API_KEY is set or cleared before
 * each resolution, since the outcome depends on it.
 */
#include "drivers/codex/codex_route.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"

namespace jiv::codex_route {
namespace {

namespace fs = std::filesystem;

// Returns the project directory, not the config file, because that is what the resolver takes.
fs::path project(const std::string& toml) {
  fs::path p = jiv::testing::tree() / "proj";
  jiv::testing::write_file(p / ".jiv" / "config.toml", toml);
  return p;
}

// One string holds success, error kind and text, so a table row can pin all three. A success
// yields just "route", so the route's contents need checks of their own.
std::string outcome(const Result<CodexRoute, CodexRouteError>& r) {
  if (r) return "route";
  return std::string(r.error().kind == CodexRouteError::Kind::Unrouted ? "unrouted: " : "refused: ") + r.error().text;
}

TEST(CodexRoute, ResolvesOnlyAnOpenAiProtocolProvider) {
  jiv::testing::EnvScope key("OPENAI_API_KEY", std::string("sk-test"));
  // In this raw string the `\n` of the "quoted" provider reaches TOML as an escape, so the parsed
  // base_url holds a real line break.
  auto dir = project(R"(
[model_routing.providers.local]
protocol = "OpenAI"
base_url = "http://127.0.0.1:8080/v1"
[model_routing.providers.openai]
protocol = "openai"
base_url = "http://x"
[model_routing.providers.OPENAI]
protocol = "openai"
base_url = "http://y"
[model_routing.providers.claude-ish]
base_url = "http://z"
[model_routing.providers.blank]
protocol = "openai"
base_url = ""
[model_routing.providers.quoted]
protocol = "openai"
base_url = "http://a\nb"
)");
  struct Case {
    const char* provider;
    const char* model;
    std::string want;
  };
  // "openai" is refused although it is configured, while "OPENAI" resolves, so the sentinel match
  // is case-sensitive. "a.b" is not configured either, yet the complaint is about its name: names
  // are checked before the lookup. A provider without a protocol is reported as "anthropic".
  const Case cases[] = {
      {"local", "m", "route"},
      {"openai", "m", "refused: provider name \"openai\" is the unrouted sentinel and cannot name a route"},
      {"OPENAI", "m", "route"},
      {"a.b", "m", "refused: provider name \"a.b\" is not a safe codex provider id"},
      {"a b", "m", "refused: provider name \"a b\" is not a safe codex provider id"},
      {"nowhere", "m", "refused: provider \"nowhere\" is not configured"},
      {"claude-ish", "m",
       "unrouted: provider \"claude-ish\" declares protocol \"anthropic\", which belongs to the claude lane"},
      {"blank", "m", "refused: provider \"blank\" has no base_url"},
      {"quoted", "m", "refused: provider \"quoted\" has a \"base_url\" value that cannot be embedded in TOML"},
      {"local", "it's", "refused: provider \"local\" has a \"model\" value that cannot be embedded in TOML"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(resolve_codex_route(dir, c.provider, c.model)), c.want) << c.provider;
  auto r = resolve_codex_route(dir, "local", "m");
  ASSERT_OK(r);
  // Values go into single-quoted TOML literals, which have no escapes; that is why "it's" and a
  // line break are refused above.
  EXPECT_EQ(r->config_args,
            (std::vector<std::string>{"-c",
                                      "model_providers.local={ base_url = 'http://127.0.0.1:8080/v1', env_key = "
                                      "'OPENAI_API_KEY', wire_api = 'chat' }",
                                      "-c", "model_provider='local'", "-c", "model='m'"}));
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(r->env, (Env{{"OPENAI_API_KEY", "sk-test"}, {"JIV_ROUTE_PROVIDER", "local"}}));
  EXPECT_EQ(r->env_masked(), (Env{{"OPENAI_API_KEY", "<from config>"}, {"JIV_ROUTE_PROVIDER", "local"}}));
  // Four words plus the route's six make ten: the route fills indexes 1 to 6 and "exec" moves from
  // 1 to 7, so the options stand before the subcommand.
  std::vector<std::string> argv{"codex", "exec", "resume", "id1"};
  splice_route(argv, *r);
  EXPECT_EQ(argv.size(), 10u);
  EXPECT_EQ(argv[1], "-c");
  EXPECT_EQ(argv[6], "model='m'");
  EXPECT_EQ(argv[7], "exec");
}

TEST(CodexRoute, NoKeyNamesTheVariable) {
  jiv::testing::EnvScope key("OPENAI_API_KEY", std::nullopt);
  auto dir = project("[model_routing.providers.local]\nprotocol = \"openai\"\nbase_url = \"http://h\"\n");
  EXPECT_EQ(outcome(resolve_codex_route(dir, "local", "m")),
            "refused: provider \"local\" has no API key under \"OPENAI_API_KEY\" (env or api_key_file)");
}

TEST(CodexRoute, RowsAndTheResumeVerdict) {
  using P = std::pair<std::string, std::string>;
  auto id = row_route_identity(std::string("codex"), std::string("  r1 "), std::string(" m "));
  ASSERT_TRUE(std::holds_alternative<P>(id));
  EXPECT_EQ(std::get<P>(id), (P{"r1", "m"}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      row_route_identity(std::string("codex"), std::string(" openai "), std::string("m"))));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      row_route_identity(std::string("claude"), std::string("r1"), std::string("m"))));
  // A blank model is an error rather than "not routed", which would let the row resume on the
  // default provider.
  auto no_model = row_route_identity(std::string("codex"), std::string("r1"), std::string("  "));
  ASSERT_TRUE(std::holds_alternative<std::string>(no_model));
  EXPECT_EQ(std::get<std::string>(no_model),
            "the row names codex route \"r1\" but records no model, so the route cannot be rebuilt");

  jiv::testing::EnvScope key("OPENAI_API_KEY", std::string("sk"));
  auto dir = project("[model_routing.providers.r1]\nprotocol = \"openai\"\nbase_url = \"http://h\"\n");
  std::vector<std::string> argv{"codex", "resume", "s"};
  auto routed =
      resume_route("codex", Json::parse(R"({"harness":"codex","route_provider_id":"r1","model_name":"m"})"), dir, argv);
  EXPECT_EQ(argv.size(), 9u);
  ::testing::internal::CaptureStderr();
  // The row passed here is empty, so "r1" and "m" in the notice come from the rebuilt route.
  EXPECT_FALSE(resume_verdict(routed, Json::object(), "a1"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "route: restored r1 model m (recorded when a1 launched)\n");
  std::vector<std::string> untouched{"codex", "resume", "s"};
  // A failed rebuild leaves the argument list at its three words.
  auto lost = resume_route("codex", Json::parse(R"({"harness":"codex","route_provider_id":"gone","model_name":"m"})"),
                           dir, untouched);
  EXPECT_EQ(untouched.size(), 3u);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(resume_verdict(lost, Json::object(), "a1"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "jiv agents resume: refused: a1 was launched on codex route , and it cannot be restored (provider "
            "\"gone\" is not configured); not relaunching on codex's default provider\n");
  EXPECT_FALSE(resume_verdict(resume_route("claude", Json::object(), dir, untouched), Json::object(), "a1"));
}

}  // namespace
}  // namespace jiv::codex_route
