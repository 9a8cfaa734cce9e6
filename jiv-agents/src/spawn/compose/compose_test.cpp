#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "spawn/compose/internal/grid.h"
#include "spawn/compose/spawn_compose.h"

namespace jiv::spawn_compose {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

ConfigValue at(const ConfigValue& doc, std::initializer_list<const char*> path) {
  const ConfigValue* v = &doc;
  for (const char* k : path) {
    v = v->get(k);
    if (!v) return ConfigValue(ConfigTable{});
  }
  return *v;
}

Inputs inputs(const std::string& toml, std::vector<std::string> argv, Json scan = Json::object()) {
  auto doc = agents_config::parse_document(toml);
  EXPECT_TRUE(doc) << toml;
  Inputs in;
  in.argv = std::move(argv);
  in.scan = std::move(scan);
  in.defaults = at(*doc, {"agents", "defaults"});
  in.profiles = at(*doc, {"agents", "profiles"});
  in.dispatch_verbs = at(*doc, {"dispatch", "verbs"});
  return in;
}

std::vector<Json> journal_lines(const fs::path& path) {
  std::vector<Json> out;
  std::istringstream lines(t::read_file(path));
  std::string line;
  while (std::getline(lines, line)) out.push_back(Json::parse(line));
  return out;
}

struct ComposeTest : ::testing::Test {
  fs::path events = t::tree() / "events.jsonl";
  t::EnvScope env{{{"JIV_EVENTS_PATH", events.string()}}};
};

using Strings = std::vector<std::string>;

TEST_F(ComposeTest, NonSpawnAndHelpPassThroughWithoutAJournalLine) {
  for (const Strings& argv :
       {Strings{}, Strings{"run", "x"}, Strings{"spawn", "--help"}, Strings{"spawn", "x", "-h"}}) {
    Answer a = compose(inputs("[agents.defaults]\neffort = \"high\"\n", argv));
    EXPECT_EQ(a.argv, argv);
    EXPECT_EQ(a.exit, 0);
    EXPECT_FALSE(a.injected);
  }
  EXPECT_FALSE(fs::exists(events));
  Answer a = compose(inputs("", {"spawn", "--argv", "--help"}));
  EXPECT_EQ(a.exit, 0);
  EXPECT_EQ(journal_lines(events).size(), 1u) << "nothing configured still journals";
}

TEST_F(ComposeTest, AnswerJsonFormHasItsSevenKeys) {
  Answer a = compose(inputs("", {"run"}));
  EXPECT_EQ(
      json_text::compact_dumps(a.to_value()),
      R"({"argv":["run"],"stderr":[],"exit":0,"stdout":null,"events":[],"injected":false,"role_gate_needed":false})");
}

TEST_F(ComposeTest, DefaultsAreInjectedAfterTheVerbAndJournaled) {
  Inputs in = inputs("[agents.defaults]\nprovider = \"codex\"\neffort = \"high\"\n", {"spawn", "fix it"},
                     Json{{"seed", "fix it"}, {"name", "w1"}});
  in.verbose = true;
  Answer a = compose(in);
  EXPECT_EQ(a.exit, 0) << json_text::compact_dumps(a.to_value());
  EXPECT_EQ(a.argv, (Strings{"spawn", "--harness", "codex", "--effort", "high", "fix it"}));
  EXPECT_TRUE(a.injected);
  EXPECT_EQ(a.stderr_lines, (Strings{"jiv agents spawn: applied harness=codex (agents.defaults.provider), effort=high "
                                     "(agents.defaults.effort)"}));
  auto lines = journal_lines(events);
  ASSERT_EQ(lines.size(), 1u);
  const Json& j = lines[0];
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"name", "verb", "seed", "fingerprint", "resolved", "applied", "suppressed", "ts", "kind"}));
  EXPECT_EQ(j["name"], "w1");
  EXPECT_EQ(j["verb"], "role");
  EXPECT_EQ(j["resolved"]["effort"], Json::parse(R"({"value":"high","rung":"agents.defaults"})"));
  EXPECT_EQ(j["resolved"]["model"], Json::parse(R"({"value":"","rung":null})"));
  EXPECT_EQ(j["kind"], "spawn_defaults_applied");
}

