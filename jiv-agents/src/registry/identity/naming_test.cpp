/*
 * Checks the naming operations from the YAML table up to the command-line verbs. The reader cases
 * feed edited copies of one small sample document to `read_raw_codes`, while the remaining tests
 * work on the codes embedded in the program, which `codes()` shares across the process, so a test
 * that alters them takes a copy first. Names are then built, cut and read back through the library
 * calls, and the verbs run in-process over string streams so that status, output and error text
 * can be compared exactly. Many expectations quote whole messages and table sizes, so rewording a
 * refusal or adding a code means changing them here too.
 */
#include "registry/identity/naming.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

namespace jiv::naming {
namespace {

// The reader cases edit this text by exact substring, so its spacing, line ends and field order
// matter to them. It holds the five tables the reader fills, each as small as possible, so that
// taking one out leaves a single reason to fail.
const std::string kSample = R"(schema_version: 1
sources: [ab, ac]
verbs: [t, r]
word_codes: {target: t}
model_codes: {opus: opus}
provenance:
  - { site: "one", source: ab, verb: t }
)";

// Edits a copy, first occurrence only. A pattern that is not found fails the test, since otherwise
// the case would quietly run on the unedited sample. The check is EXPECT because gtest's ASSERT
// macros need a function returning void, and so the `if` must keep `npos` away from
// `text.replace`, which would throw.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(NamingCodes, ShippedDocumentDecodes) {
  const Codes& c = codes();
  EXPECT_EQ(c.sources.size(), 16u);
  EXPECT_EQ(c.verbs.size(), 5u);
  EXPECT_EQ(c.word_codes.size(), 7u);
  EXPECT_EQ(c.model_codes.size(), 8u);
  // Must stop the test on a mismatch, because index 16 is read below.
  ASSERT_EQ(c.provenance.size(), 17u);
  EXPECT_EQ(c.provenance[0], (ProvenanceRow{"dispatch_lanes (parallel fill)", "ab", "resolved"}));
  EXPECT_EQ(c.provenance[1], (ProvenanceRow{"epic converge (mission drain)", "ab", "resolved"}));
  EXPECT_EQ(c.provenance[16], (ProvenanceRow{"backlog join", "jn", "t"}));
  // Order can be checked only on `document`, as `c.sources` is a sorted set.
  EXPECT_EQ(c.document.sources.front(), "ab");
  EXPECT_EQ(c.document.sources.back(), "jn");
  EXPECT_EQ(c.word_codes.at("builtin"), "t");
  // Rows 0 and 1 carry "resolved", which is not one of the five verb codes, so an empty audit also
  // shows that this word is accepted as a row's verb.
  EXPECT_TRUE(audit_provenance(c).empty());
}

TEST(NamingCodes, ReaderRules) {
  ASSERT_TRUE(read_raw_codes(kSample));
  ASSERT_TRUE(read_raw_codes(replace(kSample, "schema_version: 1\n", ""))) << "schema_version is not read";
  // Unknown keys are skipped whatever the shape of their value, while a repeated known key is
  // refused.
  ASSERT_TRUE(read_raw_codes(kSample + "extra_key: [whatever, {x: 1}]\n"));
  auto dup = read_raw_codes(kSample + "verbs: [x]\n");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("duplicate field `verbs`"), std::string::npos) << dup.error().message();
  auto missing = read_raw_codes(replace(kSample, "model_codes: {opus: opus}\n", ""));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `model_codes`");
  // Two required fields are gone here, `sources` by removal and `provenance` by renaming, and the
  // error names just the first of them.
  auto both = read_raw_codes(replace(replace(kSample, "sources: [ab, ac]\n", ""), "provenance:", "other:"));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "missing field `sources`");
  // The same rule holds inside a provenance row. Here the message is searched, not compared whole,
  // so it may carry other text around the phrase.
  auto row_missing = read_raw_codes(replace(kSample, "source: ab, ", ""));
  ASSERT_FALSE(row_missing);
  EXPECT_NE(row_missing.error().message().find("missing field `source`"), std::string::npos);
  // These three fail for different reasons: a map where a list is expected, a YAML syntax error,
  // and a top level that is not a map.
  EXPECT_FALSE(read_raw_codes(replace(kSample, "verbs: [t, r]", "verbs: {t: r}")));
  EXPECT_FALSE(read_raw_codes("sources: [unclosed\n"));
  EXPECT_FALSE(read_raw_codes("- a list\n"));
}

