// The analyzer: the prompt it sends, the answer forms it reads (through the model
// stand-in named by JIV_LLM_STUB), the gates every verdict passes, and the rows of
// a failed analysis.
#include "backlog/maintenance_validity/analysis.h"

#include <cstring>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::backlog::validity {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// Fields not set here keep their defaults: empty details, no project or cwd, an age of -1 and an
// empty unavailable list. FixedTexts spells those defaults out in its expected JSON. The items
// bypass `insert`, so a caller must pass unique ids itself.
EvidencePacket packet_with(std::vector<std::pair<std::string, std::string>> items, std::string id = "ab-1") {
  EvidencePacket p;
  p.node_id = std::move(id);
  p.fingerprint = "fp";
  p.title = "idea";
  p.evidence = std::move(items);
  return p;
}

TEST(ValidityAnalysis, FixedTexts) {
  // Both lengths are byte counts of the whole text, so any edit that adds or removes even a space
  // fails here and needs the new number.
  EXPECT_EQ(std::strlen(kAnalysisInstruction), 1536u);
  EXPECT_EQ(std::strlen(kAnalysisSchema), 491u);
  const Json schema = Json::parse(kAnalysisSchema);
  EXPECT_EQ(schema["required"], Json::array({"results"}));
  // JSON arrays compare element by element, so the order of the four classifications is pinned as
  // well as their names.
  EXPECT_EQ(schema["properties"]["results"]["items"]["properties"]["classification"]["enum"],
            Json::array({"keep", "supersede", "promote", "needs-human"}));
  const std::string prompt = analysis_prompt({packet_with({{"pr:plan", "p\xc3\xa9"}})});
  const std::string head = std::string(kAnalysisInstruction) + "\n\nCONTEXT:\n";
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. It
  // has to be an ASSERT, because `substr` below throws when the prompt is shorter than the head.
  ASSERT_EQ(prompt.rfind(head, 0), 0u);
  EXPECT_EQ(prompt.substr(head.size()),
            R"({"packets": [{"node_id": "ab-1", "fingerprint": "fp", "title": "idea", "details": "", "project": null, )"
            R"("cwd": null, "age_days": -1, "evidence": {"pr:plan": "p\u00e9"}, "unavailable": []}]})");
}

// A fraction rounds up, so 12.2 gives 13 while 12.0 stays 12. A limit already overrun, such as
// -3.5, ends at 0 because the unsigned result cannot hold a negative.
TEST(ValidityAnalysis, TimeLimits) {
  EXPECT_EQ(analysis_time_limit(std::nullopt), 120u);
  EXPECT_EQ(analysis_time_limit(12.2), 13u);
  EXPECT_EQ(analysis_time_limit(12.0), 12u);
  EXPECT_EQ(analysis_time_limit(-3.5), 0u);
}