TEST_F(ComposeTest, SeedsPickTheirProfile) {
  const std::string toml =
      "[agents.profiles.do]\neffort = \"low\"\n[agents.profiles.role]\neffort = \"max\"\n[agents.profiles.review]\n"
      "effort = \"medium\"\n";
  struct Case {
    std::string seed, effort, rung;
  } cases[] = {
      {"/do it", "low", "agents.profiles.do.effort"},
      {"/lead now", "max", "agents.profiles.role.effort"},
      {"/jiv-me", "max", "agents.profiles.role.effort"},
      {"/frobnicate", "max", "agents.profiles.role.effort"},
      {"please /review this", "medium", "agents.profiles.review.effort"},
  };
  for (const auto& c : cases) {
    Inputs in = inputs(toml, {"spawn", c.seed}, Json{{"seed", c.seed}});
    in.verbs = {"review"};
    in.permission_builtin = false;
    Answer a = compose(in);
    ASSERT_EQ(a.exit, 0) << c.seed;
    EXPECT_EQ(a.argv[1], "--effort") << c.seed;
    EXPECT_EQ(a.argv[2], c.effort) << c.seed;
  }
  Inputs in = inputs(toml, {"spawn", "/jiv:frobnicate"}, Json{{"seed", "/jiv:frobnicate"}});
  in.verbs = {"review"};
  Answer a = compose(in);
  EXPECT_EQ(a.exit, 2);
  EXPECT_EQ(a.argv, (Strings{"spawn", "/jiv:frobnicate"}));
  EXPECT_EQ(a.stderr_lines,
            (Strings{"jiv agents spawn: seed '/jiv:frobnicate' names verb-shaped token 'frobnicate' but no shipped "
                     "jivane verb or configured profile answers it",
                     "jiv agents spawn: refusing; no worker launched"}));
}

TEST_F(ComposeTest, AVerbSeedGetsTheBuiltInAutonomousPermissionMode) {
  Inputs in = inputs("", {"spawn", "/review x"}, Json{{"seed", "/review x"}});
  Answer a = compose(in);
  EXPECT_EQ(a.argv, (Strings{"spawn", "--permission-mode", "bypassPermissions", "/review x"}));
  auto lines = journal_lines(events);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["resolved"]["permission_mode"]["rung"], "builtin.autonomous");
  Answer prose = compose(inputs("", {"spawn", "please /review"}, Json{{"seed", "please /review"}}));
  EXPECT_EQ(prose.argv, (Strings{"spawn", "please /review"}));
}

TEST_F(ComposeTest, ConfiguredHarnessRefusals) {
  Answer a = compose(inputs("[agents.defaults]\nprovider = \"foo\"\n", {"spawn", "x"}));
  EXPECT_EQ(a.exit, 2);
  EXPECT_EQ(a.stderr_lines,
            (Strings{"jiv agents spawn: config.agents.defaults.provider = 'foo' is not a known harness; "
                     "valid: claude, codex, gemini, agy, opencode, pi, cursor-agent, grok, zcode, jivane"}));
  const Json route_scan = Json{{"explicit_route", true}, {"route_value", "anthropic/opus"}};
  a = compose(inputs("[agents.profiles.role]\nprovider = \"codex\"\n", {"spawn", "--route", "anthropic/opus", "x"},
                     route_scan));
  EXPECT_EQ(a.exit, 2);
  EXPECT_EQ(a.stderr_lines,
            (Strings{
                "jiv agents spawn: config.agents.profiles.role.provider = 'codex' sets the HARNESS axis,",
                "and a route only the claude harness can carry is already on your command line",
                "(--route anthropic/opus).",
                "Nothing you passed set the harness: -P names the model vendor, a different axis,",
                "so the profile filled it.",
                "Pass -H claude to keep your route, or clear agents.profiles.role.provider.",
            }));
  EXPECT_EQ(a.argv, (Strings{"spawn", "--route", "anthropic/opus", "x"}));
  a = compose(inputs("[agents.profiles.role]\nprovider = \"claude\"\n", {"spawn", "x"}, route_scan));
  EXPECT_EQ(a.exit, 0);
  EXPECT_EQ(a.argv, (Strings{"spawn", "--harness", "claude", "x"}));
  EXPECT_FALSE(fs::exists(events) && journal_lines(events).size() != 1u);
}

