// Row, model-switch and instrument rules: each broken rule gives its own text, and
// when several are broken the first in the fixed order is the one reported.

#include <functional>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/manifest/manifest.h"

namespace hc = jiv::harness_capabilities;
using Strings = std::vector<std::string>;

namespace {

// Loads the packaged contract once, on first use, and shares it between the tests. It is handed
// out as const, so a test that needs a changed row copies it first.
const hc::HarnessContract& packaged() {
  static const hc::HarnessContract c = *hc::HarnessContract::packaged();
  return c;
}

// One edit to a packaged row and the refusal it must cause. edit gets a private copy of the row
// named by harness; field and detail are the varying parts of the expected message.
struct RowCase {
  const char* label;
  const char* harness;
  std::function<void(hc::HarnessCapabilities&)> edit;
  std::string field;  // empty: the row passes
  std::string detail;
};

}  // namespace

// The table of edits below stands on this test: it starts from these rows, so if one already
// failed, a case could report that older fault instead of its own.
TEST(ValidateRow, PackagedRowsPass) {
  for (const auto& [name, row] : packaged().harness) {
    auto r = hc::validate_row(name, row);
    EXPECT_OK(r);
  }
}

TEST(ValidateRow, EachRuleAndItsText) {
  using H = hc::HarnessCapabilities;
  // Cases follow the order of the checks in validate_row. Those with two faults pin which one is
  // reported first, and those with an empty field pin what must stay allowed. The harness matters,
  // since the expected text depends on what its packaged row already holds.
  const std::vector<RowCase> cases = {
      {"unknown action", "codex",
       [](H& r) {
         // The entry has a transport, a method and a proof, so only its name can be refused.
         r.provider_actions["resume"] = {"app-server", "m", "p"};
       },
       "provider_actions", "unknown action \"resume\""},
      {"bad transport", "codex", [](H& r) { r.provider_actions["compact"].transport = "websocket"; },
       "provider_actions.compact", "needs the implemented app-server transport, method, and proof"},
      {"empty proof", "codex", [](H& r) { r.provider_actions["goal_get"].proof = ""; }, "provider_actions.goal_get",
       "needs the implemented app-server transport, method, and proof"},
      {"first bad action in byte order", "codex",
       [](H& r) {
         // Both entries are broken and goal_set is edited first, yet compact is reported: the
         // check walks the map in key order, not in order of change.
         r.provider_actions["goal_set"].method = "";
         r.provider_actions["compact"].transport = "x";
       },
       "provider_actions.compact", "needs the implemented app-server transport, method, and proof"},
      {"unknown method text loads", "codex", [](H& r) { r.provider_actions["goal_set"].method = "x/y"; }, "", ""},
      {"dashed feature key", "claude",
       [](H& r) {
         r.features["subagent-dispatch"] = {"native", {}, {}};
       },
       "features", "unknown feature key \"subagent-dispatch\""},
      {"capitalised state", "claude", [](H& r) { r.features["spawn"].state = "Native"; }, "features.spawn",
       "unknown state \"Native\""},
      {"attach before spawn", "claude",
       [](H& r) {
         r.features["spawn"].state = "x";
         r.features["attach"].state = "y";
       },
       "features.attach", "unknown state \"y\""},
      {"working manifest ref", "claude",
       [](H& r) {
         // working fails the state test, which comes before the manifest lookup, so the text
         // speaks of the state and not of an unknown rule.
         r.manifest_rules.push_back({"composer_working", "working"});
       },
       "manifest_rules", "state \"working\" is not declarable here; use idle or blocked"},
      {"unknown manifest ref", "codex",
       [](H& r) {
         // blocked is an allowed state, so this reference gets as far as the manifest lookup and
         // fails there on the pair of id and state.
         r.manifest_rules.push_back({"idle_prompt", "blocked"});
       },
       "manifest_rules", "unknown manifest rule \"idle_prompt\"/\"blocked\""},
      {"two actions", "claude", [](H& r) { r.permission_response.erase("allow_always"); }, "permission_response",
       "needs all three actions"},
      {"four actions", "claude", [](H& r) { r.permission_response["ask"] = {}; }, "permission_response",
       "needs all three actions"},
      {"capital key", "claude", [](H& r) { r.permission_response["deny"].keys = {"Enter"}; }, "permission_response",
       "bad keys for deny"},
      {"supported without keys", "claude", [](H& r) { r.permission_response["allow_once"].keys = {}; },
       "permission_response", "empty supported allow_once"},
      {"unsupported without keys passes", "gemini", [](H& r) { r.permission_response["deny"].keys = {}; }, "", ""},
      {"idle rule named blocked", "claude",
       [](H& r) {
         // Being unsupported excuses the empty keys, but the rule id is still looked up.
         // live_prompt_box is this row's ready marker, an idle rule, so it is not found as a
         // blocked one.
         r.permission_response["deny"] = {false, {"live_prompt_box"}, {}};
       },
       "permission_response", "deny names unknown blocked rule \"live_prompt_box\""},
      {"unsupported deny with unknown rule", "pi",
       [](H& r) { r.permission_response["deny"].rule_ids = {"permission_prompt"}; }, "permission_response",
       "deny names unknown blocked rule \"permission_prompt\""},
      {"allow_once before deny", "claude",
       [](H& r) {
         r.permission_response["deny"].keys = {"Z"};
         r.permission_response["allow_once"].keys = {"Z"};
       },
       "permission_response", "bad keys for allow_once"},
      {"marker not listed", "claude", [](H& r) { r.ready_rule_ids = {"osc_title_idle"}; }, "ready_marker",
       "unknown rule \"live_prompt_box\""},
      {"marker names blocked rule", "claude",
       [](H& r) {
         // Marker and list change together so that the row's own list accepts the marker; only the
         // search for an idle rule with that id can then refuse it.
         r.ready_marker = "permission_prompt";
         r.ready_rule_ids = {"permission_prompt"};
       },
       "ready_marker", "unknown positive manifest rule \"permission_prompt\""},
      {"unsupported marker ignores ids", "gemini", [](H& r) { r.ready_rule_ids = {"whatever"}; }, "", ""},
      {"negative delay", "claude",
       [](H& r) {
         // The capital in Enter is a fault as well, but the sign of the delay is tested before the
         // keys.
         r.send_keys_enter_delay_ms = -1;
         r.submit_keys = {"Enter"};
       },
       "send_keys_enter_delay_ms", "must be non-negative"},
      {"capital submit key", "claude", [](H& r) { r.submit_keys = {"Enter"}; }, "submit_keys", "invalid key token"},
      {"empty submit keys", "claude", [](H& r) { r.submit_keys = {}; }, "submit_keys", "invalid key token"},
      {"unsupported submit with delay", "gemini", [](H& r) { r.send_keys_enter_delay_ms = 800; },
       "send_keys_enter_delay_ms", "an unsupported submit contract cannot carry a nonzero delay"},
      {"enter submit may carry any delay", "zcode", [](H& r) { r.send_keys_enter_delay_ms = 500; }, "", ""},
      {"missing lane", "claude", [](H& r) { r.resume_strategy.forms.erase("headless_create"); }, "resume_strategy",
       "needs every session lane"},
      {"extra lane", "claude",
       [](H& r) {
         // All five lanes are still present, so only the count, six against five, gives the extra
         // one away.
         r.resume_strategy.forms["pane_create"] = {"flag", {"x"}, {}};
       },
       "resume_strategy", "needs every session lane"},
      {"unknown kind", "claude", [](H& r) { r.resume_strategy.forms["headless_create"].kind = "argv"; },
       "resume_strategy", "malformed headless_create"},
      {"empty token", "claude", [](H& r) { r.resume_strategy.forms["interactive_create"].tokens.push_back(""); },
       "resume_strategy", "malformed interactive_create"},
      {"unsupported with tokens", "gemini",
       [](H& r) { r.resume_strategy.forms["interactive_attach"].tokens = {"gemini"}; }, "resume_strategy",
       "malformed interactive_attach"},
      {"resume keyed on short id", "claude",
       [](H& r) {
         // The kind is known and no token is empty; the refusal comes from {short_id}, which a
         // resume lane does not accept in place of {session_id}.
         r.resume_strategy.forms["interactive_resume"].tokens = {"claude", "--resume", "{short_id}"};
       },
       "resume_strategy", "malformed interactive_resume"},
      {"attach without id", "claude",
       [](H& r) {
         // The general rule does not call an attach form without an id malformed, so this reaches
         // the separate attach rule, which would accept {session_id} or {short_id}.
         r.resume_strategy.forms["interactive_attach"].tokens = {"claude", "attach"};
       },
       "resume_strategy", "interactive_attach drops its attach id"},
      {"model switch refusal passes through", "claude", [](H& r) { r.model_switch_strategy.kind = "Direct"; },
       "model_switch_strategy", "unknown kind"},
      {"unknown participation", "claude", [](H& r) { r.loop_participation = "hook"; }, "loop_participation",
       "unknown member"},
      {"capital beat", "claude", [](H& r) { r.beat = "Loop"; }, "beat", "unknown member"},
      {"native row with artifact", "claude", [](H& r) { r.loop_extension = "x.js"; }, "loop_extension",
       "only an extension harness may name a loop artifact"},
      {"fifth job", "claude",
       [](H& r) {
         r.hooks["loop"] = {"supported", {"x"}, "", {}};
       },
       "hooks",
       "unknown hook job \"loop\"; declared jobs are lead_guard, lead_reinject, session_state and event_rules"},
      {"supported without via", "claude", [](H& r) { r.hooks["lead_guard"].via = {}; }, "hooks.lead_guard.via",
       "a supported job names the files that implement it"},
      {"impossible without reason", "agy", [](H& r) { r.hooks["lead_reinject"].reason = ""; },
       "hooks.lead_reinject.reason", "a \"impossible\" job names its reason"},
      {"absent state", "claude", [](H& r) { r.hooks["event_rules"].state = "absent"; }, "hooks.event_rules.state",
       "unknown state \"absent\"; use supported, impossible or missing"},
      {"no hooks at all", "claude", [](H& r) { r.hooks.clear(); }, "hooks.lead_guard",
       "every row declares every hook job"},
      {"missing on a wired row", "grok",
       [](H& r) {
         // One supported job turns the row into a wired one, and lead_guard, first in the check's
         // list, is still missing. Unedited, the same row passes because nothing in it counts as
         // wired.
         r.hooks["event_rules"] = {"supported", {"x"}, "", {}};
       },
       "hooks.lead_guard",
       "missing is refused on a wired row: declare supported with its via, or impossible with the measured reason"},
      {"extension with artifact is wired", "grok", [](H& r) { r.loop_extension = "x.js"; }, "hooks.lead_guard",
       "missing is refused on a wired row: declare supported with its via, or impossible with the measured reason"},
      {"supported job keeps its note", "claude", [](H& r) { r.hooks["lead_guard"].reason = "note"; }, "", ""},
      {"unknown stop", "claude", [](H& r) { r.stop_strategy = "kill"; }, "stop_strategy", "unknown strategy"},
      {"unknown remove", "claude", [](H& r) { r.remove_strategy = "rm"; }, "remove_strategy", "unknown strategy"},
      {"unknown binding", "claude", [](H& r) { r.session_binding.strategy = "guess"; }, "session_binding",
       "invalid strategy"},
      {"required zero timeout", "claude", [](H& r) { r.session_binding.timeout_ms = 0; }, "session_binding",
       "invalid strategy"},
      {"optional zero timeout passes", "agy", [](H& r) { r.session_binding.timeout_ms = 0; }, "", ""},
      {"unsupported conversion without refusal", "gemini",
       [](H& r) {
         // Both rules for an unsupported conversion are broken here. The missing refusal is tested
         // first and hides the preserved id, which the next case breaks alone.
         r.conversion->refusal = "";
         r.conversion->preserves_id = true;
       },
       "conversion.refusal", "an unsupported conversion must name its refusal"},
      {"unsupported conversion keeps id", "gemini", [](H& r) { r.conversion->preserves_id = true; },
       "conversion.preserves_id", "an unsupported conversion cannot preserve the id"},
      {"rebind without id", "agy", [](H& r) { r.conversion->preserves_id = false; }, "conversion",
       "a supported conversion preserves the id and carries no refusal"},
      {"unknown conversion", "agy", [](H& r) { r.conversion->strategy = "fork"; }, "conversion.strategy",
       "unknown strategy"},
      {"no conversion passes", "claude", [](H& r) { r.conversion.reset(); }, "", ""},
  };
  for (const auto& c : cases) {
    // A copy per case keeps one edit from leaking into the next. at() throws on an unknown
    // harness, so a misspelt name in the table cannot pass unnoticed.
    hc::HarnessCapabilities row = packaged().harness.at(c.harness);
    c.edit(row);
    auto r = hc::validate_row(c.harness, row);
    if (c.field.empty()) {
      EXPECT_TRUE(r) << c.label << ": " << r.error().message();
      continue;
    }
    // ASSERT leaves the test at once, since the next line reads an error that a passing row does
    // not have. The first such case therefore hides those after it.
    ASSERT_FALSE(r) << c.label;
    // The whole text is compared, prefix included, so rewording field_error breaks every refusal
    // case.
    EXPECT_EQ(r.error().text, "harness \"" + std::string(c.harness) + "\" field \"" + c.field + "\": " + c.detail)
        << c.label;
  }
}

