/*
 * Checks payload reading, request parsing, the preview receipt and the row lookup against tables
 * of literal JSON. Most parsing cases go through `parsed`, which reports a refusal and still
 * returns a Request, so one bad case does not end the loop around it. The receipt test replaces
 * the facts read with a double, so no process is started for it. Expected receipts are compared as
 * dumped text, which pins their keys as well as their values.
 */
#include "merge/authorized_merge/preview_receipt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::authorized_merge::preview_receipt {
namespace {

using json_text::Json;

// Uses EXPECT because ASSERT needs a function returning void. Text that fails to parse is passed
// on as a null Json, which parse_request refuses, and the caller then gets a default Request.
Request parsed(const std::string& text) {
  auto payload = json_text::parse(text);
  EXPECT_TRUE(payload) << text;
  auto r = parse_request(payload ? *payload : Json());
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  return r ? *r : Request{};
}

// The payloads that lack a cwd and also have a bad or missing effect pin the order: the cwd error
// must win. "Merge" and "merge " show that the effect is matched exactly, without folding case or
// trimming.
TEST(ParseRequest, OnlyTheCwdAndTheEffectRefuseAndTheCwdIsAskedFirst) {
  struct Case {
    std::string payload, error;
  };
  for (const auto& c : std::vector<Case>{
           {"[1]", "payload needs a cwd"},
           {R"("x")", "payload needs a cwd"},
           {R"({"effect":"merge"})", "payload needs a cwd"},
           {R"({"cwd":null,"effect":"merge"})", "payload needs a cwd"},
           {R"({"effect":"Merge"})", "payload needs a cwd"},
           {R"({"cwd":"/r"})", "payload needs effect merge|arm|preview"},
           {R"({"cwd":"/r","effect":"Merge"})", "payload needs effect merge|arm|preview"},
           {R"({"cwd":"/r","effect":"merge "})", "payload needs effect merge|arm|preview"},
           {R"({"cwd":"/r","effect":"land"})", "payload needs effect merge|arm|preview"},
       }) {
    auto r = parse_request(Json::parse(c.payload));
    // ASSERT rather than EXPECT, because the next line reads the error, which exists only on a
    // refusal.
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error(), c.error) << c.payload;
  }
  // The cwd is taken as given, even empty, and any other key may be of any form.
  const Request r = parsed(R"({"cwd":"","effect":"arm","pr":"3","approved":"yes","facts":[1],"github_blockers":"x"})");
  EXPECT_EQ(r.cwd, "");
  EXPECT_EQ(r.effect, Effect::arm);
  // The string "3" is not converted to a number; like the other keys of the wrong form here, it
  // leaves its field unset instead of refusing the request.
  EXPECT_EQ(r.pr, std::nullopt);
  EXPECT_EQ(r.approved, std::nullopt);
  EXPECT_EQ(r.facts, std::nullopt);
  EXPECT_EQ(r.github_blockers, std::nullopt);
}

// Runs the same payload under each effect, since require_checks is the one default that depends on
// it: true for preview, false for merge and arm.
TEST(ParseRequest, DefaultsOfAnEmptyRequest) {
  for (const auto& [effect, want_effect, checks] :
       std::vector<std::tuple<std::string, Effect, bool>>{
           {"preview", Effect::preview, true}, {"merge", Effect::merge, false}, {"arm", Effect::arm, false}}) {
    const Request r = parsed(R"({"cwd":" /r ","effect":")" + effect + R"("})");
    // The blanks around the path survive, because the cwd is not trimmed, unlike covered_head.
    EXPECT_EQ(r.cwd, " /r ");
    EXPECT_EQ(r.effect, want_effect);
    EXPECT_EQ(r.require_checks, checks) << effect;
    EXPECT_EQ(r.pr, std::nullopt);
    EXPECT_EQ(r.approved, std::nullopt);
    EXPECT_EQ(r.auto_merge_source, std::nullopt);
    EXPECT_FALSE(r.accept_flake);
    EXPECT_EQ(r.covered_head, std::nullopt);
    EXPECT_FALSE(r.decide_only);
    EXPECT_EQ(r.authority, std::nullopt);
    EXPECT_EQ(r.verdict, std::nullopt);
    EXPECT_EQ(r.counts, std::nullopt);
    EXPECT_EQ(r.rerun_recovered, std::nullopt);
    // A default Given stands for an absent key. It differs from {true, nullopt}, which stands for
    // a key whose value is null or unusable.
    EXPECT_EQ(r.optional_reviews_unresolved, Given<std::int64_t>{});
    EXPECT_EQ(r.github_blockers, std::nullopt);
    EXPECT_EQ(r.dispatch_hold_reason, Given<std::string>{});
    EXPECT_EQ(r.review_hold_reason, Given<std::string>{});
    EXPECT_EQ(r.facts, std::nullopt);
  }
  // An explicit boolean wins over the effect's default in both directions.
  EXPECT_FALSE(parsed(R"({"cwd":"/r","effect":"preview","require_checks":false})").require_checks);
  EXPECT_TRUE(parsed(R"({"cwd":"/r","effect":"merge","require_checks":true})").require_checks);
  // A require_checks that is no boolean takes the effect's default.
  EXPECT_TRUE(parsed(R"({"cwd":"/r","effect":"preview","require_checks":0})").require_checks);
}