TEST(ValidityAnalysis, AnswerForms) {
  struct Case {
    const char* answer;
    std::optional<std::string> error;
    std::vector<std::string> ids;
  };
  // Entries whose node_id is absent or not a string are dropped without failing the rest, so the
  // first case keeps only a and b. `structured_output` wins over `result`, and an empty results
  // array is a success with no verdicts, while an object in its place is an error.
  const std::vector<Case> cases = {
      {R"({"results":[{"node_id":"a"},{"node_id":3},{"x":1},{"node_id":"b"}]})", {}, {"a", "b"}},
      {R"({"structured_output":{"results":[{"node_id":"s"}]},"result":"ignored"})", {}, {"s"}},
      {R"({"result":"{\"results\":[{\"node_id\":\"r\"}]}"})", {}, {"r"}},
      {R"({"result":"not json"})", "claude -p result is not JSON: ", {}},
      {R"({"is_error":true,"result":"API Error: rate limit reached"})", "claude -p error: API Error: rate limit reached", {}},
      {R"({"is_error":1,"error":"boom"})", "claude -p error: boom", {}},
      {R"({"is_error":true})", "claude -p error: None", {}},
      {R"({"results":[]})", {}, {}},
      {R"({"results":{}})", "validity analysis result missing `results` array", {}},
      {R"([1,2])", "validity analysis result missing `results` array", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_analysis(Json::parse(c.answer));
    if (c.error) {
      ASSERT_FALSE(r) << c.answer;
      // Only the start of the error is compared, since the JSON parser's own wording may follow
      // the fixed part.
      EXPECT_EQ(r.error().rfind(*c.error, 0), 0u) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << c.answer << ": " << r.error();
    std::vector<std::string> ids;
    // VerdictMap is a sorted map, so ids come out in key order and the expected lists must be
    // written that way.
    for (const auto& [id, v] : *r) ids.push_back(id);
    EXPECT_EQ(ids, c.ids) << c.answer;
  }
  // When two entries name the same node the later one replaces the earlier, so n is 2.
  auto twice = parse_analysis(Json::parse(R"({"results":[{"node_id":"a","n":1},{"node_id":"a","n":2}]})"));
  ASSERT_TRUE(twice);
  EXPECT_EQ((*twice)["a"]["n"], 2);
}

TEST(ValidityAnalysis, VerdictGates) {
  // The packet offers one title match, one path and the id "odd", which has no source prefix.
  // Citing "odd" earns nothing in the cases below, although the packet holds it.
  const EvidencePacket p = packet_with({{"graph:title-match:ab-2", "done"}, {"path:src/a.rs", "exists"}, {"odd", "x"}});
  struct Case {
    const char* verdict;
    const char* classification;
    std::optional<std::string> note, command, target;
    double confidence;
    std::vector<std::string> evidence;
  };
  // The promote gate includes its bound: 0.59 is demoted and 0.6 passes. Ids that the packet lacks
  // are filtered out first, and a promote left with none is demoted, while keep stands without
  // evidence. Supersede needs its target backed by a cited title match, so ab-2 passes and ab-9
  // does not. Confidence may be numeric text (" 0.8 " reads as 0.8) or true (1); other forms read
  // as 0, and an unknown classification resets it to 0 too.
  const std::vector<Case> cases = {
      {R"({"classification":"promote","confidence":0.59,"evidence_ids":["path:src/a.rs"]})", "needs-human",
       "promote below confidence gate (0.59)", {}, {}, 0.59, {}},
      {R"({"classification":"promote","confidence":0.6,"evidence_ids":["path:src/a.rs","nope"]})", "promote", {},
       "jiv backlog update ab-1 --priority p3", {}, 0.6, {"path:src/a.rs"}},
      {R"({"classification":"promote","confidence":0.9,"evidence_ids":["path:other","odd",7]})", "needs-human",
       "promote recommendation cited no evidence", {}, {}, 0.9, {}},
      {R"({"classification":"supersede","confidence":0.9,"evidence_ids":["path:src/a.rs"],"target":"123"})",
       "needs-human", "supersede lacks a concrete evidenced target", {}, {}, 0.9, {}},
      {R"({"classification":"supersede","confidence":0.9,"evidence_ids":["path:src/a.rs"],"target":"ab-9"})",
       "needs-human", "supersede lacks a concrete evidenced target", {}, {}, 0.9, {}},
      {R"({"classification":"supersede","confidence":0.9,"evidence_ids":["graph:title-match:ab-2"],"target":"ab-2"})",
       "supersede", {}, "jiv backlog supersede ab-2 --replaces ab-1 --reason 'validity sweep: superseded by ab-2'",
       "ab-2", 0.9, {"graph:title-match:ab-2"}},
      {R"({"classification":"promote","confidence":" 0.8 ","evidence_ids":["path:src/a.rs","path:src/a.rs"]})", "promote",
       {}, "jiv backlog update ab-1 --priority p3", {}, 0.8, {"path:src/a.rs", "path:src/a.rs"}},
      {R"({"classification":"promote","confidence":"high","evidence_ids":["path:src/a.rs"]})", "needs-human",
       "promote below confidence gate (0.00)", {}, {}, 0, {}},
      {R"({"classification":"keep","confidence":true,"evidence_ids":["odd"]})", "keep", {}, {}, {}, 1, {}},
      {R"({"classification":"needs-human","confidence":[1]})", "needs-human", {}, {}, {}, 0, {}},
      {R"({"classification":"Keep","confidence":0.9})", "needs-human", "unknown classification 'Keep'", {}, {}, 0, {}},
      {R"({"confidence":0.9})", "needs-human", "unknown classification None", {}, {}, 0, {}},
      {R"({"classification":3,"confidence":0.9})", "needs-human", "unknown classification 3", {}, {}, 0, {}},
  };
  for (const auto& c : cases) {
    const Json v = Json::parse(c.verdict);
    const ValidityRow row = validate_row(&v, p);
    EXPECT_EQ(row.classification, c.classification) << c.verdict;
    // An empty optional in the table demands that the row has no value there, so a stray note,
    // command or target also fails.
    EXPECT_EQ(row.note, c.note) << c.verdict;
    EXPECT_EQ(row.command, c.command) << c.verdict;
    EXPECT_EQ(row.target, c.target) << c.verdict;
    EXPECT_DOUBLE_EQ(row.confidence, c.confidence) << c.verdict;
    EXPECT_EQ(row.evidence_ids, c.evidence) << c.verdict;
    // Demoted verdicts keep the watermark as well; the rows of a failed analysis do not.
    EXPECT_TRUE(row.watermark);
    EXPECT_FALSE(row.stale);
  }
  // A demotion changes the classification but keeps the model's rationale for the reader.
  const Json demoted = Json::parse(R"({"classification":"promote","confidence":0.1,"rationale":"why"})");
  EXPECT_EQ(validate_row(&demoted, p).rationale, "why");
  // A null verdict stands for a node the model left out of its answer, which is not an error of
  // the whole call.
  const ValidityRow missing = validate_row(nullptr, p);
  EXPECT_EQ(missing.classification, "needs-human");
  EXPECT_EQ(missing.note, std::optional<std::string>("no analyzer result for this node"));
  EXPECT_EQ(missing.rationale, "");
}

// One row comes back per packet, in packet order, with the watermark off to set these rows apart
// from those of `validate_row`.
TEST(ValidityAnalysis, EvidenceOnlyRowsAreNotWatermarked) {
  const auto rows = evidence_only_rows({packet_with({}, "a"), packet_with({}, "b")});
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.classification, "needs-human");
    EXPECT_EQ(r.rationale, "analyzer unavailable; evidence-only");
    EXPECT_EQ(r.note, std::optional<std::string>("degraded: analyzer failed"));
    EXPECT_EQ(r.confidence, 0);
    EXPECT_FALSE(r.watermark);
  }
  EXPECT_EQ(rows[1].node_id, "b");
}