TEST(ValidateRow, HarnessWithoutManifestFailsAfterFeatures) {
  // A valid row checked under a name that has no manifest. Its ready marker is unsupported, yet
  // the manifest is still required, because validate_row loads it before looking at the marker.
  hc::HarnessCapabilities row = packaged().harness.at("gemini");
  auto r = hc::validate_row("nosuch", row);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "harness \"nosuch\" field \"ready_marker\": no bundled manifest");
  // The same call now reports the feature, since features are checked before the manifest is
  // loaded.
  row.features["bogus"] = {"native", {}, {}};
  EXPECT_EQ(hc::validate_row("nosuch", row).error().text,
            "harness \"nosuch\" field \"features\": unknown feature key \"bogus\"");
}

TEST(ValidateModelSwitch, RulesInOrder) {
  using M = hc::ModelSwitchStrategy;
  // One label for each effort, as menu_walk requires; cases that vary the labels spell out their
  // own map.
  const std::map<std::string, std::string> five = {
      {"low", "L"}, {"medium", "M"}, {"high", "H"}, {"xhigh", "X"}, {"max", "Z"}};
  // Carries the named groups model and effort that both executable kinds need. Only their presence
  // is checked, and no status text is matched against it.
  const std::string pattern = R"(Model:\s+(?P<model>\S+).*?effort\s+(?P<effort>\w+))";
  struct Case {
    const char* label;
    M s;
    std::string detail;  // empty: valid
  };
  // Several cases break more than one rule. "Direct" also holds the malformed "{}" and has no
  // command, but the kind is judged first. "{Model}" followed by "{x" is malformed rather than
  // unknown, as all tokens are scanned before names are judged. "{{model}}" leaves "{}" over once
  // the placeholder is taken out. The case with four labels lacks xhigh.
  const std::vector<Case> cases = {
      {"direct", {"direct", {"/model {model}", "/effort {effort}"}, {}, "/status", pattern}, ""},
      {"direct in one token", {"direct", {"/model {model} {effort}"}, {}, "/status", pattern}, ""},
      {"menu walk", {"menu_walk", {"/model", "{model}", "{effort_label}"}, five, "/status", pattern}, ""},
      {"menu walk in one token", {"menu_walk", {"/model", "{model} {effort_label}"}, five, "/status", pattern}, ""},
      {"unsupported", {"unsupported", {}, {}, "", ""}, ""},
      {"capital kind", {"Direct", {"{}"}, {}, "", ""}, "unknown kind"},
      {"empty token", {"unsupported", {""}, {}, "/status", ""}, "malformed tokens or effort labels"},
      {"minimal label",
       {"menu_walk", {"/model"}, {{"minimal", "Min"}}, "/status", pattern},
       "malformed tokens or effort labels"},
      {"empty label",
       {"menu_walk", {"/model"}, {{"low", ""}}, "/status", pattern},
       "malformed tokens or effort labels"},
      {"empty braces", {"direct", {"/model {}"}, {}, "/status", pattern}, "malformed placeholder"},
      {"unclosed brace", {"direct", {"{model"}, {}, "/status", pattern}, "malformed placeholder"},
      {"double braces", {"direct", {"{{model}}"}, {}, "/status", pattern}, "malformed placeholder"},
      {"malformed later wins over unknown earlier",
       {"direct", {"{Model}", "{x"}, {}, "/status", pattern},
       "malformed placeholder"},
      {"unknown placeholder", {"direct", {"{Model}"}, {}, "/status", pattern}, "unknown placeholder"},
      {"unsupported with command", {"unsupported", {}, {}, "/status", ""}, "unsupported strategy has executable data"},
      {"no slash", {"direct", {"{model}", "{effort}"}, {}, "status", pattern}, "missing status command"},
      {"empty command", {"direct", {"{model}", "{effort}"}, {}, "", pattern}, "missing status command"},
      {"groups missing",
       {"direct", {"{model}", "{effort}"}, {}, "/status", R"((?P<model>\S+) (\S+))"},
       "status pattern needs model and effort groups"},
      {"direct with labels",
       {"direct", {"/model {model}", "/effort {effort}"}, {{"low", "Low"}}, "/status", pattern},
       "direct needs model and effort placeholders"},
      {"direct without tokens", {"direct", {}, {}, "/status", pattern}, "direct needs model and effort placeholders"},
      {"menu walk reversed",
       {"menu_walk", {"/model", "{effort_label}", "{model}"}, five, "/status", pattern},
       "menu_walk needs ordered model and effort targets"},
      {"menu walk four labels",
       {"menu_walk",
        {"/model", "{model}", "{effort_label}"},
        {{"low", "L"}, {"medium", "M"}, {"high", "H"}, {"max", "Z"}},
        "/status",
        pattern},
       "menu_walk needs ordered model and effort targets"},
      {"menu walk with effort",
       {"menu_walk", {"{model}", "{effort_label}", "{effort}"}, five, "/status", pattern},
       "menu_walk needs ordered model and effort targets"},
  };
  for (const auto& c : cases) {
    auto r = hc::validate_model_switch_strategy("claude", c.s);
    if (c.detail.empty()) {
      EXPECT_TRUE(r) << c.label << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().text, "harness \"claude\" field \"model_switch_strategy\": " + c.detail) << c.label;
    }
  }
  auto bad =
      hc::validate_model_switch_strategy("claude", {"direct", {"{model}", "{effort}"}, {}, "/status", "(?P<model>"});
  ASSERT_FALSE(bad);
  // Only the start is compared, since the rest is the regex engine's own wording. rfind with
  // position 0 can match nowhere but at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(bad.error().text.rfind("harness \"claude\" field \"model_switch_strategy\": invalid status pattern: ", 0),
            0u)
      << bad.error().text;
}