TEST(NamingCodes, ProvenanceAudit) {
  // A copy, so the edits below do not reach the shared codes.
  Codes c = codes();
  EXPECT_TRUE(audit_provenance(c).empty());
  // "ac" is itself a known source, so the audit reports the broken rule for this row and no
  // unknown code.
  c.provenance[1].source = "ac";
  EXPECT_EQ(audit_provenance(c), (std::vector<std::string>{"both active-backlog rows must carry ab"}));
  c = codes();
  // Copying row 0 and spoiling its codes sets off four problems at once, which fixes their order:
  // count, duplicate site, source, verb. The quote and the newline come back escaped, so a problem
  // stays on one line.
  c.provenance.push_back(c.provenance[0]);
  c.provenance.back().verb = "zz\n";
  c.provenance.back().source = "q\"";
  EXPECT_EQ(audit_provenance(c), (std::vector<std::string>{
                                     "expected 17 coded paths, found 18",
                                     "duplicate site labels in the inventory",
                                     "dispatch_lanes (parallel fill): unknown source \"q\\\"\"",
                                     "dispatch_lanes (parallel fill): unknown verb \"zz\\n\"",
                                 }));
  std::ostringstream out, err;
  // With problems present the status is 1, the rows still go to `out`, the problems go to `err`,
  // and the closing summary line is left out.
  EXPECT_EQ(name_codes(c, true, out, err), 1);
  EXPECT_NE(out.str().find("backlog join\tjn\tt\n"), std::string::npos) << "rows are listed before the problems";
  EXPECT_EQ(out.str().find("dispatch provenance"), std::string::npos);
  EXPECT_EQ(err.str().rfind("error: expected 17 coded paths, found 18\n", 0), 0u);
}

TEST(Naming, Slugs) {
  EXPECT_EQ(slug_component("__Hello__World__", 30), "hello-world");
  // Each run of characters outside a-z and 0-9 becomes one separator, and leading ones vanish: the
  // "Ü" is dropped and the "ï" splits "n" from "code".
  EXPECT_EQ(slug_component("Ünïcode test", 30), "n-code-test");
  EXPECT_EQ(slug_component(std::nullopt, 30), "");
  EXPECT_EQ(slug_component("Some_Mixed_CASE", 30), "some-mixed-case");
  EXPECT_EQ(slug_component("abc def", 0), "");
  // Five characters give "abcd-", and the hyphen left at the end is trimmed.
  EXPECT_EQ(slug_component("abcd-efgh", 5), "abcd");
  // The full slug is "fix-the-login-flow". Its first 12 characters, "fix-the-logi", end inside a
  // word, so the cut goes back to the last hyphen. With no hyphen to go back to, as in the next
  // case, the cut is made at the limit.
  EXPECT_EQ(cut_slug("Fix the login flow!", 12), "fix-the");
  EXPECT_EQ(cut_slug("abcdefghijklmnop", 12), "abcdefghijkl");
  // The first 7 characters, "abc-def", already end on a whole word, yet the cut still goes back to
  // the last hyphen and drops "def".
  EXPECT_EQ(cut_slug("abc-def-ghi", 7), "abc");
  EXPECT_EQ(cut_slug("short", 12), "short");
}

