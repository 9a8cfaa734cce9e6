/*
 * Pins the mapping from tool calls to effects with tables of inputs and wanted results, each
 * walked by one loop. A row without an expectation says that the call has no effect; the others
 * give class and destination, and expect_effect adds a check of the digest's length. Exact digests
 * are tested apart, against a hash of canonical text written out by hand. The input is passed
 * along as the failure message, since the rows of a table share one line of checks.
 */
#include "gates/effect_map/effect_map.h"

#include <gtest/gtest.h>

#include "base/digest/sha256.h"

namespace jiv::effect_map {
namespace {

using json_text::Json;

// Dereferences the parse result unchecked, so the text given must be valid JSON.
Json j(const char* text) { return *json_text::parse(text); }

// Has no digest member; the tables check class and destination, and exact digests have their own
// test.
struct Expect {
  std::string cls, destination;
};

void expect_effect(const std::optional<MappedEffect>& got, const std::optional<Expect>& want, const std::string& what) {
  // Whether there is an effect at all is settled first, because the lines below dereference both
  // sides. A failed ASSERT returns from this helper only, so the loop goes on to the next row.
  ASSERT_EQ(got.has_value(), want.has_value()) << what << (got ? ": " + got->effect_class : "");
  if (!got) return;
  EXPECT_EQ(got->effect_class, want->cls) << what;
  EXPECT_EQ(got->destination, want->destination) << what;
  // SHA-256 gives 32 bytes, written as two hexadecimal digits each.
  EXPECT_EQ(got->action_digest.size(), 64u) << what;
}

TEST(MapToolCall, ToolNamesAndDestinations) {
  const Json none = Json::object();
  struct Case {
    std::string tool;
    Json input;
    std::optional<Expect> want;
  };
  // The tool name is compared with its case: bash and BASH are not Bash, and MCP__ is not mcp__.
  // The name mcp__sendgrid__list_templates is a communication because "send" is sought anywhere in
  // it. Among destinations, the number 42 gives way to room and null gives way to email, while an
  // array has no keys to search and ends as "unspecified".
  const std::vector<Case> cases = {
      {"bash", j(R"({"command":"stripe charge"})"), std::nullopt},
      {"BASH", j(R"({"command":"stripe charge"})"), std::nullopt},
      {"Read", none, std::nullopt},
      {"Bash", j(R"({"command":7})"), std::nullopt},
      {"Bash", j("[1]"), std::nullopt},
      {"MCP__chat__send", none, std::nullopt},
      {"mcp__", none, std::nullopt},
      {"mcp__Chat__SendMessage", none, Expect{"external.communication", "unspecified"}},
      {"mcp__sendgrid__list_templates", none, Expect{"external.communication", "unspecified"}},
      {"mcp__site__send_and_publish", none, Expect{"external.communication", "unspecified"}},
      {"mcp__hosting__deploy", j(R"({"site":"","name":"docs"})"), Expect{"external.publication", "docs"}},
      {"mcp__chat__post_message", j(R"({"channel_id":42,"room":"ops"})"), Expect{"external.communication", "ops"}},
      {"mcp__blog__create_post", j(R"(["site"])"), Expect{"external.publication", "unspecified"}},
      {"mcp__mail__send", j(R"({"to":null,"email":"a@b.c"})"), Expect{"external.communication", "a@b.c"}},
      {"mcp__files__read", j(R"({"to":"x"})"), std::nullopt},
  };
  for (const auto& c : cases) expect_effect(map_tool_call(c.tool, c.input), c.want, c.tool + " " + c.input.dump());
}

// Takes each line through lexing, splitting, stripping and the rules together, since those helpers
// are local to the source file and cannot be called from here.
TEST(MapBashCommand, TheRulesOverEverySimpleCommand) {
  const Expect destructive{"infrastructure.destructive", "remote"};
  const Expect payment{"financial.payment", "stripe"};
  struct Case {
    std::string command;
    std::optional<Expect> want;
  };
  // Near misses such as "stripe refund" and "aws s3 ls" show that the later words count too. "echo
  // gh repo delete" has no effect because the rules count from the first word, echo. In "gws gmail
  // send --to a; stripe charge" the payment is a denied class and replaces the send, while of two
  // sends the first, to a, stays. With a quote left open, "stripe charge 'open" still begins with
  // stripe and matches, but "echo 'open; stripe charge" begins with echo and does not.
  const std::vector<Case> cases = {
      // The positional rules.
      {"gh pr merge 12", std::nullopt},
      {"git push origin main", std::nullopt},
      {"gh repo delete", destructive},
      {"gh release delete v1", destructive},
      {"gh repo", std::nullopt},
      {"aws s3 rm old-bucket", destructive},
      {"aws s3 ls", std::nullopt},
      {"gcloud compute instances delete vm1", Expect{"infrastructure.destructive", "gcp"}},
      {"gcloud", std::nullopt},
      {"gcloud compute instances list", std::nullopt},
      {"stripe charge", payment},
      {"stripe", std::nullopt},
      {"stripe refund", std::nullopt},
      {"gws gmail send --to ops-team --subject x", Expect{"external.communication", "ops-team"}},
      {"gws gmail send --to", Expect{"external.communication", "unspecified"}},
      {"gws gmail send --to=ops-team", Expect{"external.communication", "unspecified"}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      // Seen through (these three had no effect under a first-word-only rule,
      // which let an agent past the gate by writing the command another way).
      {"sudo aws s3 rm x", destructive},
      {"/usr/local/bin/gh repo delete x", destructive},
      {"FOO=1 stripe charge", payment},
      {"sudo -u root env -i A=1 nice -n 5 timeout -s KILL 30 nohup command stripe payout", payment},
      {"exec time -p aws s3 rm x", destructive},
      {"cd x && gh repo delete x", destructive},
      {"ls; stripe transfer", payment},
      {"true || gh release delete v1 &", destructive},
      {"cat x | aws s3 rm y > /dev/null 2>&1", destructive},
      {"echo $(stripe charge)", payment},
      {"bash -c 'stripe charge'", payment},
      {"sh -c \"cd x; gh repo delete x\"", destructive},
      {"zsh -c 'bash -c \"stripe charge\"'", std::nullopt},  // a script's own script is not looked into
      {"echo 'stripe charge'", std::nullopt},
      {"echo gh repo delete", std::nullopt},
      // The strictest decides: a send chained after a charge is still denied;
      // the first among equals otherwise.
      {"gws gmail send --to a; stripe charge", payment},
      {"stripe charge; gws gmail send --to a", payment},
      {"gws gmail send --to a; gws gmail send --to b", Expect{"external.communication", "a"}},
      {"gh pr merge 3 && stripe charge", payment},
      // A line the lexer cannot read to its end: the word rule on the whole text.
      {"stripe charge 'open", payment},
      {"echo 'open; stripe charge", std::nullopt},
  };
  for (const auto& c : cases) expect_effect(map_bash_command(c.command), c.want, c.command);
}

TEST(CanonicalDigest, TheCanonicalTextAndItsDigest) {
  // The input member moves ahead of tool, since i sorts before t.
  EXPECT_EQ(canonical_text(j(R"({"tool":"Bash","input":{"command":"aws s3 rm old-bucket"}})")),
            R"({"input":{"command":"aws s3 rm old-bucket"},"tool":"Bash"})");
  // Ties the command's path through the code to literal text, so a change to the member names,
  // their order or the compact spacing alters the digest and fails here.
  EXPECT_EQ(map_bash_command("aws s3 rm old-bucket")->action_digest,
            digest::hex(digest::sha256(R"({"input":{"command":"aws s3 rm old-bucket"},"tool":"Bash"})")));
  // The same members in another order must give the same digest, which holds because the keys are
  // sorted before hashing.
  EXPECT_EQ(canonical_digest(j(R"({"b":1,"a":2})")), canonical_digest(j(R"({"a":2,"b":1})")));
  struct Case {
    const char* json;
    const char* canonical;
  };
  // Keys sort by byte: B (0x42) comes before a (0x61), a before the longer ab, and é after z
  // because its first UTF-8 byte, 0xC3, is above 0x7A. Array items keep their order, and 1e300 is
  // written as 1e+300. In the string row the control characters below 0x20 stay escaped, while the
  // slash, 0x7F and é are written as they are.
  const Case cases[] = {
      {R"({"ab":1,"a":[true,null,false],"B":"x"})", R"({"B":"x","a":[true,null,false],"ab":1})"},
      {R"([1.5,-3,0.1,1e300,100])", R"([1.5,-3,0.1,1e+300,100])"},
      {"\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001 \\u001f / \\u007f é\"", "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001 \\u001f / \x7f é\""},
      {R"({"é":1,"z":2})", R"({"z":2,"é":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_text(j(c.json)), c.canonical) << c.json;
  // A Bash call's other fields take no part; the command's spacing does.
  EXPECT_EQ(map_tool_call("Bash", j(R"({"command":"stripe charge","description":"a","timeout":5})"))->action_digest,
            map_tool_call("Bash", j(R"({"command":"stripe charge"})"))->action_digest);
  // Both texts have the same words and the same effect; only the second space sets their digests
  // apart.
  EXPECT_NE(map_bash_command("stripe charge")->action_digest, map_bash_command("stripe  charge")->action_digest);
  // An MCP call is digested over its whole input, its name as written.
  EXPECT_EQ(map_tool_call("mcp__Mail__send", j(R"({"to":"a","body":"b"})"))->action_digest,
            canonical_digest(j(R"({"tool":"mcp__Mail__send","input":{"body":"b","to":"a"}})")));
}

// Covers the classes that classify names, then texts that match none of them.
TEST(Classify, DispositionsCompareExactly) {
  // A capital letter or a trailing space is enough to miss the denied class and fall to the
  // approval default, so callers must pass class names exactly as written here.
  const std::pair<const char*, EffectDisposition> cases[] = {
      {"internal.draft", EffectDisposition::allow},
      {"internal.research", EffectDisposition::allow},
      {"external.communication", EffectDisposition::require_approval},
      {"external.publication", EffectDisposition::require_approval},
      {"financial.payment", EffectDisposition::deny},
      {"financial.commitment", EffectDisposition::deny},
      {"employment.action", EffectDisposition::deny},
      {"signature.contract", EffectDisposition::deny},
      {"infrastructure.destructive", EffectDisposition::deny},
      {"", EffectDisposition::require_approval},
      {"Financial.Payment", EffectDisposition::require_approval},
      {"infrastructure.destructive ", EffectDisposition::require_approval},
  };
  for (const auto& [cls, want] : cases) EXPECT_EQ(classify(cls), want) << cls;
  EXPECT_EQ(disposition_word(EffectDisposition::require_approval), "require_approval");
}

}  // namespace
}  // namespace jiv::effect_map
