#include "merge/authorized_merge/pr_facts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::authorized_merge {
namespace {

using json_text::Json;
namespace fs = std::filesystem;

// Uses EXPECT because gtest's ASSERT macros need a function returning void; bad JSON in a test
// marks it failed and carries on with a null value.
Json doc(const char* text) {
  auto d = json_text::parse(text);
  EXPECT_TRUE(d) << text;
  return d ? *d : Json();
}

const char* kHead = "0123456789abcdef0123456789abcdef01234567";

TEST(ParsePrFacts, AnswersOfPrInfo) {
  struct Case {
    const char* answer;
    std::optional<std::string> error;
  };
  // The first row has a valid number and head, yet its error must win. The others cover a number
  // that is absent, negative or a float, a head that is blank or not a string, and an answer that
  // is no object.
  for (const auto& c : std::vector<Case>{
           {R"({"error":"no PR for branch x","pr":3,"head_sha":"abc"})", "no PR for branch x"},
           {R"({"head_sha":"abc"})", "jiv do pr info carried no PR number"},
           {R"({"pr":-1,"head_sha":"abc"})", "jiv do pr info carried no PR number"},
           {R"({"pr":3.0,"head_sha":"abc"})", "jiv do pr info carried no PR number"},
           {R"({"pr":3,"head_sha":"   "})", "jiv do pr info carried no head sha for PR 3"},
           {R"({"pr":3,"head_sha":7})", "jiv do pr info carried no head sha for PR 3"},
           {R"([1,2])", "jiv do pr info carried no PR number"},
       }) {
    auto facts = parse_pr_facts(doc(c.answer));
    ASSERT_FALSE(facts) << c.answer;
    EXPECT_EQ(facts.error(), *c.error);
  }

  // The head has a space before it and a newline after it, to show that it is trimmed, and the
  // empty auto_merge object must count as enabled.
  auto full = parse_pr_facts(doc(R"({"pr":12,"head_sha":" 0123456789abcdef0123456789abcdef01234567\n",
      "head_ref":"topic","base_ref":"main","url":"https://github.com/o/r/pull/12","state":"MERGED",
      "body":"Closes x","auto_merge":{}})"));
  ASSERT_TRUE(full) << full.error();
  // The initializer is positional, so reordering the fields of PrFacts breaks this and the
  // comparisons below.
  EXPECT_EQ(*full, (PrFacts{kHead, "topic", "main", "https://github.com/o/r/pull/12", "MERGED", "Closes x", 12, true}));

  // Missing and mistyped fields: empty refs, "OPEN", no body; a null body is an empty one.
  auto bare = parse_pr_facts(doc(R"({"pr":4,"head_sha":"abc","head_ref":5,"auto_merge":null})"));
  // The numeric head_ref is dropped without an error, since only the number and the head are
  // required.
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (PrFacts{"abc", "", "", "", "OPEN", std::nullopt, 4, false}));
  struct Field {
    const char* answer;
    std::string state;
    std::optional<std::string> body;
    bool auto_merge;
  };
  // The first row shows three edges at once: an empty state is kept rather than replaced by
  // "OPEN", a null body becomes an empty one, and auto_merge set to false still reads as true
  // because it is not null.
  for (const auto& f : std::vector<Field>{
           {R"({"pr":4,"head_sha":"a","state":"","body":null,"auto_merge":false})", "", "", true},
           {R"({"pr":4,"head_sha":"a","state":3,"body":[1]})", "OPEN", "", false},
           {R"({"pr":4,"head_sha":"a","body":""})", "OPEN", "", false},
       }) {
    auto facts = parse_pr_facts(doc(f.answer));
    ASSERT_TRUE(facts) << f.answer;
    EXPECT_EQ(facts->state, f.state) << f.answer;
    EXPECT_EQ(facts->body, f.body) << f.answer;
    EXPECT_EQ(facts->auto_merge, f.auto_merge) << f.answer;
  }
}