// Values are chosen to differ from the defaults where they can: require_checks is true under
// merge, and `approved` and `rerun_recovered` are false, which must not be confused with unset.
TEST(ParseRequest, EveryKeyInItsAcceptedForm) {
  const Request r = parsed(R"({"cwd":"/r","effect":"merge","pr":12,"approved":false,"auto_merge_source":"operator",)"
                           R"("require_checks":true,"accept_flake":true,"covered_head":"  abc \n","decide_only":true,)"
                           R"("authority":"durable_grant","verdict":"green","counts":null,"rerun_recovered":false,)"
                           R"("optional_reviews_unresolved":-2,"github_blockers":["a",1,"b",null,{"c":1}],)"
                           R"("dispatch_hold_reason":"held upstream","review_hold_reason":{"b":[1,2]},)"
                           R"("facts":{"headRefOid":"abc","number":12}})");
  EXPECT_EQ(r.pr, 12u);
  EXPECT_EQ(r.approved, false);
  EXPECT_EQ(r.auto_merge_source, "operator");
  EXPECT_TRUE(r.require_checks);
  EXPECT_TRUE(r.accept_flake);
  EXPECT_EQ(r.covered_head, "abc");
  EXPECT_TRUE(r.decide_only);
  EXPECT_EQ(r.authority, "durable_grant");
  EXPECT_EQ(r.verdict, "green");
  // Guards the dereference below. The payload's null must arrive as a held null, not as an empty
  // optional.
  ASSERT_TRUE(r.counts);
  EXPECT_TRUE(r.counts->is_null());
  EXPECT_EQ(r.rerun_recovered, false);
  EXPECT_EQ(r.optional_reviews_unresolved, (Given<std::int64_t>{true, -2}));
  // The entries 1, null and {"c":1} are skipped, and the strings keep their order.
  EXPECT_EQ(r.github_blockers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.dispatch_hold_reason, (Given<std::string>{true, "held upstream"}));
  // The object arrives as its compact JSON text, while the string above arrives without quotes.
  EXPECT_EQ(r.review_hold_reason, (Given<std::string>{true, R"({"b":[1,2]})"}));
  ASSERT_TRUE(r.facts);
  EXPECT_EQ(r.facts->dump(), R"({"headRefOid":"abc","number":12})");
}

// Probes the edges of the number ranges and the difference between an absent key, a null and a
// value.
TEST(ParseRequest, NumbersAndThreeStateKeys) {
  struct PrCase {
    std::string value;
    std::optional<std::uint64_t> pr;
  };
  // UINT64_MAX must pass whole, which a read through int64 could not do. The value 3.0 is parsed
  // as a float and so refused, although it is a whole number.
  for (const auto& c : std::vector<PrCase>{{"0", 0u},
                                           {"3", 3u},
                                           {"18446744073709551615", UINT64_MAX},
                                           {"-3", std::nullopt},
                                           {"3.0", std::nullopt},
                                           {"\"3\"", std::nullopt},
                                           {"null", std::nullopt}})
    EXPECT_EQ(parsed(R"({"cwd":"/r","effect":"arm","pr":)" + c.value + "}").pr, c.pr) << c.value;

  struct CountCase {
    std::string value;
    Given<std::int64_t> want;
  };
  // INT64_MAX fits and the next number does not: it is parsed as unsigned and comes back present
  // without a value. INT64_MIN shows that negatives are kept, unlike for `pr`.
  for (const auto& c : std::vector<CountCase>{{"0", {true, 0}},
                                              {"9223372036854775807", {true, INT64_MAX}},
                                              {"-9223372036854775808", {true, INT64_MIN}},
                                              {"9223372036854775808", {true, std::nullopt}},
                                              {"2.5", {true, std::nullopt}},
                                              {"2.0", {true, std::nullopt}},
                                              {"\"2\"", {true, std::nullopt}},
                                              {"null", {true, std::nullopt}}})
    EXPECT_EQ(parsed(R"({"cwd":"/r","effect":"arm","optional_reviews_unresolved":)" + c.value + "}")
                  .optional_reviews_unresolved,
              c.want)
        << c.value;

  struct ReasonCase {
    std::string value;
    Given<std::string> want;
  };
  // An empty string stays a given reason, whereas a blank covered_head counts as none. The array
  // loses the space after its comma because it is written out anew as compact JSON.
  for (const auto& c : std::vector<ReasonCase>{{"null", {true, std::nullopt}},
                                               {"\"\"", {true, ""}},
                                               {"7", {true, "7"}},
                                               {"false", {true, "false"}},
                                               {"[\"a\", 1]", {true, "[\"a\",1]"}}}) {
    // Both hold reasons get the same value, so one table holds the two keys to the same rule.
    const Request r = parsed(R"({"cwd":"/r","effect":"arm","dispatch_hold_reason":)" + c.value +
                             R"(,"review_hold_reason":)" + c.value + "}");
    EXPECT_EQ(r.dispatch_hold_reason, c.want) << c.value;
    EXPECT_EQ(r.review_hold_reason, c.want) << c.value;
  }
  // The backslashes sit in raw strings, so the JSON parser turns them into a tab and a newline;
  // the trim then has real blanks to remove.
  for (const char* blank : {R"("")", R"("   ")", R"(" \t\n")"})
    EXPECT_EQ(parsed(std::string(R"({"cwd":"/r","effect":"arm","covered_head":)") + blank + "}").covered_head,
              std::nullopt)
        << blank;
}