TEST(ValidateInstrument, KindsFieldsAndPatterns) {
  struct Case {
    const char* path;
    const char* kind;
    const char* authority;
    const char* pattern;
    const char* control;
    const char* marker;
    const char* reason;
    std::string error;  // empty: valid
  };
  // Missing fields win over surplus ones: declared with an empty authority and a marker is told of
  // the authority. The hooks? case matches "hook" because the s is optional. In the a\s case the
  // message shows the match "a " with its trailing space, and the pattern with its backslash
  // doubled by quoted.
  const std::vector<Case> cases = {
      {"thread", "behavioral", "", "", "", "seen after", "", ""},
      {"x", "unprobeable", "", "", "", "", "why", ""},
      {"x", "declared", "{bin} --help", "--effort", "no effort here", "", "", ""},
      {"x", "Declared", "", "", "", "", "", "instrument \"x\": unknown kind \"Declared\""},
      {"thread", "declared", "", "p", "c", "", "", "instrument \"thread\": kind \"declared\" needs authority"},
      {"x", "declared", "{bin} --help", "p", "", "", "", "instrument \"x\": kind \"declared\" needs control"},
      {"x", "declared", "", "p", "c", "m", "", "instrument \"x\": kind \"declared\" needs authority"},
      {"x", "declared", "{bin} --help", "p", "c", "", "r", "instrument \"x\": kind \"declared\" must not carry reason"},
      {"x", "behavioral", "", "", "", "", "", "instrument \"x\": kind \"behavioral\" needs marker"},
      {"x", "behavioral", "", "", "", "m", "r", "instrument \"x\": kind \"behavioral\" must not carry reason"},
      {"x", "unprobeable", "", "", "", "m", "r", "instrument \"x\": kind \"unprobeable\" must not carry marker"},
      {"x", "declared", "{bin} --help", "(unclosed", "c", "", "", "instrument \"x\": invalid pattern: "},
      {"x", "declared", "{bin} --help", "hooks?", "no hook support in this build", "", "",
       "instrument \"x\": pattern \"hooks?\" matches its own control text \"hook\"; a reader that cannot "
       "reject its control cannot report absence. Write a pattern that discriminates, or declare the "
       "field unprobeable with the reason"},
      {"x", "declared", "{bin} --help", R"(a\s)", "a b", "", "",
       "instrument \"x\": pattern \"a\\\\s\" matches its own control text \"a \"; a reader that cannot "
       "reject its control cannot report absence. Write a pattern that discriminates, or declare the "
       "field unprobeable with the reason"},
      // A control text on which the search cannot finish within the match limit must
      // not count as "no match".
      {"x", "declared", "{bin} --help", "^(a+)+$", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!", "", "",
       "instrument \"x\": pattern \"^(a+)+$\" cannot be checked against its control text: "},
  };
  for (const auto& c : cases) {
    auto e = hc::validate_instrument(c.path, c.kind, c.authority, c.pattern, c.control, c.marker, c.reason);
    if (c.error.empty()) {
      EXPECT_FALSE(e) << *e;
    } else {
      ASSERT_TRUE(e) << c.error;
      // Some expected texts stop where the engine's message begins, so the result is cut to their
      // length before comparing.
      EXPECT_EQ(e->substr(0, c.error.size()), c.error);
    }
  }
}

