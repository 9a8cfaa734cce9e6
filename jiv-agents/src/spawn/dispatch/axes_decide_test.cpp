#include "spawn/dispatch/axes_decide.h"

#include <gtest/gtest.h>

namespace jiv::spawn_axes {
namespace {

using json_text::Json;

Json rec(const char* value, const char* rung) { return Json{{"value", value}, {"rung", rung}}; }

TEST(Repr, QuotesAndEscapesLikeAPythonLiteralWithoutEscapingQuotes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"opus", "'opus'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "'it's \"x\"'"},
      {"\t\n\r\\", "'\\t\\n\\r\\\\'"},
      {"\x1b\x7f", "'\\x1b\\x7f'"},
      {std::string("a\0b", 3), "'a\\x00b'"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "'caf\xc3\xa9 \xf0\x9f\x98\x80'"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr(c.in), c.want) << c.in;
}

TEST(Axis, ReadsOnlyStringMembersOfAnObjectEntry) {
  EXPECT_EQ(axis(Json::object(), "route"), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(axis(Json{{"route", "x"}}, "route"), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(axis(Json{{"route", Json{{"value", 3}, {"rung", "r"}}}}, "route"),
            std::make_pair(std::string(), std::string("r")));
  EXPECT_EQ(axis(Json::array(), "route").first, "");
}

TEST(Decide, EmptyPayloadAnswersTheSevenKeysInOrder) {
  for (const Json& p : {Json::object(), Json::array(), Json("x")}) {
    const Json a = decide(p);
    EXPECT_EQ(json_text::compact_dumps(a),
              "{\"out_tail_append_empty\":false,\"bundle_inject\":[],\"inject\":[],\"applied\":[],\"suppressed\":[],"
              "\"messages\":[],\"route_injected\":false}");
  }
}

TEST(Decide, InjectedRouteOwnsTheModel) {
  const Json a = decide(Json{{"route", rec("r1", "agents.defaults")},
                             {"model", rec("opus", "agents.defaults")},
                             {"harness_target", "claude"}});
  EXPECT_EQ(a["inject"], Json::parse(R"([["--route","r1"]])"));
  EXPECT_EQ(a["applied"], Json::parse(R"([["route","r1","agents.defaults.route"]])"));
  EXPECT_EQ(a["route_injected"], true);
  EXPECT_EQ(a["messages"][0], "jiv agents spawn: --route owns the model; not injecting agents.defaults.model 'opus'");
  EXPECT_EQ(a["suppressed"][0], Json::parse(R"(["model","opus","agents.defaults","--route owns the model"])"));
}

TEST(Decide, RouteSkipReasonsAndConsequences) {
  struct Case {
    Json flags;
    std::string message;
  } cases[] = {
      {Json{{"explicit_route", true}},
       "jiv agents spawn: route skipped (the caller passed --route); P.route 'r' NOT applied - your own route bills "
       "this worker"},
      {Json{{"explicit_vendor_present", true}, {"explicit_vendor", "openai"}},
       "jiv agents spawn: route skipped (the caller passed --provider 'openai'); P.route 'r' NOT applied - this "
       "worker bills at the caller default"},
      {Json{{"explicit_vendor_present", true}, {"explicit_model_present", true}},
       "jiv agents spawn: route skipped (the caller passed --provider ''); P.route 'r' NOT applied - your own route "
       "bills this worker"},
      {Json{{"grid_candidate_present", true}, {"explicit_model_present", true}, {"slot_chain", {"a", 3, "b"}}},
       "jiv agents spawn: route skipped (the capacity grid chose a lane (a; ; b)); P.route 'r' NOT applied - this "
       "worker bills at the caller default"},
      {Json{{"grid_candidate_present", true}},
       "jiv agents spawn: route skipped (the capacity grid chose a lane (no reason recorded)); P.route 'r' NOT "
       "applied - this worker bills at the caller default"},
      {Json{{"explicit_model_present", true}},
       "jiv agents spawn: route skipped (the caller passed --model); P.route 'r' NOT applied - this worker bills at "
       "the caller default"},
  };
  for (auto& c : cases) {
    Json p = c.flags;
    p["route"] = rec("r", "P");
    const Json a = decide(p);
    ASSERT_EQ(a["messages"].size(), 1u) << p;
    EXPECT_EQ(a["messages"][0], c.message);
    EXPECT_TRUE(a["inject"].empty());
    EXPECT_EQ(a["route_injected"], false);
  }
}

TEST(Decide, AccountIsClaudeOnly) {
  Json p = Json{{"account", rec("work", "agents.defaults")}, {"prov", "claude"}};
  EXPECT_EQ(decide(p)["inject"], Json::parse(R"([["--account","work"]])"));
  p["prov"] = "Claude";
  Json a = decide(p);
  EXPECT_TRUE(a["inject"].empty());
  EXPECT_EQ(a["messages"][0],
            "jiv agents spawn: account skipped (accounts are claude-only, resolved provider 'Claude'); "
            "agents.defaults.account 'work' ignored");
  EXPECT_EQ(a["suppressed"][0][3], "accounts are claude-only; resolved provider 'Claude'");
  p["account_flag_present"] = true;
  a = decide(p);
  EXPECT_TRUE(a["messages"].empty());
  EXPECT_TRUE(a["suppressed"].empty());
}

TEST(Decide, ModelFollowsTheHomeHarness) {
  Json p = Json{{"model", rec("opus", "R")}, {"harness_target", "codex"}};
  Json a = decide(p);
  EXPECT_EQ(a["messages"][0],
            "jiv agents spawn: config model 'opus' is scoped to claude; spawn resolves codex, leaving model to the "
            "harness (bind R.provider to apply it cross-harness)");
  p["harness_target"] = "claude";
  EXPECT_EQ(decide(p)["inject"], Json::parse(R"([["--model","opus"]])"));
  p["harness_target_failed"] = true;
  a = decide(p);
  EXPECT_TRUE(a["inject"].empty());
  EXPECT_EQ(a["suppressed"][0][3], "harness resolution failed");
  p.erase("harness_target");
  p.erase("harness_target_failed");
  a = decide(p);
  EXPECT_TRUE(a["messages"].empty());
  EXPECT_TRUE(a["suppressed"].empty());
  p["role_resolves"] = true;
  p["role"] = "lead";
  EXPECT_EQ(decide(p)["suppressed"][0][3], "--role 'lead' resolves to a route");
}

TEST(Decide, SubstrateMapsTheRetiredSpellingAndFeedsThePermissionAxis) {
  Json p = Json{{"substrate", rec("bg", "S")},
                {"substrate_ok", true},
                {"prov", "codex"},
                {"permission_mode", rec("full-auto", "S")},
                {"thread_tokens_ok", true}};
  Json a = decide(p);
  EXPECT_EQ(a["messages"][0],
            "jiv agents spawn: S.substrate = \"bg\" is the retired spelling; mapping it to \"thread\" (set substrate = "
            "\"thread\" to silence this)");
  EXPECT_EQ(a["inject"], Json::parse(R"([["--substrate","thread"],["--permission-mode","full-auto"]])"));
  EXPECT_EQ(a["injected_substrate"], "thread");
  p["prov"] = "";
  a = decide(p);
  EXPECT_FALSE(a.contains("injected_substrate"));
  EXPECT_EQ(a["messages"][0],
            "jiv agents spawn: substrate skipped (harness resolution failed); S.substrate = 'bg' ignored");
  p = Json{{"substrate", rec("thread", "S")},
           {"explicit_substrate", "pane"},
           {"prov", "codex"},
           {"permission_mode", rec("full-auto", "S")}};
  a = decide(p);
  EXPECT_FALSE(a.contains("injected_substrate"));
  EXPECT_EQ(a["messages"][0],
            "jiv agents spawn: permission-mode skipped (codex cannot map permission mode 'full-auto' on substrate "
            "'pane'); S.permission_mode = 'full-auto' ignored");
  p = Json{{"permission_mode", rec("plan", "S")}, {"prov", "claude"}, {"explicit_substrate", "headless"}};
  EXPECT_EQ(decide(p)["inject"], Json::parse(R"([["--permission-mode","plan"]])"));
  p = Json{{"substrate", rec("tmux", "S")}, {"prov", "claude"}, {"substrate_unknown", true}};
  EXPECT_EQ(decide(p)["suppressed"][0][3], "unknown substrate (valid: pane, thread, headless, bg)");
}

TEST(Decide, EffortReasonSkipsOnlyWhenNonEmpty) {
  Json p = Json{{"effort", rec("max", "E")}, {"effort_reason", ""}};
  EXPECT_EQ(decide(p)["inject"], Json::parse(R"([["--effort","max"]])"));
  p["effort_reason"] = "codex takes no max";
  EXPECT_EQ(decide(p)["messages"][0],
            "jiv agents spawn: effort skipped (codex takes no max); E.effort = 'max' ignored");
}

TEST(Decide, PaneGroupAnswers) {
  Json p = Json{{"pane_group", rec("ops", "agents.defaults")}, {"pane_group_pg_rung", "agents.defaults.pane_group"}};
  for (const Json& inject : {Json(0), Json(""), Json::array({"--tab", "ops"}), Json(true)}) {
    p["pane_group_answer"] = Json{{"inject", inject}};
    EXPECT_EQ(decide(p)["applied"], Json::parse(R"([["tab","ops","agents.defaults.pane_group"]])")) << inject;
  }
  p["pane_group_answer"] = Json{{"inject", Json::array()}, {"skipped", "done line"}};
  Json a = decide(p);
  EXPECT_EQ(a["messages"], Json::parse(R"(["done line"])"));
  EXPECT_EQ(a["suppressed"][0], Json::parse(R"(["pane_group","ops","agents.defaults","done line"])"));
  p["pane_group_unavailable"] = "no mux";
  EXPECT_EQ(decide(p)["messages"][0],
            "jiv agents spawn: pane group skipped (no mux); agents.defaults.pane_group ignored");
}

TEST(Decide, BundleAppliedOrDisplaced) {
  Json p = Json{{"bundle", Json{{"tokens", {"-c", "x=1"}}, {"rung", "B"}, {"displaced", nullptr}}}};
  Json a = decide(p);
  EXPECT_EQ(a["bundle_inject"], Json::parse(R"([["--","-c","x=1"]])"));
  EXPECT_EQ(a["applied"], Json::parse(R"([["args","-c x=1","B"]])"));
  EXPECT_EQ(a["out_tail_append_empty"], true);
  p["positional_present"] = true;
  EXPECT_EQ(decide(p)["out_tail_append_empty"], false);
  p["bundle"]["displaced"] = Json::object();
  a = decide(p);
  EXPECT_TRUE(a["bundle_inject"].empty());
  EXPECT_EQ(a["messages"][0], "jiv agents spawn: harness args skipped (argv already carries a  passthrough);  ignored");
}

}  // namespace
}  // namespace jiv::spawn_axes