// The first word begins with blanks, which must not stop it from being taken as inline JSON.
TEST(ReadPayload, InlineFileAndTheirErrors) {
  auto inline_payload = read_payload(std::string(" \t\n{\"cwd\":\"/r\"}"));
  ASSERT_TRUE(inline_payload);
  EXPECT_EQ(inline_payload->dump(), R"({"cwd":"/r"})");

  const auto file = testing::tree() / "p.json";
  // An array is enough here, because read_payload checks only that the text is JSON; its shape
  // matters first in parse_request.
  testing::write_file(file, "[1, 2]");
  auto from_file = read_payload(file.string());
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->dump(), "[1,2]");

  // A word that does not open an object is a path, so a missing file fails in the read step, and
  // the message names the path.
  auto missing = read_payload((testing::tree() / "gone.json").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("authorized-merge: cannot read payload " +
                                          (testing::tree() / "gone.json").string() + ": "))
      << missing.error();
  EXPECT_TRUE(missing.error().ends_with("\n"));

  // The word opens with a brace, so it is never tried as a path; it fails in the parser and gets
  // the other message.
  auto bad = read_payload(std::string("{\"cwd\":"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("authorized-merge: bad payload: ")) << bad.error();
  EXPECT_TRUE(bad.error().ends_with("\n"));
}

TEST(PreviewReceipt, ARefusedRequestAnswersUnknownWithTheParsersDetailAndAParsedOneWalksTheProbes) {
  // A refused request asks no probe: an empty record would throw if it did.
  for (const auto& [payload, detail] : std::vector<std::pair<std::string, std::string>>{
           {"[]", "payload needs a cwd"},
           {R"({"cwd":"/r","effect":"Preview"})", "payload needs effect merge|arm|preview"},
       }) {
    const Json receipt = preview_receipt_payload(Probes{}, Json::parse(payload));
    EXPECT_EQ(receipt.dump(), Json({{"outcome", "unknown"}, {"detail", detail}}).dump()) << payload;
  }
  Probes probes;
  std::vector<std::optional<std::uint64_t>> asked;
  // Notes the PR number it is asked for, then fails, so the receipt ends at `reason` before any
  // other probe is needed. `asked` is captured by reference and must be alive whenever the double
  // is called.
  probes.read_facts = [&asked](const Probes::Path&, std::optional<std::uint64_t> pr) -> Result<PrFacts, std::string> {
    asked.push_back(pr);
    return Err(std::string("jiv do pr info failed: no PR"));
  };
  const Json receipt = preview_receipt_payload(probes, Json::parse(R"({"cwd":"/r","effect":"preview","pr":3})"));
  EXPECT_EQ(receipt.dump(), Json({{"outcome", "unknown"}, {"reason", "jiv do pr info failed: no PR"}}).dump());
  // One entry shows that the facts were read once, with the payload's number passed through.
  EXPECT_EQ(asked, (std::vector<std::optional<std::uint64_t>>{3}));
}

// The rows include a second "n-1", a numeric id and a bare string. The second must lose to the
// first, and the other two must match no id, not even "3" or "n-3".
TEST(BoundRows, EachIdOfTheThreeListsTakesItsFirstRow) {
  const std::vector<Json> rows{Json::parse(R"({"id":"n-1","tags":["a"]})"), Json::parse(R"({"id":"n-2"})"),
                               Json::parse(R"({"id":"n-1","tags":["second"]})"), Json::parse(R"({"id":3})"),
                               Json::parse(R"("n-3")"), Json::parse(R"({"id":"n-4","tags":["main-repair"]})")};
  // The first list gives n-2 then n-1, the second gives nothing, and the third gives n-4 and n-1
  // again: four rows, with n-1's first row twice.
  const auto got = bound_rows(rows, {std::vector<std::string>{"n-2", "n-1"}, {"3", "n-3", "missing"}, {"n-4", "n-1"}});
  std::vector<std::string> seen;
  for (const auto& r : got) seen.push_back(r.dump());
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"id":"n-2"})", R"({"id":"n-1","tags":["a"]})",
                                            R"({"id":"n-4","tags":["main-repair"]})", R"({"id":"n-1","tags":["a"]})"}));
  EXPECT_TRUE(bound_rows({}, {std::vector<std::string>{"n-1"}, {}, {}}).empty());
}

}  // namespace
}  // namespace jiv::authorized_merge::preview_receipt