TEST(Naming, ModelTags) {
  EXPECT_EQ(model_code_for("Claude-Sonnet-4.5"), "sonnet");
  // With no known model word in the text, the tag is its letters and digits cut to 8:
  // "gpt51codexmax" gives "gpt51cod". When nothing is left, as for "---", the tag is "m", whereas
  // a blank model gives no tag.
  EXPECT_EQ(model_code_for("gpt-5.1-codex-max"), "gpt51cod");
  EXPECT_EQ(model_code_for("---"), "m");
  EXPECT_EQ(model_code_for("   "), std::nullopt);
  EXPECT_EQ(model_code_for(std::nullopt), std::nullopt);
  EXPECT_EQ(model_code_for("solar-opus"), "opus");
  EXPECT_EQ(model_code_for("sol-astra"), "astra");
  EXPECT_EQ(model_code_for("  OPUS  "), "opus");
  // Lowercasing has to cover Unicode, as an ASCII-only version would leave this three-byte
  // character alone and miss "kimi".
  EXPECT_EQ(model_code_for("\xE2\x84\xAA"
                           "imi"),
            "kimi")
      << "the Kelvin sign lowercases to k";
}

TEST(Naming, VerbCodes) {
  EXPECT_EQ(verb_code_for(std::nullopt), "t");
  EXPECT_EQ(verb_code_for(""), "t");
  // A leading "/" or "$", the "jiv:" part and surrounding blanks are removed before the lookup.
  EXPECT_EQ(verb_code_for("/jiv:review"), "r");
  EXPECT_EQ(verb_code_for("$fix"), "f");
  EXPECT_EQ(verb_code_for("/think"), "th");
  EXPECT_EQ(verb_code_for(" research "), "r");
  // The lookup takes words, not codes, so the code "t" is itself refused. The message quotes the
  // input untrimmed, as the " nonsense" case shows.
  auto refused = verb_code_for("t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unknown dispatch verb 't'");
  EXPECT_EQ(refused.error().status, 3);
  EXPECT_EQ(verb_code_for(" nonsense").error().message(), "unknown dispatch verb ' nonsense'");
  EXPECT_EQ(word_code_words(),
            (std::vector<std::string>{"blueprint", "builtin", "fix", "research", "review", "target", "think"}));
  EXPECT_TRUE(is_word_code_verb("think"));
  EXPECT_FALSE(is_word_code_verb(" think"));
}

TEST(Naming, AgentNames) {
  // The node loses its "ab-" prefix, but its case is kept, as "1F2E" shows below.
  EXPECT_EQ(agent_name("ab-t", "ab-1f2e3d4c", "fix-the", std::nullopt, std::nullopt, "claude-opus-4-1"),
            "ab-t-1f2e3d4c-fix-the-opus");
  EXPECT_EQ(agent_name("ab-t", "ab-1f2e3d4c", std::nullopt, std::nullopt, std::nullopt, "claude-opus-4-1"),
            "ab-t-1f2e3d4c-opus");
  EXPECT_EQ(agent_name("ab-t", "1F2E", std::nullopt, std::nullopt, std::nullopt, "claude-opus-4-1"), "ab-t-1F2E-opus");
  EXPECT_EQ(agent_name(" ab-t ", "", "", "", "", std::nullopt), "ab-t") << "empty parts leave no stray hyphen";
  auto none = agent_name(" ", " ", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "agent name needs at least a prefix or a node id");
  // A prefix is trimmed at its ends but not otherwise repaired, so an inner space leads to a
  // refusal and not to a changed name.
  auto spaced = agent_name("my agent", "n1", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().message(),
            "generated agent name 'my agent-n1' violates the runtime contract [A-Za-z0-9_-]{1,64} (node='n1')");
}

TEST(Naming, LengthLimits) {
  const std::string p68(68, 'p');  // base "p…p-x" is 70 bytes
  auto over = agent_name(p68, std::nullopt, std::nullopt, "", "x", std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "required agent-name identity is 70 chars, over the 64-char runtime limit: prefix='" + p68 +
                "' node='' discriminator='x'");
  EXPECT_EQ(over.error().status, 3);
  const std::string p64(64, 'p');
  // The slug is the part that gives way to the 64-character limit. A 60-character base plus a
  // hyphen leaves 3 characters, so "abcdef" becomes "abc", and "ab-cd" becomes "ab-" and then
  // "ab". At 63 there is room for the hyphen alone, so the slug is dropped with it.
  EXPECT_EQ(agent_name(p64, std::nullopt, "some-slug", std::nullopt, std::nullopt, std::nullopt), p64);
  const std::string p60(60, 'p');
  EXPECT_EQ(agent_name(p60, std::nullopt, "abcdef", std::nullopt, std::nullopt, std::nullopt), p60 + "-abc");
  EXPECT_EQ(agent_name(p60, std::nullopt, "ab-cd", std::nullopt, std::nullopt, std::nullopt), p60 + "-ab");
  const std::string p63(63, 'p');
  EXPECT_EQ(agent_name(p63, std::nullopt, "abc", std::nullopt, std::nullopt, std::nullopt), p63);
}

