/*
 * Checks the origin rules at three levels: resolve on single records, the verb with stdin and the
 * queue replaced by lambdas, and the built program as a real process. The run helper captures both
 * output texts and counts how often the queue is asked, which shows that a batch is checked at
 * most once. Wording that belongs to this code is compared exactly, while the JSON library's own
 * messages are left open.
 */
#include "graph/nodes/node_origin.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::node_origin {
namespace {

// Names --source-kind, so it fits claims made through that field; a claim through request_origin
// has another flag in its text.
const std::string kEmptyRefusal =
    "refused: --source-kind operator_request needs a pending operator turn in this session, and its queue is empty "
    "(jiv inbox operator status reads 0). The stamp is the only evidence behind operator standing. File your own "
    "finding as organic, or as from_observation with --origin-evidence. File an operator ask from the session the "
    "operator typed it into, and ack the turn after its last node.";

struct Outcome {
  int code;
  std::string out, err;
  // How many times the verb asked the queue.
  int checks = 0;
};

// `input` is what stdin would deliver and `check` what the queue would answer. Either may go
// unused, depending on the words and the records.
Outcome run(std::vector<std::string> words, const std::string& input, OperatorCheck check) {
  Outcome r{};
  auto stdin_text = [&]() -> Result<std::string, std::string> { return input; };
  r.code = run_node_origin_with(
      words, stdin_text,
      [&] {
        ++r.checks;
        return check;
      },
      r.out, r.err);
  return r;
}

TEST(NodeOrigin, ResolvesEachRule) {
  struct Case {
    const char* record;
    // Handed straight to resolve, so no queue is called in this test.
    OperatorCheck check;
    // A null pointer stands for the empty-queue refusal, whose long text is compared separately.
    const char* want;
  };
  // The order of the rules shows where two could apply: "decompose" beats "from_observation", and
  // a stated origin beats an operator source kind. Blank evidence of three spaces counts as none,
  // and " saw it " is trimmed.
  const Case cases[] = {
      {R"({})", std::uint64_t{0}, R"({"origin":"unknown","evidence":null})"},
      {R"({"origin_evidence":"   "})", std::uint64_t{0}, R"({"origin":"unknown","evidence":null})"},
      {R"({"request_origin":"agent_discovery"})", std::uint64_t{0}, R"({"origin":"agent_discovery","evidence":null})"},
      // Letter case matters: the stated origin falls through to the other rules.
      {R"({"request_origin":"Agent_Discovery","origin_evidence":" saw it ","source_kind":"from_supervisor"})",
       std::uint64_t{0}, R"({"origin":"agent_discovery","evidence":"saw it"})"},
      {R"({"origin_evidence":"x","birth_channel":"decompose","source_kind":"from_observation"})", std::uint64_t{0},
       R"({"origin":"automated_followup","evidence":"x"})"},
      {R"({"origin_evidence":"x","birth_channel":"retro_land"})", std::uint64_t{0},
       R"({"origin":"automated_followup","evidence":"x"})"},
      {R"({"origin_evidence":"x","source_kind":"from_observation"})", std::uint64_t{0},
       R"({"origin":"agent_discovery","evidence":"x"})"},
      {R"({"origin_evidence":"x","source_kind":"organic"})", std::uint64_t{0},
       R"({"origin":"unknown","evidence":"x"})"},
      {R"({"source_kind":"from_observation"})", std::uint64_t{0}, R"({"origin":"unknown","evidence":null})"},
      // Operator standing through source_kind.
      {R"({"source_kind":"operator_request","origin_evidence":"typed"})", std::uint64_t{2},
       R"({"origin":"operator_request","evidence":"typed"})"},
      {R"({"source_kind":"operator_request","origin_evidence":"typed"})", std::uint64_t{0}, nullptr},
      {R"({"source_kind":"operator_request"})", std::string("no session"),
       R"({"origin":"unknown","evidence":null,"refused":"refused: --source-kind operator_request could not be verified: no session. File it as organic, or file the ask from the session the operator typed it into."})"},
      // A stated origin other than the operator's needs no check, even beside an operator source kind.
      {R"({"request_origin":"automated_followup","source_kind":"operator_request"})", std::uint64_t{0},
       R"({"origin":"automated_followup","evidence":null})"},
  };
  for (const auto& c : cases) {
    auto rec = birth_record_from_json(Json::parse(c.record));
    ASSERT_TRUE(rec) << c.record;
    Json got = resolve(*rec, c.check).to_json();
    if (!c.want) {
      EXPECT_EQ(got["origin"], "unknown");
      EXPECT_EQ(got["evidence"], "typed");
      EXPECT_EQ(got["refused"], kEmptyRefusal);
      continue;
    }
    // Comparing the whole text also catches a "refused" key that should not be there.
    EXPECT_EQ(got.dump(), Json::parse(c.want).dump()) << c.record;
  }
}

// Stating the operator origin outright is held to the same proof as the source kind.
TEST(NodeOrigin, StatedOperatorOriginNeedsAPendingTurn) {
  auto rec = birth_record_from_json(Json::parse(R"({"request_origin":"operator_request"})"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(resolve(*rec, std::uint64_t{1}).to_json().dump(), R"({"origin":"operator_request","evidence":null})");
  Json none = resolve(*rec, std::uint64_t{0}).to_json();
  EXPECT_EQ(none["origin"], "unknown");
  ASSERT_TRUE(none.contains("refused"));
  // Only the start is compared, up to the flag and the reason, because kEmptyRefusal names the
  // other flag.
  EXPECT_NE(none["refused"].get<std::string>().find("refused: --request-origin operator_request needs a pending"),
            std::string::npos);
  Json broken = resolve(*rec, std::string("queue unreadable")).to_json();
  EXPECT_EQ(broken["origin"], "unknown");
  EXPECT_NE(broken["refused"].get<std::string>().find("could not be verified: queue unreadable."), std::string::npos);

  // A refused claim does not fail the verb: the exit code stays 0 and the refusal travels inside
  // the result.
  auto r = run({"resolve", "--payload", R"([{"request_origin":"operator_request"}])"}, "", std::uint64_t{0});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.checks, 1);
  EXPECT_NE(r.out.find("\"refused\""), std::string::npos) << r.out;
}

TEST(NodeOrigin, VerbReadsThePayloadAndAsksTheQueueOnce) {
  // The queue answer here is an error text. An empty batch holds no claim, so it must not show up
  // anywhere.
  auto empty = run({"resolve", "--payload", "[]"}, "", std::string("must not be asked"));
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "{\"results\":[]}\n");
  EXPECT_EQ(empty.checks, 0);

  // Two claims surround a record that needs no check, so one queue call has to serve the first and
  // third while the second is resolved by its evidence.
  const std::string two =
      R"([{"source_kind":"operator_request"},{"origin_evidence":"é","source_kind":"from_supervisor"},{"source_kind":"operator_request"}])";
  auto both = run({"--payload", two}, "", std::uint64_t{1});
  EXPECT_EQ(both.code, 0);
  EXPECT_EQ(both.checks, 1);
  // Results keep the order of the payload, and the é is written as it is, not as an escape.
  EXPECT_EQ(both.out,
            "{\"results\":[{\"origin\":\"operator_request\",\"evidence\":null},{\"origin\":\"agent_discovery\","
            "\"evidence\":\"é\"},{\"origin\":\"operator_request\",\"evidence\":null}]}\n");
  // The verb's word comes last here, which must make no difference.
  auto refused = run({"--payload", two, "resolve"}, "", std::uint64_t{0});
  EXPECT_EQ(refused.checks, 1);
  Json doc = Json::parse(refused.out);
  EXPECT_EQ(doc["results"][0]["refused"], kEmptyRefusal);
  EXPECT_EQ(doc["results"][2]["refused"], kEmptyRefusal);

  // No payload word, or "-", reads stdin; a later --payload replaces an earlier one.
  for (std::vector<std::string> words :
       {std::vector<std::string>{"resolve"}, {"--payload", "-"}, {"--payload", "not json", "--payload", "-"}}) {
    // In the third word list "not json" would fail if it were decoded, so success shows that
    // decoding waits until all words are read.
    auto r = run(words, R"([{"request_origin":"unknown"}])", std::uint64_t{0});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"results\":[{\"origin\":\"unknown\",\"evidence\":null}]}\n");
  }
}

