/*
 * Tests the redaction functions on parsed JSON, without a database. Most of it is one table of
 * before and after texts run through sanitize; the rest covers name normalisation, the two name
 * lists, and mask and sanitize_attribute called directly. Results are compared as compact text, so
 * member order counts as well as content.
 */
#include <gtest/gtest.h>

#include "telemetry/otel_ingest/ingest.h"

namespace jiv::otel_ingest {
namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON.
Json J(std::string_view text) { return *json_text::parse(text); }

// Different spellings of a name must meet in one key, so that user_prompt, userPrompt and
// USER.PROMPT all hit the same list entry. Bytes outside ASCII are dropped, not folded to a base
// letter.
TEST(OtelRedaction, ContentKeyKeepsLowerCasedLettersAndDigits) {
  // The literal with \xa9 is split before the 9 because a hex escape takes every hex digit that
  // follows it, and would swallow the 9.
  struct Case {
    std::string_view name, key;
  } cases[] = {{"user_prompt", "userprompt"}, {"userPrompt", "userprompt"}, {"USER.PROMPT", "userprompt"},
               {"stack-trace", "stacktrace"}, {"a b\xc3\xa9" "9", "ab9"},    {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(content_key(c.name), c.key) << c.name;
}

TEST(OtelRedaction, NameListsAreTheStoredOnes) {
  // The sizes are pinned so that adding or dropping a name is a deliberate change made here too.
  EXPECT_EQ(kRedactedNames.size(), 28u);
  EXPECT_EQ(kToolParameterKeep.size(), 7u);
  // Normalising an entry must give the entry itself. One with an underscore or a capital could
  // never equal a normalised attribute name, and its values would go unmasked without any other
  // sign.
  for (auto name : kRedactedNames) EXPECT_EQ(content_key(name), name) << "not normalised: " << name;
}

// Each case: an attribute value (or a resource) before and after sanitize.
TEST(OtelRedaction, SanitizeTable) {
  // The cases cover both shapes a name can take, a "key" beside a "value" and a plain object
  // member, and both shapes of a value, wrapped in stringValue or bare. The tool_parameters cases
  // show the two outcomes: a JSON object is filtered member by member, while other text is masked
  // whole.
  struct Case {
    const char* what;
    std::string_view before, after;
  } cases[] = {
      {"string value of a prompt keeps its wrapper", R"([{"key":"prompt","value":{"stringValue":"fix the tests"}}])",
       R"([{"key":"prompt","value":{"stringValue":"<REDACTED>"}}])"},
      {"names normalised before the lookup",
       R"([{"key":"user_prompt","value":{"stringValue":"a"}},{"key":"Bash_Command","value":{"stringValue":"rm"}},{"key":"stack-trace","value":{"stringValue":"at x"}}])",
       R"([{"key":"user_prompt","value":{"stringValue":"<REDACTED>"}},{"key":"Bash_Command","value":{"stringValue":"<REDACTED>"}},{"key":"stack-trace","value":{"stringValue":"<REDACTED>"}}])"},
      {"identifiers, models and costs stay",
       R"([{"key":"tool_name","value":{"stringValue":"Bash"}},{"key":"model","value":{"stringValue":"m"}},{"key":"session.id","value":{"stringValue":"s"}},{"key":"cost_usd","value":{"doubleValue":0.5}}])",
       R"([{"key":"tool_name","value":{"stringValue":"Bash"}},{"key":"model","value":{"stringValue":"m"}},{"key":"session.id","value":{"stringValue":"s"}},{"key":"cost_usd","value":{"doubleValue":0.5}}])"},
      {"a masked intValue becomes the bare marker", R"([{"key":"error","value":{"intValue":"3"}}])",
       R"([{"key":"error","value":"<REDACTED>"}])"},
      {"a stringValue of another type still keeps the wrapper alone",
       R"([{"key":"body","value":{"stringValue":7,"other":1}}])", R"([{"key":"body","value":{"stringValue":"<REDACTED>"}}])"},
      {"tool parameters keep only allowed members, in order",
       R"([{"key":"tool_parameters","value":{"stringValue":"{\"command\":\"ls -la\",\"timeout\":30, \"git_branch\":\"main\"}"}}])",
       R"([{"key":"tool_parameters","value":{"stringValue":"{\"command\":\"<REDACTED>\",\"timeout\":30,\"git_branch\":\"main\"}"}}])"},
      {"tool parameters that are not JSON are masked whole",
       R"([{"key":"tool_parameters","value":{"stringValue":"not json"}}])",
       R"([{"key":"tool_parameters","value":{"stringValue":"<REDACTED>"}}])"},
      {"tool parameters holding an array are masked whole",
       R"([{"key":"tool_parameters","value":{"stringValue":"[1,2]"}}])",
       R"([{"key":"tool_parameters","value":{"stringValue":"<REDACTED>"}}])"},
      {"a bare string of tool parameters that is not JSON", R"({"tool_parameters":"nope"})",
       R"({"tool_parameters":"<REDACTED>"})"},
      {"a bare string of tool parameters stays bare", R"({"tool_parameters":"{\"timeout\":5,\"file\":\"/x\"}"})",
       R"({"tool_parameters":"{\"timeout\":5,\"file\":\"<REDACTED>\"}"})"},
      {"toolParameters takes no member rule",
       R"([{"key":"toolParameters","value":{"stringValue":"{\"timeout\":30}"}}])",
       R"([{"key":"toolParameters","value":{"stringValue":"<REDACTED>"}}])"},
      {"an allowed member holding an object is walked",
       R"([{"key":"tool_parameters","value":{"stringValue":"{\"subagent_type\":{\"message\":\"hi\",\"kind\":\"x\"}}"}}])",
       R"([{"key":"tool_parameters","value":{"stringValue":"{\"subagent_type\":{\"message\":\"<REDACTED>\",\"kind\":\"x\"}}"}}])"},
      {"a resource's attribute list is judged by key",
       R"({"attributes":[{"key":"process.command_line","value":{"stringValue":"claude -p x"}},{"key":"host.name","value":{"stringValue":"h"}}],"droppedAttributesCount":0})",
       R"({"attributes":[{"key":"process.command_line","value":{"stringValue":"<REDACTED>"}},{"key":"host.name","value":{"stringValue":"h"}}],"droppedAttributesCount":0})"},
      {"a resource's process command args are masked",
       R"({"attributes":[{"key":"process.command_args","value":{"arrayValue":{"values":[{"stringValue":"x"}]}}}]})",
       R"({"attributes":[{"key":"process.command_args","value":"<REDACTED>"}]})"},
      {"a key without a value leaves the object alone", R"([{"key":"prompt","message":"kept"}])",
       R"([{"key":"prompt","message":"kept"}])"},
      {"a key that is not a string is walked member by member", R"([{"key":1,"message":"gone","n":2}])",
       R"([{"key":1,"message":"<REDACTED>","n":2}])"},
      {"nested key-value lists are reached",
       R"([{"key":"outer","value":{"kvlistValue":{"values":[{"key":"content","value":{"stringValue":"x"}},{"key":"id","value":{"stringValue":"y"}}]}}}])",
       R"([{"key":"outer","value":{"kvlistValue":{"values":[{"key":"content","value":{"stringValue":"<REDACTED>"}},{"key":"id","value":{"stringValue":"y"}}]}}}])"},
      {"scalars are left as they are", R"([1,"prompt",null,true])", R"([1,"prompt",null,true])"},
  };
  for (const auto& c : cases) {
    Json v = J(c.before);
    sanitize(v);
    // Both sides pass through compact, so spacing in the table's outer JSON does not matter. Text
    // inside a string is compared as it is, though: the space after "timeout":30, in the
    // tool_parameters case has to vanish because the function rewrites that inner text.
    EXPECT_EQ(compact(v), compact(J(c.after))) << c.what;
    // Starts from a fresh copy of the input, so this checks that equal inputs give equal output,
    // not that a second pass leaves the result unchanged. Stable output matters because an event's
    // dedupe key is a digest over the redacted text.
    Json again = J(c.before);
    sanitize(again);
    EXPECT_EQ(compact(again), compact(v)) << "not deterministic: " << c.what;
  }
}

// Calls the two functions without a surrounding list, to show what each does to a lone value. A
// number has no wrapper to keep and becomes the bare marker.
TEST(OtelRedaction, MaskAndSanitizeAttributeOnSingleValues) {
  Json n = 5;
  mask(n);
  EXPECT_EQ(compact(n), R"("<REDACTED>")");
  Json kept = J(R"({"stringValue":"x","extra":1})");
  // "cost" is not a listed name, so the value is only walked, and neither stringValue nor extra is
  // a listed name either. Nothing changes, which the next step relies on as it reuses the same
  // value.
  sanitize_attribute("cost", kept);
  EXPECT_EQ(compact(kept), R"({"stringValue":"x","extra":1})");
  // "Full-Command" normalises to "fullcommand", which is listed. The value is now masked, and the
  // extra member disappears with the rebuilt wrapper.
  sanitize_attribute("Full-Command", kept);
  EXPECT_EQ(compact(kept), R"({"stringValue":"<REDACTED>"})");
}

}  // namespace
}  // namespace jiv::otel_ingest