TEST(ValidateInstrument, AuthorityIsTheProgramAndPlainWordsOnly) {
  // The message has single braces around bin; the doubled ones in the validator's format string
  // are fmt's escape for them.
  const std::string tail =
      " must be {bin} followed by plain words (letters, digits and - _ . , : = + / @ %); it is run as argv with no "
      "shell";
  // The entries break the argv rule through a character outside the allowed set, a first word
  // other than {bin}, an empty word from a doubled or trailing space, or a second {bin}, whose
  // braces are not plain characters.
  for (const char* bad :
       {"{bin} --help; rm -rf ~", "{bin} --help | grep x", "sh -c '{bin} --help'", "{bin} $(id)", "{bin}  --help",
        "{bin} --help ", "--help {bin}", "{bin} `id`", "{bin} --help > /tmp/x", "{bin} {bin}"}) {
    // Pattern x does not occur in control y and no surplus field is set, so only the authority can
    // be refused.
    auto e = hc::validate_instrument("p", "declared", bad, "x", "y", "", "");
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(*e, "instrument \"p\": authority " + hc::quoted(bad) + tail);
  }
  // A lone {bin} is enough, and = is among the allowed characters.
  for (const char* good : {"{bin} --help", "{bin}", "{bin} exec --help", "{bin} help models=all"})
    EXPECT_FALSE(hc::validate_instrument("p", "declared", good, "x", "y", "", "")) << good;
  EXPECT_EQ(hc::probe_authority_argv("{bin} --help", "/opt/bin/agy"), (Strings{"/opt/bin/agy", "--help"}));
}