TEST_F(ComposeTest, RoleGateStopsBeforeTheBillingAxes) {
  Inputs in = inputs("[agents.profiles.role]\nmodel = \"opus\"\n", {"spawn", "--role", "r", "x"}, Json{{"role", "r"}});
  Answer a = compose(in);
  EXPECT_TRUE(a.role_gate_needed);
  EXPECT_EQ(a.exit, 0);
  EXPECT_EQ(a.argv, in.argv);
  EXPECT_FALSE(fs::exists(events));
  in.facts = Json{{"role_resolves", true}};
  a = compose(in);
  EXPECT_FALSE(a.role_gate_needed);
  EXPECT_EQ(a.stderr_lines[0],
            "jiv agents spawn: --role 'r' resolves to a route; leaving model to the route (not injecting "
            "agents.profiles.role.model 'opus')");
}

TEST_F(ComposeTest, ALaneChosenByTheWalkSuppliesItsFields) {
  const std::string toml =
      "[agents.profiles.review]\neffort = \"low\"\nlanes = [{ provider = \"codex\", effort = \"high\" }, { provider = "
      "\"claude\", model = \"opus\" }]\n";
  Inputs in = inputs(toml, {"spawn", "/review"},
                     Json{{"seed", "/review"}, {"explicit_harness", "claude"}, {"has_harness", true}});
  in.permission_builtin = false;
  Answer a = compose(in);
  ASSERT_EQ(a.exit, 0) << json_text::compact_dumps(a.to_value());
  EXPECT_NE(std::find(a.stderr_lines.begin(), a.stderr_lines.end(),
                      "jiv agents spawn: slot skip agents.profiles.review.lanes[0] harness \"codex\" is not the pinned "
                      "\"claude\""),
            a.stderr_lines.end())
      << json_text::compact_dumps(a.to_value());
  auto lines = journal_lines(events);
  ASSERT_EQ(lines.size(), 1u);
  // The receipt carries the configuration fingerprint: 12 lowercase hex digits.
  const std::string fp = lines[0]["fingerprint"].get<std::string>();
  EXPECT_EQ(fp.size(), 12u) << fp;
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;
  EXPECT_EQ(lines[0]["resolved"]["model"], Json::parse(R"({"value":"opus","rung":"agents.profiles.review.lanes[1]"})"));
  // The lane has no effort of its own, so the profile's effort stands.
  EXPECT_EQ(lines[0]["resolved"]["effort"], Json::parse(R"({"value":"low","rung":"agents.profiles.review"})"));
  EXPECT_EQ(lines[0]["applied"][0],
            Json::parse(R"(["slot","agents.profiles.review.lanes[1] agents.profiles.review.lanes[1]","routing"])"));
}

TEST_F(ComposeTest, EveryLaneRefusedEndsWithTheExhaustedPayload) {
  const std::string toml = "[agents.profiles.review]\non_exhausted = \"queue\"\nlanes = [{ provider = \"codex\" }]\n";
  Answer a = compose(inputs(toml, {"spawn", "/review"}, Json{{"seed", "/review"}, {"explicit_harness", "claude"}}));
  EXPECT_EQ(a.exit, 78) << json_text::compact_dumps(a.to_value());
  ASSERT_TRUE(a.stdout_payload.has_value());
  EXPECT_EQ((*a.stdout_payload)["reason"], "slot_exhausted");
  EXPECT_EQ((*a.stdout_payload)["verb"], "review");
  EXPECT_EQ(a.argv, (Strings{"spawn", "/review"}));
  // No receipt, only the held refusal with the exit the spawn takes.
  auto lines = journal_lines(events);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "spawn_gate_refused");
  EXPECT_EQ(lines[0]["exit_code"], 78);
}