TEST(FactsFromPulls, APullPayloadAsTheStatusReadRebuildsIt) {
  const char* pull = R"({"number":31,"headRefOid":"0123456789abcdef0123456789abcdef01234567","headRefName":"feat/x",
      "baseRefName":"dev","html_url":"https://github.com/acme/tools/pull/31","state":"OPEN","body":"",
      "auto_merge":null,"title":"x"})";
  // An empty body is valid as long as it is a string, and a key the parser does not know, such as
  // title, is ignored.
  auto facts = facts_from_pulls(doc(pull));
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(*facts, (PrFacts{kHead, "feat/x", "dev", "https://github.com/acme/tools/pull/31", "OPEN", "", 31, false}));

  // With no number in the payload, the fallback 9 is used; the missing state and refs are no
  // obstacle.
  auto numbered = facts_from_pulls(doc(R"({"headRefOid":"abc","html_url":"u","body":"b","auto_merge":{"m":1}})"), 9);
  ASSERT_TRUE(numbered);
  EXPECT_EQ(numbered->number, 9u);
  EXPECT_TRUE(numbered->auto_merge);

  struct Case {
    const char* pull;
    std::optional<std::uint64_t> fallback;
    const char* error;
  };
  // The checks run in the order number, head, then url and body, and each row passes all those
  // before the one it is meant to fail. The row with head.sha shows that only headRefOid is read,
  // and the last shows that a fallback number does not excuse a missing url.
  for (const auto& c : std::vector<Case>{
           {R"({"headRefOid":"abc","html_url":"u","body":"b"})", std::nullopt, "the pull payload carried no PR number"},
           {R"({"number":-2,"headRefOid":"abc","html_url":"u","body":"b"})", std::nullopt,
            "the pull payload carried no PR number"},
           {R"({"number":5,"head":{"sha":"abc"},"html_url":"u","body":"b"})", std::nullopt,
            "the pull payload carried no head sha for PR 5"},
           {R"({"number":5,"headRefOid":" ","html_url":"u","body":"b"})", std::nullopt,
            "the pull payload carried no head sha for PR 5"},
           {R"({"number":5,"headRefOid":"abc","html_url":"","body":"b"})", std::nullopt,
            "the pull payload predates the url/body fields"},
           {R"({"number":5,"headRefOid":"abc","html_url":"u"})", std::nullopt,
            "the pull payload predates the url/body fields"},
           {R"({"number":5,"headRefOid":"abc","html_url":"u","body":null})", std::nullopt,
            "the pull payload predates the url/body fields"},
           {R"({"headRefOid":"abc","body":"b"})", 6, "the pull payload predates the url/body fields"},
       }) {
    auto refused = facts_from_pulls(doc(c.pull), c.fallback);
    ASSERT_FALSE(refused) << c.pull;
    EXPECT_EQ(refused.error(), c.error);
  }
}

struct HeadProbe : ::testing::Test {
  fs::path fake = testing::tree() / "fake";
  fs::path dir = testing::tree() / "repo";
  // An optional, so that the variables can be set in SetUp; the scope then lives as long as the
  // fixture.
  std::optional<testing::EnvScope> env;
  void SetUp() override {
    fs::create_directories(dir);
    env.emplace(std::map<std::string, std::optional<std::string>>{{"JIV_FAKE_DIR", fake.string()},
                                                                  {"JIV_BIN", testing::fake_bin("jiv").string()}});
  }
  void answer(const std::string& text) { testing::write_file(fake / "answers" / "pr-info", text); }
};

TEST_F(HeadProbe, ReadsTheFactsJivAnswers) {
  answer(R"({"pr":7,"head_sha":"0123456789abcdef0123456789abcdef01234567","head_ref":"t","base_ref":"main",
      "url":"https://github.com/o/r/pull/7","state":"OPEN","body":"b","auto_merge":null})");
  auto facts = head_probe::read(dir, 7);
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(facts->number, 7u);
  EXPECT_EQ(facts->head_sha, kHead);
  EXPECT_EQ(facts->body, "b");
  // The log is parsed as a single JSON value, which works because this test makes just one call; a
  // second would add another line.
  auto call = json_text::parse(testing::read_file(fake / "calls.jsonl"));
  ASSERT_TRUE(call);
  // Checks that the number is passed as a separate text argument, and below that the command ran
  // in the given directory.
  EXPECT_EQ((*call)["argv"], Json::array({"do", "pr", "info", "7"}));
  EXPECT_EQ((*call)["cwd"], dir.string());
}

TEST_F(HeadProbe, EveryFailureIsItsText) {
  // No answer: the stand-in exits 1 as jiv does without a PR for the branch.
  auto none = head_probe::read(dir, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "jiv do pr info failed: jiv (stand-in): no pull request for this branch");

  answer("{not json");
  auto garbled = head_probe::read(dir, 3);
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().starts_with("jiv do pr info returned unreadable JSON: ")) << garbled.error();

  // The text arrives without any prefix because it comes from the answer's own error field, by way
  // of parse_pr_facts().
  answer(R"({"error":"gh auth expired"})");
  auto error = head_probe::read(dir, 3);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "gh auth expired");

  // Overrides the fixture's JIV_BIN with a path that does not exist, so the run itself fails. It
  // stays last because it holds until the test ends; only the "PR head" label is checked, not the
  // full wording.
  testing::EnvScope missing("JIV_BIN", (testing::tree() / "no-such-jiv").string());
  auto unrunnable = head_probe::read(dir, 3);
  ASSERT_FALSE(unrunnable);
  EXPECT_NE(unrunnable.error().find("PR head"), std::string::npos) << unrunnable.error();
}

}  // namespace
}  // namespace jiv::authorized_merge
