// The manifest reader: every refusal with its exact text, the accepted edge
// values, and the rule order.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "harness/manifest/manifest.h"

namespace {

using jiv::manifest::Manifest;
using jiv::manifest::ManifestError;

// One rule "a" with the given extra lines; the gate and region are valid unless
// the lines replace them (a later TOML key of the same name is a TOML error, so
// callers that change them pass `base` themselves).
std::string rule(const std::string& body) { return "[[rule]]\n" + body; }
const std::string kBase = "id = 'a'\nstate = 'blocked'\npriority = 1\nregion = 'bottom_non_empty_lines(3)'\n";
const std::string kGate = "gate = { contains = 'x' }\n";

std::string nested_nots(int n) {
  std::string g = "{ contains = 'x' }";
  for (int i = 0; i < n; ++i) g = "{ not = " + g + " }";
  return "gate = " + g + "\n";
}

TEST(ManifestParse, RefusalsCarryTheirExactText) {
  const std::string field = "missing or wrong-typed field ";
  struct Case {
    std::string name, doc, want;
  };
  const std::vector<Case> cases = {
      {"top-level rules", "rules = 1\n", "rule <root>: " + field + "'unknown key 'rules''"},
      {"unknown key reported before a bad version", "min_engine_version = -1\nzzz = 1\n",
       "rule <root>: " + field + "'unknown key 'zzz''"},
      {"negative version", "min_engine_version = -1\n",
       "rule <root>: " + field + "'min_engine_version (must be a non-negative integer)'"},
      {"float version", "min_engine_version = 1.5\n",
       "rule <root>: " + field + "'min_engine_version (must be a non-negative integer)'"},
      {"version past u32", "min_engine_version = 4294967296\n",
       "rule <root>: " + field + "'min_engine_version (must be a non-negative integer)'"},
      {"rule as one table", "[rule]\nid = 'a'\n", "rule <root>: " + field + "'rule (must be an array of tables)'"},
      {"no id", rule("state = 'idle'\n"), "rule <unnamed>: " + field + "'id'"},
      {"blank id", rule("id = '   '\n"), "rule <unnamed>: " + field + "'id (must be non-empty)'"},
      {"no state", rule("id = 'a'\n"), "rule a: " + field + "'state'"},
      {"priority past i32", rule("id = 'a'\nstate = 's'\npriority = 2147483648\n"),
       "rule a: " + field + "'priority (out of i32 range)'"},
      {"float priority", rule("id = 'a'\nstate = 's'\npriority = 1.0\n"), "rule a: " + field + "'priority'"},
      {"no region", rule("id = 'a'\nstate = 's'\npriority = 1\n"), "rule a: " + field + "'region'"},
      {"region arg zero", rule("id = 'a'\nstate = 's'\npriority = 1\nregion = 'bottom_non_empty_lines(0)'\n"),
       "rule a: " + field + "'region (bottom_non_empty_lines arg must be > 0)'"},
      {"region arg negative", rule("id = 'a'\nstate = 's'\npriority = 1\nregion = 'bottom_non_empty_lines(-1)'\n"),
       "rule a: " + field + "'region (bottom_non_empty_lines arg)'"},
      {"region arg lone sign", rule("id = 'a'\nstate = 's'\npriority = 1\nregion = 'bottom_non_empty_lines(+)'\n"),
       "rule a: " + field + "'region (bottom_non_empty_lines arg)'"},
      {"region arg past u64",
       rule("id = 'a'\nstate = 's'\npriority = 1\nregion = 'bottom_non_empty_lines(18446744073709551616)'\n"),
       "rule a: " + field + "'region (bottom_non_empty_lines arg)'"},
      {"region unclosed", rule("id = 'a'\nstate = 's'\npriority = 1\nregion = 'bottom_non_empty_lines(3'\n"),
       "rule a: unknown region selector 'bottom_non_empty_lines(3'"},
      {"region capitalised", rule("id = 'a'\nstate = 's'\npriority = 1\nregion = 'Whole_recent'\n"),
       "rule a: unknown region selector 'Whole_recent'"},
      {"skip not bool", rule(kBase + "skip_state_update = 1\n" + kGate),
       "rule a: " + field + "'skip_state_update (must be a boolean)'"},
      {"no gate", rule(kBase), "rule a: " + field + "'gate'"},
      {"empty gate", rule(kBase + "gate = {}\n"),
       "rule a: gate table must have exactly one of contains/regex/line_regex/all/any/not"},
      {"two gate keys", rule(kBase + "gate = { contains = 'x', regex = 'y' }\n"),
       "rule a: gate table must have exactly one of contains/regex/line_regex/all/any/not"},
      {"empty any", rule(kBase + "gate = { any = [] }\n"),
       "rule a: gate table must have exactly one of contains/regex/line_regex/all/any/not"},
      {"unknown gate key", rule(kBase + "gate = { matches = 'x' }\n"),
       "rule a: gate table must have exactly one of contains/regex/line_regex/all/any/not"},
      {"gate not a table", rule(kBase + "gate = 'x'\n"),
       "rule a: gate table must have exactly one of contains/regex/line_regex/all/any/not"},
      {"empty contains", rule(kBase + "gate = { contains = '' }\n"),
       "rule a: " + field + "'gate.contains (must be non-empty)'"},
      {"contains not a string", rule(kBase + "gate = { line_regex = 1 }\n"), "rule a: " + field + "'gate.line_regex'"},
      {"all as a string", rule(kBase + "gate = { all = 'x' }\n"), "rule a: " + field + "'gate.all'"},
      {"bad child of any", rule(kBase + "gate = { any = [{ contains = 'x' }, { regex = '' }] }\n"),
       "rule a: " + field + "'gate.regex (must be non-empty)'"},
      {"seventeen nots", rule(kBase + nested_nots(17)), "rule a: gate nested deeper than 16"},
      {"context gate alone", rule(kBase + kGate + "context_gate = { contains = 'y' }\n"),
       "rule a: " + field + "'context_region and context_gate (must be provided together)'"},
      {"context region not a string", rule(kBase + kGate + "context_region = 3\ncontext_gate = { contains = 'y' }\n"),
       "rule a: " + field + "'context_region'"},
      {"answer on a working rule",
       rule("id = 'a'\nstate = 'working'\npriority = 1\nregion = 'bottom_non_empty_lines(3)'\n" + kGate +
            "answer = { option = '(?P<idx>.)(?P<label>.)', send = 'digit' }\n"),
       "rule a: " + field + "'answer (only allowed on a state = \"blocked\" rule)'"},
      {"answer on the whole screen",
       rule("id = 'a'\nstate = 'blocked'\npriority = 1\nregion = 'whole_recent'\n" + kGate +
            "answer = { option = '(?P<idx>.)(?P<label>.)', send = 'digit' }\n"),
       "rule a: " + field + "'answer (region must be bottom_non_empty_lines(N))'"},
      {"answer not a table", rule(kBase + kGate + "answer = 'x'\n"), "rule a: " + field + "'answer (must be a table)'"},
      {"answer stray key", rule(kBase + kGate + "answer = { option = 'x', send = 'digit', zz = 1 }\n"),
       "rule a: " + field + "'answer unknown key 'zz''"},
      {"answer without option", rule(kBase + kGate + "answer = { send = 'digit' }\n"),
       "rule a: " + field + "'answer.option'"},
      {"option without groups", rule(kBase + kGate + "answer = { option = '[0-9]', send = 'digit' }\n"),
       "rule a: " + field + "'answer.option (missing named capture 'idx')'"},
      {"option without label", rule(kBase + kGate + "answer = { option = '(?P<idx>[0-9])', send = 'digit' }\n"),
       "rule a: " + field + "'answer.option (missing named capture 'label')'"},
      {"other send", rule(kBase + kGate + "answer = { option = '(?P<idx>.)(?P<label>.)', send = 'enter' }\n"),
       "rule a: " + field + "'answer.send (must be \"digit\" or \"digit_enter\")'"},
      {"bad gate before stray key", rule(kBase + "zz = 1\ngate = { contains = '' }\n"),
       "rule a: " + field + "'gate.contains (must be non-empty)'"},
      {"first stray key in byte order", rule(kBase + kGate + "zz = 1\nZa = 2\nm = 3\n"),
       "rule a: " + field + "'unknown key 'Za''"},
      {"second rule's error", rule(kBase + kGate) + rule("id = 'b'\n"), "rule b: " + field + "'state'"},
  };
  for (const auto& c : cases) {
    auto r = Manifest::parse(c.doc);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(ManifestParse, BadPatternsAndBadTomlNameTheirKind) {
  auto bad = Manifest::parse(rule(kBase + "gate = { regex = 'a(' }\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ManifestError::Kind::BadRegex);
  EXPECT_TRUE(bad.error().message().starts_with("rule a: bad regex 'a(': ")) << bad.error().message();
  EXPECT_GT(bad.error().message().size(), std::string("rule a: bad regex 'a(': ").size());

  auto toml = Manifest::parse("[[rule]\n");
  ASSERT_FALSE(toml);
  EXPECT_EQ(toml.error().kind, ManifestError::Kind::InvalidToml);
  EXPECT_TRUE(toml.error().message().starts_with("manifest is not valid TOML: ")) << toml.error().message();
}

TEST(ManifestParse, EdgeValuesThatAreAccepted) {
  ASSERT_OK_AND_ASSIGN(auto empty, Manifest::parse("# nothing here\n\n# at all\n"));
  EXPECT_TRUE(empty.rules.empty());
  EXPECT_EQ(empty.min_engine_version, 0u);

  ASSERT_OK_AND_ASSIGN(auto top, Manifest::parse("min_engine_version = 4294967295\n"));
  EXPECT_EQ(top.min_engine_version, 4294967295u);

  ASSERT_OK_AND_ASSIGN(
      auto m, Manifest::parse(rule("id = ' spaced '\nstate = ''\npriority = -2147483648\n"
                                   "region = 'bottom_non_empty_lines( +7 )'\n" +
                                   nested_nots(16))));
  ASSERT_EQ(m.rules.size(), 1u);
  EXPECT_EQ(m.rules[0].id, " spaced ");
  EXPECT_EQ(m.rules[0].state, "");
  EXPECT_EQ(m.rules[0].priority, -2147483647 - 1);
  EXPECT_EQ(m.rules[0].region.lines, 7u);
  EXPECT_FALSE(m.rules[0].skip_state_update);
  EXPECT_FALSE(m.rules[0].answer);
}

TEST(ManifestParse, RulesAreOrderedByPriorityWithTiesInDocumentOrder) {
  auto r = [](const char* id, int p) {
    return rule(std::string("id = '") + id + "'\nstate = 'idle'\npriority = " + std::to_string(p) +
                "\nregion = 'whole_recent'\n" + kGate);
  };
  for (const auto& [doc, want] : std::vector<std::pair<std::string, std::string>>{
           {r("a", 10) + r("b", 30) + r("c", 10), "bac"},
           {r("a", -1) + r("b", 0) + r("c", -1) + r("d", 5) + r("e", 0), "dbeac"},
       }) {
    ASSERT_OK_AND_ASSIGN(auto m, Manifest::parse(doc));
    std::string order;
    for (const auto& rl : m.rules) order += rl.id;
    EXPECT_EQ(order, want);
  }
  // Longer lists keep the same stable order.
  std::string doc;
  std::string want_hi, want_lo;
  for (int i = 0; i < 30; ++i) {
    const std::string id = "r" + std::to_string(i);
    doc += r(id.c_str(), i % 2 ? 5 : 1);
    (i % 2 ? want_hi : want_lo) += id + ",";
  }
  ASSERT_OK_AND_ASSIGN(auto m, Manifest::parse(doc));
  std::string order;
  for (const auto& rl : m.rules) order += rl.id + ",";
  EXPECT_EQ(order, want_hi + want_lo);
}

}  // namespace