TEST_F(ComposeTest, AStrictSlotWithoutLanesRefusesTheSpawn) {
  const std::string toml = "[routing]\nenforce_inventory = true\noperator_access = \"local\"\n";
  t::write_file(t::tree() / "strict.toml", toml);
  t::EnvScope config({{"JIV_CONFIG", (t::tree() / "strict.toml").string()}});
  Answer a = compose(inputs(toml, {"spawn", "/review"}, Json{{"seed", "/review"}}));
  EXPECT_EQ(a.exit, 2) << json_text::compact_dumps(a.to_value());
  EXPECT_EQ(a.stderr_lines,
            (Strings{"jiv agents spawn: slot agents.profiles.review declares no lanes; strict routing refuses the harness "
                     "default; declare agents.profiles.review.lanes or type --model, -P or --route to pin (strict routing: "
                     "config routing.enforce_inventory)",
                     "jiv agents spawn: refusing; no worker launched"}));
  EXPECT_FALSE(a.stdout_payload.has_value());
  auto lines = journal_lines(events);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "spawn_gate_refused");
  EXPECT_EQ(lines[0]["exit_code"], 2);
}

TEST_F(ComposeTest, ACodexLeadMustRunWithFullAccess) {
  Json scan = Json{{"explicit_harness", "codex"},
                   {"has_harness", true},
                   {"has_permission", true},
                   {"permission_value", "full-auto"}};
  Answer a = compose(inputs("[agents.defaults]\neffort = \"high\"\n", {"spawn", "-k", "--", "x"}, scan));
  EXPECT_EQ(a.exit, 2);
  EXPECT_EQ(a.stderr_lines.back(),
            "jiv agents spawn: a codex lead needs danger-full-access: a promoted session must write the state root "
            "(~/.jiv) to spawn, claim and journal, and full-auto cannot. Pass -Y/--yolo or drop --permission-mode.");
  EXPECT_FALSE(fs::exists(events));
  // Without a mode of its own, the lead is given yolo.
  scan.erase("has_permission");
  scan.erase("permission_value");
  a = compose(inputs("[agents.defaults]\neffort = \"high\"\n", {"spawn", "-k", "x"}, scan));
  EXPECT_EQ(journal_lines(events).at(0)["resolved"]["permission_mode"],
            Json::parse(R"({"value":"yolo","rung":"builtin.role"})"));
  // After the boundary a promote flag belongs to the harness, not to jiv.
  EXPECT_EQ(compose(inputs("[agents.defaults]\neffort = \"high\"\n", {"spawn", "--", "-k"}, scan)).exit, 0);
  EXPECT_EQ(journal_lines(events).at(1)["resolved"]["permission_mode"]["value"], "");
}

TEST_F(ComposeTest, AConfiguredModelOfAnotherVendorIsRefusedWithoutAJournalLine) {
  Answer a = compose(inputs("[agents.defaults]\nmodel = \"gpt-5.5\"\n", {"spawn", "x"}));
  EXPECT_EQ(a.exit, 2) << json_text::compact_dumps(a.to_value());
  EXPECT_EQ(a.argv, (Strings{"spawn", "x"}));
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_EQ(a.events[0]["outcome"], "refused");
  EXPECT_EQ(a.events[0]["model_source"], "agents.defaults.model");
  EXPECT_FALSE(fs::exists(events));
}

TEST_F(ComposeTest, HarnessKeyedDefaultsAndTheirRefusal) {
  const std::string toml =
      "[agents.defaults.harness.codex]\neffort = \"xhigh\"\nargs = [\"-c\", \"x=1\"]\n[agents.defaults]\nprovider = "
      "\"codex\"\n";
  Answer a = compose(inputs(toml, {"spawn", "x"}));
  ASSERT_EQ(a.exit, 0) << json_text::compact_dumps(a.to_value());
  EXPECT_EQ(a.argv.back(), "x=1");
  EXPECT_EQ(a.argv[a.argv.size() - 3], "--");
  a = compose(inputs("[agents.defaults.harness.Codex]\neffort = \"high\"\n", {"spawn", "x"}));
  EXPECT_EQ(a.exit, 2);
  EXPECT_EQ(a.stderr_lines[0].rfind("jiv agents spawn: config.agents.defaults.harness.Codex is not a known harness", 0),
            0u);
}