TEST(NodeOrigin, VerbRefusals) {
  // Written out again because the usage text in the implementation has internal linkage.
  const std::string usage = "usage: jiv-agents node-origin resolve --payload <json|->\n";
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err_prefix;
  };
  // For broken payloads the prefix ends before the detail, except for the repeated key, whose
  // message this code writes itself. An explicit empty payload is decoded as given and does not
  // turn to stdin. The last case has five elements, one more than a record has fields.
  const Case cases[] = {
      {{"resolve", "--payload"}, 2, "jiv-agents node-origin: --payload needs a value\n" + usage},
      {{"resolve", "--json"}, 2, "jiv-agents node-origin: unexpected argument \"--json\"\n" + usage},
      {{"a\tb"}, 2, "jiv-agents node-origin: unexpected argument \"a\\tb\"\n" + usage},
      {{"--payload", ""}, 2, "jiv-agents node-origin: payload is not a birth-record array: "},
      {{"--payload", "{}"}, 2, "jiv-agents node-origin: payload is not a birth-record array: "},
      {{"--payload", R"([{"source_kind":5}])"}, 2, "jiv-agents node-origin: payload is not a birth-record array: "},
      {{"--payload", R"([{"source_kind":"a","source_kind":"b"}])"},
       2,
       "jiv-agents node-origin: payload is not a birth-record array: duplicate field `source_kind`"},
      {{"--payload", R"([["a","b","c","d","e"]])"}, 2, "jiv-agents node-origin: payload is not a birth-record array: "},
  };
  for (const auto& c : cases) {
    auto r = run(c.words, "", std::uint64_t{0});
    EXPECT_EQ(r.code, c.code) << c.words[0];
    // The prefix is compared instead of the whole text, so cases without a usage line may continue
    // with any detail.
    EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix) << r.err;
    // Nothing may reach the output on failure, so a caller never finds half a result there.
    EXPECT_EQ(r.out, "");
  }
  Outcome failed_stdin{};
  // Called directly because the helper's stdin lambda cannot fail. With no words at all the
  // payload has to come from stdin, and its error is reported with the usage text.
  failed_stdin.code = run_node_origin_with(
      std::vector<std::string>{}, []() -> Result<std::string, std::string> { return Err(std::string("closed")); },
      [] { return OperatorCheck{std::uint64_t{0}}; }, failed_stdin.out, failed_stdin.err);
  EXPECT_EQ(failed_stdin.code, 2);
  EXPECT_EQ(failed_stdin.err, "jiv-agents node-origin: reading payload from stdin: closed\n" + usage);
}