TEST(Naming, DispatchNames) {
  auto zz = dispatch_agent_name("zz", "t", "n1", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(zz);
  EXPECT_EQ(zz.error().message(), "unknown dispatch source 'zz'");
  auto bp =
      dispatch_agent_name(std::nullopt, "bp", "ab-1f2e3d4c", "A blueprint", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(bp);
  // "a-blueprint" has 11 characters and stays whole, while "fix-the-login" would have 13, so the
  // next name keeps "fix-the".
  EXPECT_EQ(*bp, "bp-1f2e3d4c-a-blueprint");
  EXPECT_EQ(dispatch_agent_name("ab", "t", "ab-1f2e3d4c", "Fix the login flow!", std::nullopt, std::nullopt,
                                "claude-opus-4-1"),
            "ab-t-1f2e3d4c-fix-the-opus");
  // This function wants a code, so the word "fix" has to go through `verb_code_for` first.
  EXPECT_EQ(dispatch_agent_name(std::nullopt, "fix", "n", std::nullopt, std::nullopt, std::nullopt, std::nullopt)
                .error()
                .message(),
            "unknown dispatch verb 'fix'");
}

TEST(Naming, ParseDispatchNames) {
  struct Case {
    std::string name;
    std::optional<Parsed> want;
  };
  // The verb may be a code or a word, and a word is turned into its code: "think" gives "th". Node
  // parts are recognised by hex digits, so in "t-abc123-fad-opus" the slug word "fad" joins the
  // node, while "fix" does not. Without a node, the rest becomes the tail. A source and verb with
  // nothing after them, as in "ab-t", are not a dispatch name, although `agent_name` can produce
  // that text.
  const Case cases[] = {
      {"ab-t-1f2e3d4c-fix-the-opus", Parsed{"ab-t-1f2e3d4c-fix-the-opus", "ab", "t", "1f2e3d4c", "fix-the-opus"}},
      {"th-1f2e3d4c", Parsed{"th-1f2e3d4c", std::nullopt, "th", "1f2e3d4c", ""}},
      {"think-ab-1f2e3d4c-slug", Parsed{"think-ab-1f2e3d4c-slug", std::nullopt, "th", "ab-1f2e3d4c", "slug"}},
      {"ev-th-evals-nightly", Parsed{"ev-th-evals-nightly", "ev", "th", std::nullopt, "evals-nightly"}},
      {"t-xyz", Parsed{"t-xyz", std::nullopt, "t", std::nullopt, "xyz"}},
      {"t-abc123-fad-opus", Parsed{"t-abc123-fad-opus", std::nullopt, "t", "abc123-fad", "opus"}},
      {"t-abc123-fix-opus", Parsed{"t-abc123-fix-opus", std::nullopt, "t", "abc123", "fix-opus"}},
      {"target-backlog-1f", Parsed{"target-backlog-1f", std::nullopt, "t", std::nullopt, "backlog-1f"}},
      {"ab-t", std::nullopt},
      {"foo-bar", std::nullopt},
      {"t", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dispatch_agent_name(c.name), c.want) << c.name;
  EXPECT_EQ(parse_dispatch_agent_name(std::nullopt), std::nullopt);
}

TEST(NamingVerbs, ValueOf) {
  // Holds the arguments by value so that the span stays valid during the call. The result owns its
  // text and outlives them.
  auto v = [](std::vector<std::string> args, const char* flag) {
    return value_of(std::span<const std::string>(args), flag);
  };
  EXPECT_EQ(v({"--slug"}, "--slug"), std::nullopt);
  EXPECT_EQ(v({"--slug=abc"}, "--slug"), "abc");
  EXPECT_EQ(v({"--slug", "x", "--slug=y"}, "--slug"), "x");
  // The separate form wins even when the "=" form comes first. The following argument is taken as
  // it stands, even if it looks like a flag, and "--slug=" gives an empty value, not an absent
  // one.
  EXPECT_EQ(v({"--slug=y", "--slug", "x"}, "--slug"), "x");
  EXPECT_EQ(v({"--slug", "--verb"}, "--slug"), "--verb");
  EXPECT_EQ(v({"--slug="}, "--slug"), "");
  EXPECT_EQ(v({"n", "--slug"}, "--slug"), std::nullopt);
}

struct Mint {
  int status;
  std::string out;
  std::string err;
};

Mint mint(std::vector<std::string> args) {
  std::ostringstream out, err;
  int rc = name_mint(std::span<const std::string>(args), out, err);
  return {rc, out.str(), err.str()};
}

TEST(NamingVerbs, NameMint) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Status 2 marks wrong usage and 3 a refused name, both with empty output. One positional is the
  // node, two are prefix and node. A node of "" counts as missing, but " " passes and adds
  // nothing, giving "t". Unlike `verb_code_for`, `--verb` takes words and codes alike, while a
  // legacy prefix is kept as typed, so "think" does not become "th". An unknown flag swallows its
  // next argument; otherwise "skipped" would count as a second positional.
  const Case cases[] = {
      {{"ab-1f2e3d4c", "--verb", "fix", "--source", "pw", "--slug", "Flaky_test_in_CI", "--model", "sonnet-4"},
       0,
       "pw-f-1f2e3d4c-flaky-test-sonnet\n",
       ""},
      {{"ab-1f2e3d4c", "--verb", "t"}, 0, "t-1f2e3d4c\n", ""},
      {{"think", "ab-1f2e3d4c"}, 0, "think-1f2e3d4c\n", ""},
      {{"think", "ab-1f2e3d4c", "--verb", "t"},
       2,
       "",
       "error: pass the legacy prefix form or --source/--verb, not both\n"},
      {{"ab-1f2e3d4c"}, 2, "", "error: a prefix or --verb is required\n"},
      {{"ab-1f2e3d4c", "--source", "ab"}, 2, "", "error: --source requires --verb\n"},
      {{"--verb", "t"}, 2, "", "error: a node id is required: jiv-agents name-mint <node-id>\n"},
      {{}, 2, "", "error: a node id is required: jiv-agents name-mint <node-id>\n"},
      {{"p", ""}, 2, "", "error: a node id is required: jiv-agents name-mint <node-id>\n"},
      {{"ab-1f2e3d4c", "--verb=nonsense"}, 3, "", "error: unknown dispatch verb 'nonsense'\n"},
      {{"ab-1f2e3d4c", "--verb", "t", "--source", "zz"}, 3, "", "error: unknown dispatch source 'zz'\n"},
      {{" ", "--verb", "target"}, 0, "t\n", ""},
      {{"ab-1f2e3d4c", "--verb", "t", "--slug"}, 0, "t-1f2e3d4c\n", ""},
      {{"ab-1f2e3d4c", "--verb", "t", "--slug=abc"}, 0, "t-1f2e3d4c-abc\n", ""},
      {{"ab-1f2e3d4c", "--verb", "t", "--slug", "x", "--slug=y"}, 0, "t-1f2e3d4c-x\n", ""},
      {{"ab-1f2e3d4c", "--verb", "t", "--source", " "}, 0, "t-1f2e3d4c\n", ""},
      {{"-x", "ab-1f2e3d4c"}, 0, "-x-1f2e3d4c\n", ""},  // a lone-dash word is a positional
      {{"ab-1f2e3d4c", "--unknown", "skipped", "--verb", "t"}, 0, "t-1f2e3d4c\n", ""},
  };
  for (const auto& c : cases) {
    auto r = mint(c.args);
    std::string label;
    // Brackets keep empty and blank arguments visible in a failure report.
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(r.status, c.status) << label << r.err;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST(NamingVerbs, NameCodesJson) {
  std::ostringstream out, err;
  EXPECT_EQ(name_codes(codes(), false, out, err), 0);
  const std::string text = out.str();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
  EXPECT_EQ(text.rfind(R"({"sources":["ab","ac",)", 0), 0u);
  // Neither order is sorted ("bp" would precede "t", and "blueprint" would precede "target"), so
  // this shows that the tables are printed from `document` and not from the lookup sets and maps.
  EXPECT_NE(text.find(R"(,"verbs":["t","bp","r","th","f"],"word_codes":{"target":"t",)"), std::string::npos);
  EXPECT_NE(text.find(R"x("provenance":[{"site":"dispatch_lanes (parallel fill)","source":"ab","verb":"resolved"},)x"),
            std::string::npos);
  // The ordered variant is needed because plain `nlohmann::json` sorts keys, and the dump would
  // then differ from the text.
  auto parsed = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(parsed.dump() + "\n", text) << "compact, no white space between tokens";
  EXPECT_EQ(parsed["provenance"].size(), 17u);
  for (const auto& row : parsed["provenance"]) {
    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"site", "source", "verb"}));
  }
}

TEST(NamingVerbs, NameCodesCheck) {
  std::ostringstream out, err;
  EXPECT_EQ(name_codes(codes(), true, out, err), 0);
  const std::string text = out.str();
  // 17 rows and the summary line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);
  EXPECT_EQ(text.rfind("dispatch_lanes (parallel fill)\tab\tresolved\n", 0), 0u);
  EXPECT_NE(text.find("\ndispatch provenance: 17/17 coded\n"), std::string::npos);
  EXPECT_TRUE(err.str().empty());
}

TEST(NamingVerbs, NameParse) {
  // Covers a CRLF ending, whose "\r" is not part of the name, an empty line and a last line
  // without a newline. Each still gives one output line, so results can be matched to inputs by
  // position, and text that is not a dispatch name does not change the status.
  std::istringstream in("ab-t-1f2e3d4c-fix-the-opus\nhello\r\n\nth-1f2e3d4c\nlast-no-newline");
  std::ostringstream out;
  EXPECT_EQ(name_parse(in, out), 0);
  EXPECT_EQ(out.str(),
            "{\"name\":\"ab-t-1f2e3d4c-fix-the-opus\",\"source\":\"ab\",\"verb\":\"t\",\"node\":\"1f2e3d4c\","
            "\"tail\":\"fix-the-opus\"}\n"
            "{\"name\":\"hello\",\"parsed\":null}\n"
            "{\"name\":\"\",\"parsed\":null}\n"
            "{\"name\":\"th-1f2e3d4c\",\"source\":null,\"verb\":\"th\",\"node\":\"1f2e3d4c\",\"tail\":\"\"}\n"
            "{\"name\":\"last-no-newline\",\"parsed\":null}\n");
}

TEST(NamingVerbs, NameParseStopsAtInvalidUtf8AndEscapes) {
  // The first line shows the escaping: quote, backslash and control byte are escaped, while the
  // two-byte "é" passes through unchanged. The 0xFF byte makes the second line invalid UTF-8,
  // which ends the run there with no output for that line or for "never", and still with status 0.
  std::istringstream in("t-\"q\\\xC3\xA9\x01\nbad\xFF\nnever");
  std::ostringstream out;
  EXPECT_EQ(name_parse(in, out), 0);
  EXPECT_EQ(out.str(),
            "{\"name\":\"t-\\\"q\\\\\xC3\xA9\\u0001\",\"source\":null,\"verb\":\"t\",\"node\":null,"
            "\"tail\":\"\\\"q\\\\\xC3\xA9\\u0001\"}\n");
}

}  // namespace
}  // namespace jiv::naming