TEST(FieldRead, RungsAndTypes) {
  auto doc = agents_config::parse_document(
      "[p]\neffort = \"  \"\nroute = \"pr\"\ncount = 3\n[d]\neffort = \"high\"\nroute = \"dr\"\n");
  ASSERT_TRUE(doc);
  const ConfigTable* profile = doc->get("p")->as_table();
  const ConfigTable& defaults = *doc->get("d")->as_table();
  Field f = field_read(std::nullopt, std::nullopt, profile, "review", defaults, "effort");
  EXPECT_EQ(f.value, "high");
  EXPECT_EQ(f.rung, "agents.defaults");
  EXPECT_EQ(field_read(std::nullopt, std::nullopt, profile, "review", defaults, "count").rung, std::nullopt);
  const Json lane = Json{{"model", "m"}};
  Field route = field_read(lane, 2, profile, "review", defaults, "route");
  EXPECT_EQ(route.value, "");
  EXPECT_EQ(route.rung, std::nullopt);
  EXPECT_EQ(field_read(lane, 2, profile, "review", defaults, "model").rung, "agents.profiles.review.lanes[2]");
  EXPECT_EQ(field_read(lane, 2, profile, "review", defaults, "effort").value, "high");
  EXPECT_EQ(scalar_rung(profile, "review", &defaults, "route"), "agents.profiles.review");
  EXPECT_EQ(scalar_rung(profile, "review", &defaults, "effort"), "agents.defaults");
}

TEST(VerbToken, FirstVerbShapedWord) {
  EXPECT_EQ(verb_token("please /review this"), "review");
  EXPECT_EQ(verb_token("$jiv:ship it"), "ship");
  for (const char* seed : {"/jiv:", "/Review", "/a/b", "review"})
    EXPECT_EQ(verb_token(std::string(seed)), std::nullopt) << seed;
  EXPECT_EQ(verb_token(std::nullopt), std::nullopt);
}

TEST(AxesFromScan, EmptyVendorStringIsPresentButNone) {
  Axes a = Axes::from_scan(Json{{"explicit_vendor", ""}, {"seed", ""}, {"has_model", "yes"}});
  EXPECT_TRUE(a.explicit_vendor_present);
  EXPECT_EQ(a.explicit_vendor, std::nullopt);
  EXPECT_EQ(a.seed, std::nullopt);
  EXPECT_FALSE(a.has_model);
}

}  // namespace
}  // namespace jiv::spawn_compose

namespace jiv::spawn_compose {
namespace {

TEST(Gather, ReadsThePayloadLeniently) {
  Inputs in = gather(Json{{"argv", {"spawn", 7, "--tab"}},
                          {"scan", Json{{"flag_node", "A-1"}}},
                          {"env_node", "B-2"},
                          {"permission_builtin", false},
                          {"verbose", "yes"},
                          {"node_verb", "review"},
                          {"facts", Json{{"role_resolves", true}}}},
                     t::tree());
  EXPECT_EQ(in.argv, (std::vector<std::string>{"spawn", "", "--tab"}));
  EXPECT_EQ(in.node, "A-1");
  EXPECT_EQ(in.env_node, "B-2");
  EXPECT_FALSE(in.node_row.has_value()) << "no backlog store, no row";
  EXPECT_TRUE(in.permission_builtin);
  EXPECT_FALSE(in.verbose);
  EXPECT_EQ(in.node_verb, "review");
  EXPECT_EQ(in.facts["role_resolves"], true);
  EXPECT_FALSE(in.harness.empty());

  Inputs empty = gather(Json::array(), t::tree());
  EXPECT_TRUE(empty.argv.empty());
  EXPECT_EQ(empty.scan, Json::object());
  EXPECT_EQ(empty.facts, Json::object());
  EXPECT_FALSE(empty.node.has_value());
  EXPECT_TRUE(empty.permission_builtin);
  EXPECT_TRUE(empty.defaults.is_table());
  EXPECT_FALSE(gather(Json{{"permission_builtin", nullptr}}, t::tree()).permission_builtin);
  // An empty flag node names no node, so the environment's node is seeded instead.
  Inputs seeded =
      gather(Json{{"argv", {"spawn", "x"}}, {"scan", Json{{"flag_node", ""}}}, {"env_node", " B-2 "}}, t::tree());
  EXPECT_EQ(seeded.node, "B-2");
}

TEST(Gather, ReadsTheThreeConfigurationTables) {
  t::write_file(
      t::tree() / "c/config.toml",
      "[agents.defaults]\neffort = \"high\"\n[agents.profiles.review]\nmodel = \"m\"\n[dispatch.verbs.ship]\nx = 1\n");
  t::EnvScope env({{"JIV_CONFIG", (t::tree() / "c/config.toml").string()}});
  Inputs in = gather(Json::object(), t::tree() / "c");
  ASSERT_TRUE(in.defaults.is_table());
  EXPECT_EQ(*in.defaults.get("effort")->as_string(), "high");
  EXPECT_TRUE(in.profiles.get("review"));
  EXPECT_TRUE(in.dispatch_verbs.get("ship"));
}

}  // namespace
}  // namespace jiv::spawn_compose

