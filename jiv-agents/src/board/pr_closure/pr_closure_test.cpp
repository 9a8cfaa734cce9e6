/*
 * Pins down the closure and Retarget line rules and the JSON verbs through tables of input and
 * expected result. The line tests call the parsing functions directly. The verb tests go through a
 * helper that gives run_on string streams, so exit code, output and error text can be compared
 * without touching the process's own streams.
 */
#include "board/pr_closure/pr_closure.h"

#include <sstream>

#include <gtest/gtest.h>

namespace jiv::org_board::pr_closure {
namespace {

using V = std::vector<std::string>;

// Each row gives a whole body and the ids parse must return, so an expected empty list covers both
// a body without a closure line and one whose last closure line names nothing. The limits are met
// from both sides: abcdefgh-1234 has the longest prefix, eight letters, while abcdefghi-1234 has
// nine and is refused; ab-123 is one digit short of four and ab-123456789 one past eight.
TEST(PrClosure, TheLastWholeClosureLineNamesTheNodes) {
  struct Case {
    const char* body;
    V ids;
  } cases[] = {
      {"Fixes: ab-12345678", {"ab-12345678"}},
      {"fixes ab-1234, ab-abcdef01 ab-1234", {"ab-1234", "ab-abcdef01"}},
      {"BACKLOG-CLOSURE: ab-00000001", {"ab-00000001"}},
      {"Backlog-Closure:ab-00000001,ab-00000002\r", {"ab-00000001", "ab-00000002"}},
      // The last closure line wins; one with a stray token is no closure line.
      {"Fixes: ab-00000001\nbody\nFixes: ab-00000002", {"ab-00000002"}},
      {"Fixes: ab-00000001\nFixes: ab-00000002 #12", {"ab-00000001"}},
      // Prefix without a dash, and the widest prefix.
      {"Fixes: x1234", {"x1234"}},
      {"Fixes: abcdefgh-1234", {"abcdefgh-1234"}},
      {"Fixes: abcdefghi-1234", {}},
      {"Fixes: ab-123", {}},
      {"Fixes: AB-12345678", {}},
      {"Fixes: ab-123456789", {}},
      {"Fixes:", {}},
      // A later closure line naming nothing still replaces the earlier one.
      {"Fixes ab12-c3d4\nFixes:", {}},
      {"Fixes ab12-c3d4, ab12-c3d4 ef5678\nfixes: zz", {"ab12-c3d4", "ef5678"}},
      {"Fixes ab12-c3d4\r\nFixes #123", {"ab12-c3d4"}},
      {"BACKLOG-CLOSURE: ab12-c3d4", {"ab12-c3d4"}},
      {"Fixes\tab12-c3d4", {"ab12-c3d4"}},
      {"Fixes-ab12-c3d4", {}},
      {" Fixes ab12-c3d4", {}},
      // A carriage return before a line feed is no part of the line.
      {"Fixes: ab12-c3d4\r\nbody", {"ab12-c3d4"}},
      {"Fixesab-12345678", {}},
      {"  Fixes: ab-12345678", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.body), c.ids) << c.body;
}

// An empty result and no result mean different things to parse, so the tables keep them apart:
// Rest("") is a closure line with nothing after its word, while nullopt is no closure line.
// Likewise " , " gives an empty token list, and one stray word refuses the whole rest.
TEST(PrClosure, LineRestAndTokens) {
  using Rest = std::optional<std::string_view>;
  const std::pair<const char*, Rest> rests[] = {
      {"Fixes", Rest("")},
      {"FIXES: nd-12cd", Rest(" nd-12cd")},
      {"fixes nd-12cd", Rest(" nd-12cd")},
      {"Backlog-Closure:nd-12cd", Rest("nd-12cd")},
      {"Fixed nd-12cd", std::nullopt},
      {"fixesnd-12cd", std::nullopt},
      {" Fixes nd-12cd", std::nullopt},
  };
  for (const auto& [line, want] : rests) EXPECT_EQ(closure_line_rest(line), want) << line;

  using Ids = std::optional<std::vector<std::string>>;
  const std::pair<const char*, Ids> tokens[] = {
      {" nd-12cd, ab12cd34 nd-12cd,,", Ids({"nd-12cd", "ab12cd34"})},
      {"", Ids(std::vector<std::string>{})},
      {" , ", Ids(std::vector<std::string>{})},
      {"nd-12cd and", std::nullopt},
      {"ND-12CD", std::nullopt},
  };
  for (const auto& [rest, want] : tokens) EXPECT_EQ(parse_line_tokens(rest), want) << rest;
}

TEST(PrClosure, RetargetLinesAndTheNodeMovedAwayFrom) {
  // Both lines are valid and differ in target and approval, so the result shows that the later one
  // replaces the earlier one whole.
  EXPECT_EQ(retarget("Retarget: ab12-c3d4 ef56-7890 msg-a1b2c3\nretarget ab12-c3d4 ef56-7891 d-0123abcd"),
            (Retarget{"ab12-c3d4", "ef56-7891", "d-0123abcd"}));
  // Each of these is ignored, so the earlier valid line stands or there is none.
  for (const char* ignored : {"Retarget: ab12-c3d4 ab12-c3d4 msg-a1b2c3", "Retarget: ab12-c3d4 ef56-7890 d-0123abc",
                              "Retarget: ab12-c3d4 ef56-7890 msg-a1b2c3 extra", "Retarget: ab12-c3d4 ef56-7890 msg-a1b2",
                              "Retargeting ab12-c3d4 ef56-7890 msg-a1b2c3", " Retarget ab12-c3d4 ef56-7890 msg-a1b2c3",
                              "Retarget: AB12-c3d4 ef56-7890 msg-a1b2c3"}) {
    EXPECT_EQ(retarget(ignored), std::nullopt) << ignored;
    // Putting a valid line first shows that the ignored one does not clear it, which checking the
    // ignored line alone could not tell.
    const std::string after = std::string("Retarget ab12-c3d4 ef56-7890 d-0123abcd\n") + ignored;
    EXPECT_EQ(retarget(after), (Retarget{"ab12-c3d4", "ef56-7890", "d-0123abcd"})) << ignored;
  }

  const char* moved = "Retarget: ab12-c3d4 ef56-7890 msg-a1b2c3\n";
  const std::pair<std::string, V> from[] = {
      {std::string(moved) + "Fixes ef56-7890", {"ab12-c3d4"}},
      // The closure names both, or not the new node: no hand-over.
      {std::string(moved) + "Fixes ef56-7890 ab12-c3d4", {}},
      {std::string(moved) + "Fixes ab12-c3d4", {}},
      {std::string(moved), {}},
      {"Fixes ef56-7890", {}},
  };
  for (const auto& [body, want] : from) EXPECT_EQ(retargeted_from(body), want) << body;
}

struct Ran {
  int code;
  std::string out;
  std::string err;
};

// An absent `input` stands for a failed read of standard input. The streams are new on each call,
// so nothing carries over between rows.
Ran ran(std::vector<std::string> args, std::optional<std::string> input) {
  std::ostringstream out, err;
  const int code = run_on(args, input, out, err);
  return {code, out.str(), err.str()};
}

// Payloads of the wrong shape still expect code 0 and the empty answer: an array as payload, a
// number as body, a plain string as ids. Comparing the whole text also fixes the member order and
// the lack of spaces.
TEST(PrClosureVerbs, ParseAndRenderAnswerOneCompactLine) {
  const struct {
    const char* verb;
    const char* input;
    const char* out;
  } cases[] = {
      {"pr-closure-parse", R"({"body":"Fixes ab12-c3d4, ef5678"})", R"({"ids":["ab12-c3d4","ef5678"],"retargeted_from":[]})"},
      {"pr-closure-parse", R"({"body":"Retarget ab12-c3d4 ef56-7890 d-0123abcd\nFixes ef56-7890"})",
       R"({"ids":["ef56-7890"],"retargeted_from":["ab12-c3d4"]})"},
      {"pr-closure-parse", "[]", R"({"ids":[],"retargeted_from":[]})"},
      {"pr-closure-parse", R"({"body":7})", R"({"ids":[],"retargeted_from":[]})"},
      {"pr-closure-render", R"({"ids":["ab12-c3d4","ab12-c3d4","a b",3,"ef5678"]})", R"({"line":"Fixes ab12-c3d4 ef5678"})"},
      {"pr-closure-render", R"({"ids":[]})", R"({"line":""})"},
      {"pr-closure-render", R"({"ids":"ab12-c3d4"})", R"({"line":""})"},
  };
  for (const auto& c : cases) {
    const auto r = ran({c.verb}, c.input);
    EXPECT_EQ(r.code, 0) << c.input;
    EXPECT_EQ(r.out, std::string(c.out) + "\n") << c.input;
    EXPECT_EQ(r.err, "") << c.input;
  }
}

TEST(PrClosureVerbs, InputIsReadAndParsedBeforeTheVerbWord) {
  const std::string usage =
      "usage: jiv-agents pr-closure-parse   (JSON {body} in; {ids, retargeted_from} out)\n"
      "       jiv-agents pr-closure-render  (JSON {ids} in; {line} out)\n";
  // An empty `err` is a marker, not an expectation: it sends the row to the looser checks below,
  // which do not compare the parser's wording in full. The "frob" rows show the order of checks:
  // "{" gives the payload error, "{}" the usage text.
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string err;
  } cases[] = {
      {{"pr-closure-parse"}, std::nullopt, "pr-closure: cannot read stdin\n"},
      {{"pr-closure-parse"}, std::string("{\"body\":\"\xff\"}"), "pr-closure: cannot read stdin\n"},
      {{"frob"}, std::string("{"), ""},
      {{"frob"}, std::string("{}"), usage},
      {{}, std::string("{}"), usage},
  };
  for (const auto& c : cases) {
    const auto r = ran(c.args, c.input);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    if (c.err.empty()) {
      // The bad payload wins over the unknown word, with the parser's place.
      EXPECT_TRUE(r.err.starts_with("pr-closure: bad payload: ")) << r.err;
      EXPECT_NE(r.err.find("line 1"), std::string::npos) << r.err;
      EXPECT_TRUE(r.err.ends_with("\n"));
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

}  // namespace
}  // namespace jiv::org_board::pr_closure