TEST(NodeOrigin, BirthRecordForms) {
  // Both record forms may be mixed in one batch. The first is an array shorter than the field
  // list, the second has an unknown key with nested content, and the third is empty but still
  // valid.
  auto arr = birth_records_from_text(
      R"( [ ["operator_request", null], {"extra": {"deep": [1]}, "birth_channel": "x"}, {} ] )");
  ASSERT_TRUE(arr) << arr.error().message();
  ASSERT_EQ(arr->size(), 3u);
  EXPECT_EQ((*arr)[0].request_origin.value_or(""), "operator_request");
  EXPECT_FALSE((*arr)[0].source_kind);
  EXPECT_EQ((*arr)[1].birth_channel.value_or(""), "x");
  EXPECT_FALSE((*arr)[2].request_origin || (*arr)[2].source_kind || (*arr)[2].birth_channel ||
               (*arr)[2].origin_evidence);
  // A bare number is neither of the two record forms.
  EXPECT_FALSE(birth_records_from_text(R"([5])"));
  EXPECT_FALSE(birth_records_from_text(R"([{"a":1,"a":2}])"));  // any repeated key
}

// The verb through the program: the build keeps no operator-turn queue, so an
// operator claim is refused, never taken on trust.
TEST(NodeOrigin, ProgramRefusesOperatorClaimsWithoutAQueue) {
  // No --payload is given, so the program reads the records from its stdin.
  auto r = jiv::testing::run({jiv::testing::bin("jiv-agents").string(), "node-origin", "resolve"}, [] {
    jiv::testing::RunOptions o;
    o.input = R"([{"source_kind":"operator_request"},{"request_origin":"unknown"}])";
    return o;
  }());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Json doc = Json::parse(r.out);
  EXPECT_EQ(doc["results"][0]["origin"], "unknown");
  // The refusal has to be the unverified one, not the one for an empty queue, since this program
  // cannot read a queue at all.
  EXPECT_NE(doc["results"][0]["refused"].get<std::string>().find("could not be verified"), std::string::npos);
  // The plain record beside the refused one is resolved as usual.
  EXPECT_EQ(doc["results"][1].dump(), R"({"origin":"unknown","evidence":null})");
}

}  // namespace
}  // namespace jiv::node_origin