TEST(BuiltinManifests, LookupIsExactAndCoversEveryContractHarness) {
  for (const auto& [name, row] : packaged().harness) {
    auto m = jiv::manifest::load_manifest(name);
    // validate_row refuses a harness without a manifest, so each contract row needs one. The
    // condition asks both that loading succeeded and that something was found.
    ASSERT_TRUE(m && *m) << name;
  }
  const auto loaded = jiv::manifest::load_manifest("claude");
  ASSERT_TRUE(loaded && *loaded);
  const auto& rules = (*loaded)->rules;
  // ASSERT, because front and back are undefined on an empty list. The count and the two ends pin
  // the size and order of this manifest, so adding a rule means changing this test.
  ASSERT_EQ(rules.size(), 7u);
  EXPECT_EQ(rules.front().id, "osc_title_working");
  EXPECT_EQ(rules.back().id, "osc_title_idle");
  EXPECT_EQ(rules.back().state, "idle");
  const auto zcode = jiv::manifest::load_manifest("zcode");
  ASSERT_TRUE(zcode && *zcode);
  // A manifest without rules differs from no manifest: the row gets past loading but cannot name
  // any rule, so its ready marker has to be unsupported.
  EXPECT_TRUE((*zcode)->rules.empty());
  // Lookup neither folds case nor trims: "Claude" and "claude " find nothing, and neither does an
  // empty name.
  for (const char* other : {"Claude", "github-copilot", "", "claude "}) {
    const auto none = jiv::manifest::load_manifest(other);
    // Finding nothing is a success holding an empty optional, not an error; bundled_manifest_rules
    // turns it into the refusal "no bundled manifest".
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value()) << other;
  }
}
