/*
 * Drives the spawn-overlay resolver through its public entry, one JSON payload at a time, and pins
 * the exact answers, refusal texts and errors. Most checks pass through two helpers, one for
 * payloads that must resolve and one for payloads that must fail. A refusal is usually part of a
 * successful answer, in a member such as `refusal`, `error` or `verdict`, while a malformed
 * payload is an error of the call itself. The team tests also call the receipt and apply steps
 * directly, the latter with a canned settlement. The last ones run the real settlement, which
 * depends on the process environment and writes under the test tree, so their order of steps
 * matters.
 */
#include "spawn/compose/spawn_overlay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/testkit/test_env.h"
#include "client/rpc/cli_args.h"
#include "spawn/compose/internal/team_apply.h"
#include "spawn/compose/team_spawn.h"

namespace jiv::spawn_overlay {
namespace {

namespace t = jiv::testing;

// Records a failure without stopping the test and then hands back a null Json, so the caller's own
// comparison fails too instead of reading a result that holds no value.
Json answer_of(Json payload) {
  auto r = resolve(std::move(payload));
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : Json();
}

// The mirror of answer_of: a payload that resolves against expectation gives an empty string,
// which then fails the caller's comparison with the expected text as well.
std::string error_of(Json payload) {
  auto r = resolve(std::move(payload));
  EXPECT_FALSE(r);
  return r ? std::string() : r.error();
}

// A payload that is no object and a `kind` that is no string both read as None. A string is
// matched exactly, with no trimming or case folding, so "Overlay" and " overlay" are unknown and
// are quoted back inside Some(...).
TEST(Resolve, UnknownKindsNameTheGivenWord) {
  // The list and its order are part of the error text, so adding or renaming a kind means changing
  // this string as well.
  const std::string list =
      "; expected overlay|compat|compose|model-vendor|lane-vendor|link-meta|pane-group|fallback|codex-route|"
      "team-settle|team-identity|team-widen|role-settle|role-identity|role-widen|team-rivals|team-rescope|spawn-team";
  EXPECT_EQ(error_of(Json::array()), "spawn-overlay: unknown kind None" + list);
  EXPECT_EQ(error_of(Json{{"kind", 3}}), "spawn-overlay: unknown kind None" + list);
  EXPECT_EQ(error_of(Json{{"kind", "Overlay"}}), "spawn-overlay: unknown kind Some(\"Overlay\")" + list);
  EXPECT_EQ(error_of(Json{{"kind", " overlay"}}), "spawn-overlay: unknown kind Some(\" overlay\")" + list);
}

// Two rows with the same role_scope fold into one pair whose holders keep the row order. A `rows`
// that is not an array is an error of the call, not an empty list of pairs.
TEST(Resolve, TeamRivalsAnswersThroughTheOrgBoard) {
  const Json rows =
      Json::array({Json{{"name", "one"}, {"role_scope", "alpha"}}, Json{{"name", "two"}, {"role_scope", "alpha"}}});
  EXPECT_EQ(answer_of(Json{{"kind", "team-rivals"}, {"projects", Json{{"alpha", "alpha"}}}, {"rows", rows}}),
            (Json{{"pairs", Json::array({Json{{"scope", "alpha"}, {"holders", Json::array({"one", "two"})}}})}}));
  EXPECT_EQ(error_of(Json{{"kind", "team-rivals"}, {"rows", 1}}), "team-rivals: payload needs a rows array");
}

// Overlay refusals arrive inside a successful answer, hence answer_of. Harness keys are compared
// with their case, so "Claude" is refused although "claude" is valid.
TEST(Overlay, RefusesUnknownHarnessesAndLaneFieldsDefaultsFirst) {
  Json a = answer_of(Json{{"kind", "overlay"}, {"defaults", Json{{"harness", Json{{"Claude", Json::object()}}}}}});
  EXPECT_EQ(a, (Json{{"refusal",
                      "jiv agents spawn: config.agents.defaults.harness.Claude is not a known harness; valid: claude, "
                      "codex, gemini, agy, opencode, pi, cursor-agent, grok, zcode, jivane"}}));
  // The spawn is for claude, yet the codex table of the profile is refused: the lane-field check
  // is not limited to the harness being spawned. The verb supplies the profile's name in the
  // reported path, here profiles.spawn.
  a = answer_of(Json{{"kind", "overlay"},
                     {"verb", "spawn"},
                     {"harness", "claude"},
                     {"profile", Json{{"harness", Json{{"codex", Json{{"model", "o3"}}}}}}}});
  EXPECT_EQ(
      a["refusal"],
      "jiv agents spawn: config.agents.profiles.spawn.harness.codex.model is a lane field; declare it on the lane");
  // Both tables are faulty here, and the refusal names the one in defaults, which fixes the order
  // of the two checks.
  a = answer_of(Json{{"kind", "overlay"},
                     {"verb", "spawn"},
                     {"defaults", Json{{"harness", Json{{"x", 1}}}}},
                     {"profile", Json{{"harness", Json{{"codex", Json{{"model", "o3"}}}}}}}});
  EXPECT_NE(a["refusal"].get<std::string>().find("config.agents.defaults.harness.x"), std::string::npos);
}

// Covers where each axis takes its value from, which rung is reported with it, and when an args
// bundle is offered, displaced or left null.
TEST(Overlay, EffectiveAxesWalkTheFourRungs) {
  const Json defaults = Json{{"effort", "low"},
                             {"substrate", "pane"},
                             {"harness", Json{{"codex", Json{{"effort", "medium"}, {"args", {"-c", 3, true}}}}}}};
  // The blank effort must count as unset, and the padded permission mode must come out trimmed.
  const Json profile = Json{{"effort", "  "}, {"harness", Json{{"codex", Json{{"permission_mode", " yolo "}}}}}};
  Json a = answer_of(Json{{"kind", "overlay"},
                          {"verb", "review"},
                          {"harness", " codex "},
                          {"defaults", defaults},
                          {"profile", profile},
                          {"argv_tail", {"-m", "o3", "--argv", "--"}}});
  // Effort passes over the profile's blank value and takes "medium" from the defaults' codex
  // table, ahead of the plain default "low". Substrate is set only in the plain defaults, and
  // permission_mode comes from the profile's codex table as "yolo". The padded " codex " still
  // selects those tables.
  EXPECT_EQ(a["effective"], Json::parse(R"({"effort":{"value":"medium","rung":"agents.defaults.harness.codex"},
      "substrate":{"value":"pane","rung":"agents.defaults"},
      "permission_mode":{"value":"yolo","rung":"agents.profiles.review.harness.codex"}})"));
  // The caller's tail already carries --argv, so the configured args are reported as displaced,
  // with that flag as the boundary, and not offered as tokens. Values that are no strings become
  // text: 3 gives "3" and true gives "true".
  EXPECT_EQ(
      a["bundle"],
      Json::parse(
          R"({"displaced":{"tokens":["-c","3","true"],"rung":"agents.defaults.harness.codex.args","boundary":"--argv"}})"));
  // A lane's args win only with a lane index.
  a = answer_of(Json{{"kind", "overlay"},
                     {"verb", "review"},
                     {"harness", "codex"},
                     {"defaults", defaults},
                     {"lane", Json{{"args", {"--x"}}}},
                     {"lane_index", 2}});
  EXPECT_EQ(a["bundle"], Json::parse(R"({"tokens":["--x"],"rung":"agents.profiles.review.lanes[2].args"})"));
  // The same lane and index without a harness yield no bundle at all.
  a = answer_of(Json{{"kind", "overlay"},
                     {"verb", "review"},
                     {"defaults", defaults},
                     {"lane", Json{{"args", {"--x"}}}},
                     {"lane_index", 2}});
  EXPECT_TRUE(a["bundle"].is_null());
  // With a list of harnesses the answer is keyed by harness. The number 5 is dropped without an
  // error, and claude, which has no table of its own, falls back to the plain "low" where codex
  // gets "medium". The text comparison pins the member order too.
  a = answer_of(Json{{"kind", "overlay"}, {"defaults", defaults}, {"harnesses", {"codex", 5, "claude"}}});
  EXPECT_EQ(
      json_text::compact_dumps(a),
      R"({"refusal":null,"effective_by_harness":{"codex":{"effort":{"value":"medium","rung":"agents.defaults.harness.codex"},"substrate":{"value":"pane","rung":"agents.defaults"}},"claude":{"effort":{"value":"low","rung":"agents.defaults"},"substrate":{"value":"pane","rung":"agents.defaults"}}},"bundle":null})");
}

// Faults in the table come back in the `error` member of a successful answer. The messages use
// Python type names (NoneType, list, dict, int) and give the size key and the link's index, so
// M[1] is the second link under M.
TEST(Fallback, ValidatesAndNormalisesLinks) {
  struct Case {
    Json table;
    std::string error;
  } errors[] = {
      {nullptr, "config.agents.fallback must be a table keyed by size (S|M|L|default); got NoneType"},
      {Json::array(), "config.agents.fallback must be a table keyed by size (S|M|L|default); got list"},
      {Json{{"XL", Json::array()}}, "config.agents.fallback.XL: unknown size key; expected one of S|L|M|default"},
      {Json{{"S", Json::object()}}, "config.agents.fallback.S must be a list of links; got dict"},
      {Json{{"M", {Json::object(), 7}}}, "config.agents.fallback.M[1] must be a table of axis fields; got int"},
      {Json{{"L", {Json{{"harness", " Codex "}}}}},
       "config.agents.fallback.L[0].harness=\"Codex\" is not a known harness (claude|codex|agy|opencode)"},
  };
  // A null table in a case stands for a payload without the `table` member, which is reported as
  // NoneType. The last case shows the harness trimmed but not case-folded: " Codex " is quoted as
  // "Codex" and still refused. The names accepted here are fewer than those the overlay accepts.
  for (const auto& c : errors) {
    Json p = Json{{"kind", "fallback"}};
    if (!c.table.is_null()) p["table"] = c.table;
    EXPECT_EQ(answer_of(p), (Json{{"error", c.error}}));
  }
  Json a = answer_of(
      Json{{"kind", "fallback"},
           {"table", Json{{"S",
                           {Json{{"provider", "agy"}, {"model", "m"}},
                            Json{{"harness", "claude"}, {"model", "m"}, {"provider", "x"}}, Json{{"model", "n"}}}}}}});
  // Normalising moves `harness` into `provider`. In the second link claude replaces the provider
  // "x" and is written after the model, while links without a harness stay as they were.
  EXPECT_EQ(
      json_text::compact_dumps(a),
      R"({"error":null,"links":{"S":[{"provider":"agy","model":"m"},{"model":"m","provider":"claude"},{"model":"n"}]}})");
}

// The id falls back to "?" for a missing provider and to "default" when there is neither model nor
// route. A link that is no object, here 4, gets the same id as an empty one, so ids stay aligned
// with the input list.
TEST(LinkMeta, MintsIdsAndFlags) {
  Json a = answer_of(Json{{"kind", "link-meta"},
                          {"links",
                           {Json::object(), Json{{"provider", "claude"}, {"route", "r"}, {"effort", "high"}},
                            Json{{"provider", "Claude"}, {"model", "o3"}, {"account", "work"}}, 4}}});
  EXPECT_EQ(a["ids"], Json::parse(R"(["?/default","claude/r","Claude/o3@work","?/default"])"));
  // An empty link still selects a substrate, pane. The provider is passed to -H with the case it
  // was given, and of the three links checked the claude one with a route is the one that gets bg.
  EXPECT_EQ(a["flags"][0], Json::parse(R"(["--substrate","pane"])"));
  EXPECT_EQ(a["flags"][1], Json::parse(R"(["-H","claude","--effort","high","--route","r","--substrate","bg"])"));
  EXPECT_EQ(a["flags"][2], Json::parse(R"(["-H","Claude","-m","o3","--account","work","--substrate","pane"])"));
  // A `links` value that is no array counts as an empty list, not as an error.
  EXPECT_EQ(answer_of(Json{{"kind", "link-meta"}, {"links", 5}}), Json::parse(R"({"ids":[],"flags":[]})"));
}

// A payload without a group still injects --tab, with an empty value. A substrate is compared with
// its case, so "Pane" does not count as a pane and the group is skipped, with the rung and the
// group named in the message.
TEST(PaneGroup, InjectsOrSkipsWithTheReason) {
  EXPECT_EQ(answer_of(Json{{"kind", "pane-group"}}), Json::parse(R"({"inject":["--tab",""]})"));
  EXPECT_EQ(
      answer_of(Json{{"kind", "pane-group"}, {"group", "ops"}, {"rung", "agents.defaults"}, {"eff_substrate", "Pane"}}),
      (Json{{"skipped",
             "jiv agents spawn: pane group skipped (resolved substrate \"Pane\" has no pane geometry); "
             "agents.defaults = \"ops\" ignored"}}));
  // Each tail holds a flag that places the pane itself, which rules out a group. The message names
  // the flag alone: "-xv" is reported as -x and "--once=1" as --once. With --at followed by -o the
  // first one is reported, and the number 3 is stepped over.
  struct Case {
    Json tail;
    std::string flag;
  } cases[] = {
      {{"--split"}, "--split"}, {{"-xv"}, "-x"}, {{"--once=1"}, "--once"}, {{"--at", "-o"}, "--at"}, {{3, "-o"}, "-o"}};
  for (const auto& c : cases)
    EXPECT_EQ(answer_of(Json{{"kind", "pane-group"}, {"group", "g"}, {"rung", "R"}, {"argv_tail", c.tail}})["skipped"],
              "jiv agents spawn: pane group skipped (" + c.flag +
                  " places this pane in a tab it does not own, which a group cannot move); R = \"g\" ignored");
  // Long flags are matched by their whole name, so --splits is not taken for --split and the group
  // is injected.
  EXPECT_EQ(answer_of(Json{{"kind", "pane-group"}, {"group", "g"}, {"argv_tail", {"--splits"}}}),
            Json::parse(R"({"inject":["--tab","g"]})"));
}

// Case is ignored and a path before the model does not hide it: "x/y/opus-5" is still anthropic.
// The prefix needs its separator for some families, so the bare "gemini" and "gpt5" imply nothing,
// while "deepseekv4" matches without a hyphen.
TEST(Vendor, ImpliedVendorTable) {
  struct Case {
    std::optional<std::string> model, vendor;
  } cases[] = {
      {"claude-sonnet-5", "anthropic"},
      {"CLAUDE-SONNET-5", "anthropic"},
      {"opus-5", "anthropic"},
      {"opus[1m]", "anthropic"},
      {"gpt-5.5", "openai"},
      {"GPT-5.5", "openai"},
      {"glm-5.3", "zai"},
      {"deepseekv4", "deepseek"},
      {"gemini-3.7-flash", "google"},
      {"anthropic/claude-sonnet-5", "anthropic"},
      {"x/y/opus-5", "anthropic"},
      {"gemini", std::nullopt},
      {"gpt5", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(implied_vendor(c.model), c.vendor) << c.model.value_or("<none>");
}

// The vendor of a route is the part before the slash, or the first name of a comma list. A route
// with a blank head, " /x", gives no vendor and does not fall through to --provider openai. A
// typed --harness outranks argv_head, and the model's vendor outranks the harness: claude-sonnet-5
// on codex is anthropic. A harness with no vendor of its own, cursor-agent, gives null.
TEST(Vendor, LaneVendorOrder) {
  struct Case {
    std::vector<std::string> tail;
    Json extra;
    Json vendor;
  } cases[] = {
      {{"--route", "OpenAI/gpt-5.5"}, Json::object(), "openai"},
      {{"--route", "anthropic,openai"}, Json::object(), "anthropic"},
      {{"--route", " /x", "--provider", "openai"}, Json::object(), nullptr},
      {{}, Json{{"harness", "Codex "}}, "openai"},
      {{}, Json{{"argv_head", "claude"}}, "anthropic"},
      {{"--harness", "codex"}, Json{{"argv_head", "claude"}}, "openai"},
      {{}, Json{{"argv_head", "Claude"}, {"env_harness", "gemini"}}, "google"},
      {{"--model", "glm-5.3"}, Json{{"harness", "opencode"}}, "zai"},
      {{}, Json{{"harness", "cursor-agent"}}, nullptr},
      {{"--model", "claude-sonnet-5"}, Json{{"harness", "codex"}}, "anthropic"},
  };
  for (const auto& c : cases) {
    Json p = c.extra;
    p["kind"] = "lane-vendor";
    p["argv_tail"] = c.tail;
    EXPECT_EQ(answer_of(p), (Json{{"vendor", c.vendor}})) << p;
  }
  // A flag without its value is an error of the call. The check fixes just the start of the
  // message, the flag's name, and leaves the rest of the wording free.
  EXPECT_EQ(error_of(Json{{"kind", "lane-vendor"}, {"argv_tail", {"--route"}}}).find("--route"), 0u);
}

// A mismatch between the model's vendor and the lane's is a verdict in a successful answer, so
// refuse too is read through answer_of.
TEST(Vendor, ModelVendorVerdicts) {
  auto mv = [](std::vector<std::string> tail, Json extra) {
    extra["kind"] = "model-vendor";
    extra["argv_tail"] = tail;
    return answer_of(extra);
  };
  // A typed route is accepted as it stands: openai/x with a Claude model is ok although the
  // vendors differ. The next case is ok because provider names are matched without regard to case.
  EXPECT_EQ(mv({"--route", "openai/x", "--model", "claude-sonnet-5"}, Json::object())["verdict"], "ok");
  EXPECT_EQ(mv({"--provider", "Anthropic", "--model", "claude-sonnet-5"}, Json::object())["verdict"], "ok");
  // Harness codex resolves the openai lane while the model implies anthropic. That warns, and the
  // event keeps both vendors, copies model_source through and records the outcome as "warned", not
  // "warn".
  Json w = mv({"--model", "claude-sonnet-5", "--account", "a"}, Json{{"harness", "codex"}, {"model_source", "S"}});
  EXPECT_EQ(w["verdict"], "warn");
  EXPECT_EQ(
      w["event"],
      Json::parse(
          R"({"model":"claude-sonnet-5","implied_vendor":"anthropic","resolved_vendor":"openai","model_source":"S","outcome":"warned"})"));
  // The same mismatch is refused when the payload says the harness was not typed, and the message
  // gives exactly that as the reason, then offers -H claude as the way out.
  Json r = mv({"--model", "claude-sonnet-5"}, Json{{"harness", "codex"}, {"harness_typed", false}});
  EXPECT_EQ(r["verdict"], "refuse");
  EXPECT_EQ(r["message"],
            "jiv agents spawn: refusing to spawn. --model claude-sonnet-5 implies vendor anthropic, but nothing typed "
            "the harness and this spawn resolves the openai lane. No routing.models row declares that model, so "
            "nothing names its harness. Pass -H claude, or declare a routing.models row for the model.");
  Json z = mv({"--provider", "openai", "--model", "glm-5.3"}, Json::object());
  EXPECT_EQ(z["verdict"], "warn");
  EXPECT_EQ(z["message"],
            "jiv agents spawn: --model glm-5.3 implies vendor zai, but the resolved lane is openai; the model rides "
            "that lane's CLI as-is. Pass -P zai to run it on the harness that serves zai.");
  // Here the model comes from a config rung, so the message names that rung both as the source and
  // as the place to change, and suggests agy, the harness for google.
  Json g = mv({"--model", "gemini-3", "--node", "n1"},
              Json{{"harness", "claude"}, {"model_source", "agents.defaults.model"}});
  EXPECT_EQ(
      g["message"],
      "jiv agents spawn: refusing to spawn. agents.defaults.model supplies --model gemini-3, which implies vendor "
      "google, but this spawn resolves the anthropic lane. Set a model for the anthropic lane at "
      "agents.defaults.model, or pass -H agy.");
}

// An absent cwd, a cwd that is no string and an empty model all give the same refusal. It is an
// answer with `unrouted` null, not an error of the call. With all three members present, provider
// openai is still refused, and there just the type of the refusal is checked.
TEST(CodexRoute, MissingMembersAreARefusal) {
  const Json missing =
      Json::parse(R"({"refusal":"spawn-overlay codex-route: payload needs provider, model and cwd","unrouted":null})");
  EXPECT_EQ(answer_of(Json{{"kind", "codex-route"}, {"provider", "p"}, {"model", "m"}}), missing);
  EXPECT_EQ(answer_of(Json{{"kind", "codex-route"}, {"provider", "p"}, {"model", "m"}, {"cwd", 3}}), missing);
  EXPECT_EQ(answer_of(Json{{"kind", "codex-route"}, {"provider", "p"}, {"model", ""}, {"cwd", "/"}}), missing);
  Json a =
      answer_of(Json{{"kind", "codex-route"}, {"provider", "openai"}, {"model", "m"}, {"cwd", t::tree().string()}});
  EXPECT_TRUE(a["refusal"].is_string()) << a;
  EXPECT_TRUE(a["unrouted"].is_null());
}

TEST(SpawnTeam, ValidateRefusals) {
  // Returns the refusal member alone: null means the role is accepted, otherwise it is the text to
  // show.
  auto v = [](Json p) {
    p["kind"] = "spawn-team";
    p["op"] = "validate";
    return answer_of(p)["refusal"];
  };
  EXPECT_TRUE(v(Json::object()).is_null());
  // The message prints the caller's *_repr text where one is given, so '1' keeps its quotes, and a
  // missing scope prints as None.
  EXPECT_EQ(v(Json{{"level", "1"}, {"scope", nullptr}, {"level_repr", "'1'"}}),
            "a role needs both level and scope; got level='1' scope=None");
  EXPECT_EQ(
      v(Json{
          {"level", "1"}, {"scope", "b,a"}, {"level_is_int", true}, {"scope_is_str", true}, {"scope_repr", "'b,a'"}}),
      "role scope must be canonical (sorted, deduped, no blank members); got 'b,a', want 'a,b'");
  // The level is read as text: the JSON number 1 is refused even with level_is_int set, while the
  // string "+2" in the next check passes as 2.
  EXPECT_EQ(v(Json{{"level", 1}, {"scope", "a"}, {"level_is_int", true}, {"level_repr", "1"}}),
            "role level must be 0..2 (0 several projects, 1 one project, 2 one epic); got 1");
  EXPECT_TRUE(v(Json{{"level", "+2"}, {"scope", "a"}, {"level_is_int", true}, {"scope_is_str", true}}).is_null());
  // Level 2 takes epics, so a member that is also a configured project is refused. Only b is
  // named, since a is not in `projects`, and the entry 4 is ignored because it is no string.
  EXPECT_EQ(
      v(Json{{"level", "2"}, {"scope", "a,b"}, {"level_is_int", true}, {"scope_is_str", true}, {"projects", {"b", 4}}}),
      "level 2 is a SET OF EPICS, but b resolve(s) to a configured project");
  EXPECT_EQ(v(Json{{"level", "1"}, {"scope", "a,b"}, {"level_is_int", true}, {"scope_is_str", true}}),
            "a scope naming 2 members is level 0 (a portfolio of projects) or 2 (a set of epics), not 1");
  // Level 0 does not demand several members: a single one is accepted, whereas two members at
  // level 1 are refused above.
  EXPECT_TRUE(v(Json{{"level", "0"}, {"scope", "a"}, {"level_is_int", true}, {"scope_is_str", true}}).is_null());
}

// Operation names are matched with their case, so "Seed" is unknown. A grant that vacates nobody
// journals a single event, the promotion, and asks for the missions to be armed.
TEST(SpawnTeam, JournalAndReceipt) {
  EXPECT_EQ(error_of(Json{{"kind", "spawn-team"}, {"op", "Seed"}}),
            "spawn-team: expected seed|apply|journal|receipt|validate");
  Json j = answer_of(Json{{"kind", "spawn-team"},
                          {"op", "journal"},
                          {"outcome", "granted"},
                          {"vacated", Json::array()},
                          {"name", "n"},
                          {"scope", "s"}});
  ASSERT_EQ(j["events"].size(), 1u);
  EXPECT_EQ(j["events"][0]["kind"], "agent_promoted");
  EXPECT_EQ(j["arm_missions"], true);
  // Each vacated entry is a triple of holder, reason and changed fields. The receipt takes the
  // holder as an object with its name, whereas the apply step reports it as a row index.
  Json r = team_spawn::receipt(Json{{"found", true},
                                    {"outcome", "succeeded"},
                                    {"armed", false},
                                    {"typed", true},
                                    {"scope", "s"},
                                    {"name", "Aida"},
                                    {"caller", "old"},
                                    {"vacated", {Json::array({Json{{"name", "old"}}, "succession", Json::object()})}}});
  EXPECT_EQ(r["notices"], Json::parse(R"([
    "spawn: promotion over \"s\" transferred from old to Aida (succession). You no longer hold it.",
    "spawn: promotion over \"s\" recorded, but the lead loop manifest was NOT armed; lead loop disabled",
    "spawn: promotion over \"s\" recorded; lead typed"])"));
  // With no rows the successor cannot be found, so even a stamped apply declines, with empty
  // updates and a null index.
  Json d = answer_of(
      Json{{"kind", "spawn-team"}, {"op", "apply"}, {"rows", Json::array()}, {"stamp", true}, {"successor", "x"}});
  EXPECT_EQ(json_text::compact_dumps(d), R"({"outcome":"declined","updates":{},"vacated":[],"successor_index":null})");
  EXPECT_EQ(error_of(Json{{"kind", "spawn-team"}, {"op", "apply"}, {"rows", 1}}), "spawn-team: rows must be an array");
}

TEST(SpawnTeam, ApplyTurnsTheSettlementIntoRowUpdates) {
  const Json rows = Json::parse(R"([{"name":"old","harness_session_id":"s0"},
      {"name":"kid","spawn_provenance":{"owner":"old","x":1}},
      {"name":"new","harness_session_id":"s9"},{"name":"plain"}])");
  Json payload =
      Json{{"rows", rows}, {"stamp", true}, {"successor", "new"}, {"successor_identity", Json{{"session_id", "s9"}}},
           {"level", 1},   {"scope", "p"},  {"grantor", "g"}};
  Json seen;
  auto settle = [&](Json answer) {
    return [&seen, answer](const Json& request) -> Result<Json, std::string> {
      seen = request;
      return answer;
    };
  };
  // Row 0 is both cleared and vacated: its role fields are nulled once, but it is listed twice in
  // `vacated`, once per reason. Row 1 changes owner from old to new and keeps its other
  // provenance, x. Row 3 is listed for the new owner too but has no provenance, so it gets no
  // update. Row 2, the successor, receives the role.
  auto a = team_spawn::internal::apply_with(payload, settle(Json{{"outcome", "succeeded"},
                                                                 {"clear_terminal_rows", {0}},
                                                                 {"vacate_rows", {0}},
                                                                 {"reown_owner", "new"},
                                                                 {"reown_rows", {1, 3}}}));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(seen["exclude_name"], "new");
  EXPECT_EQ(
      json_text::compact_dumps(*a),
      R"({"outcome":"succeeded","updates":{"0":{"role_level":null,"role_scope":null,"role_grantor":null},)"
      R"("1":{"spawn_provenance":{"owner":"new","x":1}},"2":{"role_level":1,"role_scope":"p","role_grantor":"g"}},)"
      R"("vacated":[[0,"holder_terminal",{}],[0,"succession",{}],[1,"reowned",{"spawn_provenance":{"owner":"new","x":1}}]],)"
      R"("successor_index":2})");
  // A declined settlement still updates the successor's row, but with nulls, so that it does not
  // keep a role it was not granted.
  a = team_spawn::internal::apply_with(
      payload,
      settle(Json{{"outcome", "declined"}, {"clear_terminal_rows", Json::array()}, {"vacate_rows", Json::array()}}));
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["updates"]["2"], Json::parse(R"({"role_level":null,"role_scope":null,"role_grantor":null})"));
  // The payload has four rows, so index 4 is the first one out of bounds, while -1 is no valid
  // index at all. Reown indexes are required once reown_owner is given; a settlement without an
  // owner may leave them out.
  struct Case {
    Json settlement;
    std::string error;
  } errors[] = {
      {Json::object(), "spawn-team: missing outcome"},
      {Json{{"outcome", "granted"}}, "spawn-team: missing row indexes"},
      {Json{{"outcome", "granted"}, {"clear_terminal_rows", {-1}}, {"vacate_rows", Json::array()}},
       "spawn-team: invalid row index"},
      {Json{{"outcome", "granted"}, {"clear_terminal_rows", {4}}, {"vacate_rows", Json::array()}},
       "spawn-team: row index out of bounds"},
      {Json{{"outcome", "granted"},
            {"clear_terminal_rows", Json::array()},
            {"vacate_rows", Json::array()},
            {"reown_owner", "x"}},
       "spawn-team: missing reown indexes"},
      {Json{{"outcome", "granted"},
            {"clear_terminal_rows", Json::array()},
            {"vacate_rows", Json::array()},
            {"reown_owner", "x"},
            {"reown_rows", {9}}},
       "spawn-team: reown index out of bounds"},
  };
  for (const auto& c : errors) {
    auto r = team_spawn::internal::apply_with(payload, settle(c.settlement));
    // Must stop the test here, because the next check reads the error, which a successful result
    // does not have.
    ASSERT_FALSE(r) << c.settlement;
    EXPECT_EQ(r.error(), c.error);
  }
  // Without the stamp no successor is looked up: the request carries no exclude_name and
  // successor_index stays null, even though the settlement grants and the named row exists.
  payload["stamp"] = false;
  a = team_spawn::internal::apply_with(
      payload,
      settle(Json{{"outcome", "granted"}, {"clear_terminal_rows", Json::array()}, {"vacate_rows", Json::array()}}));
  ASSERT_TRUE(a);
  EXPECT_FALSE(seen.contains("exclude_name"));
  EXPECT_TRUE((*a)["successor_index"].is_null());
}

TEST(SpawnTeam, RoleSettleAndTheApplyStepGoThroughTheTeamSettlement) {
  // An idle holder counts as live, so a human asking without `succession` is declined and told who
  // holds the scope. The error for missing rows carries the team-settle prefix even for
  // role-settle.
  const Json held = Json{{"name", "bob"}, {"status", "idle"}, {"role_scope", "ep-1"}};
  Json plan = answer_of(Json{{"kind", "role-settle"},
                             {"scope", "ep-1"},
                             {"rows", Json::array({held})},
                             {"caller", Json{{"kind", "human"}}}});
  EXPECT_EQ(plan["outcome"], "declined");
  EXPECT_EQ(plan["holders"], Json::array({"bob"}));
  EXPECT_EQ(error_of(Json{{"kind", "role-settle"}, {"scope", "ep-1"}}), "team-settle: payload needs a rows array");

  // The apply step sends its payload, plan included, to the settlement and turns the
  // answer into row updates: the finished holder is cleared, the successor promoted.
  const Json rows = Json::array({Json{{"name", "old"}, {"status", "exited"}, {"role_scope", "ep-1"}},
                                 Json{{"name", "Vera"}, {"status", "idle"}, {"harness_session_id", "v1"}}});
  // The holder has exited this time, which is why the same kind of request is granted where the
  // idle bob blocked it.
  Json granted = answer_of(Json{{"kind", "role-settle"}, {"scope", "ep-1"}, {"rows", rows},
                                {"caller", Json{{"kind", "human"}}}});
  ASSERT_EQ(granted["outcome"], "granted");
  Json applied = answer_of(Json{{"kind", "spawn-team"},
                                {"op", "apply"},
                                {"scope", "ep-1"},
                                {"level", 2},
                                {"grantor", "operator"},
                                {"rows", rows},
                                {"stamp", true},
                                {"successor", "Vera"},
                                {"successor_identity", Json{{"session_id", "v1"}}},
                                {"plan", granted}});
  EXPECT_EQ(json_text::compact_dumps(applied),
            R"({"outcome":"granted","updates":{"0":{"role_level":null,"role_scope":null,"role_grantor":null},)"
            R"("1":{"role_level":2,"role_scope":"ep-1","role_grantor":"operator"}},)"
            R"("vacated":[[0,"holder_terminal",{}]],"successor_index":1})");
  // Applying has an effect on disk as well as in its answer: the settlement records the
  // successor's session, v1 from successor_identity, as the holder.
  const std::string names = t::read_file(t::tree() / "home/.jiv/agents/team_names.json");
  EXPECT_NE(names.find("\"holder_session\": \"v1\""), std::string::npos) << names;
}

// The caller of a settlement is the process's own identity when it is a launched
// agent: an agent asks as itself by name, never as the operator or another agent.
TEST(SpawnTeam, RoleSettleTakesTheCallerFromTheLaunchedAgentsIdentity) {
  const Json rows = Json::array({Json{{"name", "Vera"}, {"status", "idle"}, {"role_scope", "ep-1"}}});
  const Json human = Json{{"kind", "human"}};
  auto agent = [](const char* name) { return Json{{"kind", "agent"}, {"name", name}}; };
  struct Case {
    std::optional<std::string> self;  // JIV_AGENT_SELF; nothing for the operator
    Json caller;
    std::string want;  // the outcome, or the door's error
  };
  // Vera holds the scope and each request asks for succession. An unset and an empty
  // JIV_AGENT_SELF both mean the operator, who succeeds. bob is declined because he is not the
  // holder, and with no own identity set, a request as bob is settled the same way. The last three
  // differ from the process's identity and are refused with an error, a blank agent name included.
  const Case cases[] = {
      {std::nullopt, human, "succeeded"},
      {"", human, "succeeded"},
      {std::nullopt, agent("bob"), "declined"},
      {"Vera", agent("Vera"), "succeeded"},
      {"bob", agent("bob"), "declined"},
      {"Vera", human,
       "team-settle: caller human refused: this process runs as agent \"Vera\", which settles a team only as itself"},
      {"bob", agent("Vera"),
       "team-settle: caller agent \"Vera\" refused: this process runs as agent \"bob\", which settles a team only as "
       "itself"},
      {"Vera", agent(""),
       "team-settle: caller agent \"\" refused: this process runs as agent \"Vera\", which settles a team only as "
       "itself"},
  };
  for (const auto& c : cases) {
    // Set inside the loop so that each case has its own identity. Both variables are named so that
    // values from the shell running the tests do not decide the outcome.
    t::EnvScope env({{"JIV_AGENT_SELF", c.self}, {"CLAUDE_JOB_DIR", std::nullopt}});
    auto r = resolve(
        Json{{"kind", "role-settle"}, {"scope", "ep-1"}, {"rows", rows}, {"succession", true}, {"caller", c.caller}});
    // Folds the outcome and the error into one string, since the cases expect a mix of both.
    const std::string got = r ? (*r)["outcome"].get<std::string>() : r.error();
    EXPECT_EQ(got, c.want) << c.self.value_or("(operator)") << " " << c.caller.dump();
  }
}

TEST(SpawnTeam, TheApplyStepRefusesAPlanThatAsksAsSomeoneElseBeforeWriting) {
  const Json rows = Json::array({Json{{"name", "old"}, {"status", "exited"}, {"role_scope", "ep-1"}},
                                 Json{{"name", "Vera"}, {"status", "idle"}, {"harness_session_id", "v1"}}});
  // Written by hand so that its caller can disagree with the process: the plan asks as a human
  // while the environment below says Vera.
  Json plan = Json{{"outcome", "granted"},
                   {"clear_terminal", Json::array({"old"})},
                   {"holders", Json::array()},
                   {"holder_ids", Json::array()},
                   {"caller", Json{{"kind", "human"}}},
                   {"vacate", Json::array()},
                   {"rivals", Json::array()},
                   {"refusal", nullptr}};
  Json apply = Json{{"kind", "spawn-team"}, {"op", "apply"},         {"scope", "ep-1"},
                    {"level", 2},           {"grantor", "operator"}, {"rows", rows},
                    {"stamp", true},        {"successor", "Vera"},   {"successor_identity", Json{{"session_id", "v1"}}},
                    {"plan", plan}};
  const auto names = t::tree() / "home/.jiv/agents/team_names.json";
  t::EnvScope env({{"JIV_AGENT_SELF", "Vera"}, {"CLAUDE_JOB_DIR", std::nullopt}});
  EXPECT_EQ(error_of(apply),
            "team-settle: caller human refused: this process runs as agent \"Vera\", which settles a team only as "
            "itself");
  // The refusal must come before anything is recorded. The check needs a tree that starts without
  // this file, which another test here also writes.
  EXPECT_FALSE(std::filesystem::exists(names));

  // Changes nothing but the caller, so the success and the new file show that the identity was the
  // sole reason for the refusal.
  apply["plan"]["caller"] = Json{{"kind", "agent"}, {"name", "Vera"}};
  Json applied = answer_of(apply);
  EXPECT_EQ(applied["outcome"], "granted");
  EXPECT_EQ(applied["successor_index"], 1);
  EXPECT_TRUE(std::filesystem::exists(names));
}

}  // namespace
}  // namespace jiv::spawn_overlay