namespace jiv::spawn_compose {
namespace {

struct GridCase {
  Json grid;
  std::string toml;
  std::vector<std::string> inject;
  Json applied;
  std::vector<std::string> messages;
};

TEST(GridStep, InjectsTheCandidateUnderItsSource) {
  GridCase cases[] = {
      {Json{{"harness", "codex"}, {"model", "o3"}, {"effort", "high"}},
       "",
       {"--harness", "codex", "--model", "o3", "--effort", "high"},
       Json::parse(R"([["grid","codex/o3","difficulty-grid"],["effort","high","difficulty-grid"]])"),
       {}},
      {Json{{"pin_row", "big"}, {"harness", "claude"}, {"model", "opus"}, {"route", "r"}, {"account", "work"}},
       "",
       {"--harness", "claude", "--model", "opus", "--route", "r", "--account", "work"},
       Json::parse(
           R"([["harness","claude","routing.models.big"],["route","r","routing.models.big"],["account","work","routing.models.big"]])"),
       {}},
      {Json{{"harness", "codex"}, {"model", "o3"}, {"account", "work"}},
       "",
       {"--harness", "codex", "--model", "o3"},
       Json::parse(R"([["grid","codex/o3","difficulty-grid"]])"),
       {"jiv agents spawn: account skipped (claude-only, grid harness 'codex'); 'work' ignored"}},
      // The profile's own effort keeps the grid's effort out; a defaults effort does not.
      {Json{{"harness", "codex"}, {"model", "o3"}, {"effort", "high"}},
       "[p]\neffort = \"low\"\n",
       {"--harness", "codex", "--model", "o3"},
       Json::parse(R"([["grid","codex/o3","difficulty-grid"]])"),
       {}},
      {Json{{"harness", "codex"}, {"model", "o3"}, {"effort", "high"}},
       "[d]\neffort = \"low\"\n",
       {"--harness", "codex", "--model", "o3", "--effort", "high"},
       Json::parse(R"([["grid","codex/o3","difficulty-grid"],["effort","high","difficulty-grid"]])"),
       {}},
  };
  for (const auto& c : cases) {
    auto doc = agents_config::parse_document(c.toml);
    ASSERT_TRUE(doc);
    Inputs in;
    Stage stage;
    stage.inputs = &in;
    stage.verb = "review";
    if (const ConfigValue* p = doc->get("p")) stage.profile = p->as_table();
    if (const ConfigValue* d = doc->get("d")) stage.defaults = *d->as_table();
    Seam seam;
    internal::grid_step(stage, seam, c.grid);
    EXPECT_EQ(seam.inject, c.inject) << c.grid;
    EXPECT_EQ(Json(seam.applied), c.applied) << c.grid;
    EXPECT_EQ(seam.messages, c.messages) << c.grid;
    EXPECT_EQ(stage.resolved_harness, c.grid["harness"].get<std::string>());
    EXPECT_TRUE(stage.harness_present && stage.model_present);
    EXPECT_EQ(stage.grid_account_injected, c.grid.value("harness", "") == "claude" && c.grid.contains("account"));
    EXPECT_FALSE(seam.exit.has_value());
  }
}

}  // namespace
}  // namespace jiv::spawn_compose