// Points the analyzer at a scripted model through the environment, with its files in a directory
// of the test's own. The environment scope sits in an optional because its values depend on
// `fake_`, which is known only once SetUp runs.
class ModelStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = t::tree() / "fake";
    fs::create_directories(fake_);
    env_.emplace(std::map<std::string, std::optional<std::string>>{
        {"JIV_LLM_STUB", t::fake_bin("validity-model").string()}, {"JIV_FAKE_DIR", fake_.string()}});
  }
  // Takes the bare results array; the FAKE_LLM_FORM knob picks the envelope it is answered in.
  void results(const std::string& text) { t::write_file(fake_ / "validity-model" / "results.json", text); }
  fs::path fake_;
  std::optional<t::EnvScope> env_;
};

TEST_F(ModelStandIn, AnswerFormsThroughTheOneShotCall) {
  results(R"([{"node_id":"ab-1","classification":"keep","confidence":0.7,"rationale":"holds"}])");
  const std::vector<EvidencePacket> packets = {packet_with({})};
  for (const char* form : {"results", "structured", "result_string"}) {
    // The knob's scope ends with each pass, so one form is in force per call.
    t::EnvScope knob("FAKE_LLM_FORM", form);
    auto r = run_validity_analysis(packets, 30.0);
    ASSERT_TRUE(r) << form << ": " << r.error();
    EXPECT_EQ((*r)["ab-1"]["rationale"], "holds") << form;
  }
  // The model saw the exact prompt.
  const std::string log = t::read_file(fake_ / "calls.jsonl");
  // The loop above made several calls, so only the first line of the log is parsed; the whole text
  // would not be a single JSON value.
  const Json first = Json::parse(log.substr(0, log.find('\n')));
  EXPECT_EQ(first["stdin"], analysis_prompt(packets));

  struct Failing {
    std::map<std::string, std::optional<std::string>> knobs;
    std::string error;
  };
  // Three layers can fail: the model reports an error in its answer, prints something that is not
  // JSON, or exits with a nonzero code. Each must surface as error text that tells them apart.
  for (const auto& f : std::vector<Failing>{
           {{{"FAKE_LLM_FORM", "is_error"}, {"FAKE_LLM_ERROR_TEXT", "rate limit hit"}}, "claude -p error: rate limit hit"},
           {{{"FAKE_LLM_GARBAGE", "<html>"}}, "analysis output is not JSON: "},
           {{{"FAKE_LLM_EXIT", "9"}, {"FAKE_LLM_STDERR", "model down"}}, "claude -p exited 9: model down"},
       }) {
    t::EnvScope knobs(f.knobs);
    auto r = run_validity_analysis(packets, 30.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(f.error, 0), 0u) << r.error();
  }
}

// By the rounding rule of `analysis_time_limit`, 0.5 becomes a bound of 1 second, not 0. Only the
// common prefix is checked, which leaves the wording of the timeout free.
TEST_F(ModelStandIn, AHangIsCutAtTheLimit) {
  t::EnvScope hang("FAKE_LLM_HANG", "1");
  auto r = run_validity_analysis({packet_with({})}, 0.5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("claude -p ", 0), 0u) << r.error();
}

TEST_F(ModelStandIn, RefusesAPromptThatIsNotTheClassifiers) {
  t::RunOptions opts;
  opts.env = {{"JIV_FAKE_DIR", fake_.string()}};
  opts.input = "classify this";
  const t::ProcResult r = t::run({t::fake_bin("validity-model").string()}, opts);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("does not open with the classifier's instruction"), std::string::npos);
}

}  // namespace
}  // namespace jiv::backlog::validity
