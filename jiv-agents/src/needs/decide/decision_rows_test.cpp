// The decision row rules: the text cut, the graduation object and its
// refusals, the index key, the lanes around the cut-over, and the stored row a
// supersession names.
#include "needs/decide/decision_rows.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace jiv::decide_door {
namespace {

// Each é takes two bytes in UTF-8, so a cut at 2000 bytes would leave 1000 of them. With one é
// more, just the last is dropped. Surrounding blanks survive, since trimming is left to the
// caller.
TEST(CutDecisionText, CountsCharactersNotBytes) {
  EXPECT_EQ(cut_decision_text(std::string(2500, 'x')), std::string(2000, 'x'));
  std::string multibyte;
  for (int i = 0; i < 2000; ++i) multibyte += "é";
  EXPECT_EQ(cut_decision_text(multibyte), multibyte) << "2000 characters in 4000 bytes are kept whole";
  EXPECT_EQ(cut_decision_text(multibyte + "é"), multibyte);
  EXPECT_EQ(cut_decision_text("  keep my blanks  "), "  keep my blanks  ");
}

// One want column serves both outcomes, because a dumped object and a refusal text cannot be
// mistaken for each other. Json keeps insertion order, so the dumps also fix kind as the first
// key.
TEST(DecideGraduation, FormsAndRefusals) {
  using O = std::optional<std::string>;
  // Blanks around either word are dropped first, which is why guidance with a blank reference is
  // accepted and " file:a b " loses its outer blanks but keeps the inner one. The follow-up id is
  // lowered, while the artifact path keeps its capitals.
  const struct {
    O graduation, reference;
    std::string want;  // the object's dump, or the refusal
  } cases[] = {
      {{}, {}, R"({"kind":"guidance"})"},
      {" Guidance ", {}, R"({"kind":"guidance"})"},
      {"guidance", "  ", R"({"kind":"guidance"})"},
      {"guidance", "doc:x", "guidance takes no graduation reference"},
      {"  ENFORCED ", "test:Tests/Decide_Test.cpp", R"({"kind":"enforced","artifact":"test:Tests/Decide_Test.cpp"})"},
      {"enforced", " file:a b ", R"({"kind":"enforced","artifact":"file:a b"})"},
      {"enforced", "test: x", "enforced graduation requires file:, test:, doc:, gate:, or default:"},
      {"enforced", "test:", "enforced graduation requires file:, test:, doc:, gate:, or default:"},
      {"enforced", "url:x", "enforced graduation requires file:, test:, doc:, gate:, or default:"},
      {"should-be-enforced-but-i-did-not", "NODE:AB-12F",
       R"({"kind":"should-be-enforced-but-i-did-not","follow_up":"node:ab-12f"})"},
      {"should-be-enforced-but-i-did-not", "node:ab_12f", "should-be-enforced-but-i-did-not requires node:<id>"},
      {"should-be-enforced-but-i-did-not", {}, "should-be-enforced-but-i-did-not requires node:<id>"},
      {{}, "test:x", "graduation must be enforced, guidance, or should-be-enforced-but-i-did-not"},
      {"strict", {}, "graduation must be enforced, guidance, or should-be-enforced-but-i-did-not"},
  };
  for (const auto& c : cases) {
    auto got = decide_graduation(c.graduation, c.reference);
    EXPECT_EQ(got ? got->dump() : got.error(), c.want)
        << c.graduation.value_or("(none)") << " " << c.reference.value_or("(none)");
  }
}

// An empty _event_type is kept, whereas an absent or numeric one becomes operator_decision. An
// empty decision_id is passed over for the next id, so the fourth row ends at r-1; a numeric id
// counts as absent and leaves the key's id empty.
TEST(DecisionIndexKey, TypeAndTheFirstId) {
  const struct {
    const char* row;
    std::pair<std::string, std::string> want;
  } cases[] = {
      {R"({"_event_type":"","decision_id":"d-1"})", {"", "d-1"}},
      {R"({"decision_id":"d-1"})", {"operator_decision", "d-1"}},
      {R"({"_event_type":7,"decision_id":"d-1"})", {"operator_decision", "d-1"}},
      {R"({"_event_type":"decision_retracted","decision_id":"","retraction_id":"r-1","target_decision_id":"d-1"})",
       {"decision_retracted", "r-1"}},
      {R"({"_event_type":"decision_retracted","target_decision_id":"d-1"})", {"decision_retracted", "d-1"}},
      {R"({"decision_id":5})", {"operator_decision", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(decision_index_key(nlohmann::ordered_json::parse(c.row)), c.want) << c.row;
}

// Only operator and chat_attested look at the time: an agent row from 2020 is still coord. The
// cut-over instant itself is law and one second earlier is not. A date without a time sorts below
// the cut-over text, and a capital Operator matches no lane.
TEST(DecisionLane, AuthorityAndTheCutOver) {
  const struct {
    const char* row;
    const char* lane;
  } cases[] = {
      {R"({"authority_source":"role"})", "coord"},
      {R"({"authority_source":"agent","ts":"2020-01-01T00:00:00Z"})", "coord"},
      {R"({"authority_source":"beastmode"})", "grant"},
      {R"({"authority_source":"operator","ts":"2026-08-21T00:00:00Z"})", "law"},
      {R"({"authority_source":"chat_attested","ts":"2027-01-01T00:00:00Z"})", "law"},
      {R"({"authority_source":"operator","ts":"2026-08-20T23:59:59Z"})", "unattributed"},
      {R"({"authority_source":"operator"})", "unattributed"},
      {R"({"authority_source":"operator","ts":"2026-08-21"})", "unattributed"},
      {R"({"authority_source":"Operator","ts":"2027-01-01T00:00:00Z"})", "unattributed"},
      {R"({"authority_source":null})", "unattributed"},
      {R"({})", "unattributed"},
  };
  for (const auto& c : cases) EXPECT_EQ(decision_lane(nlohmann::ordered_json::parse(c.row)), c.lane) << c.row;
}

// A number is not converted to text, and a row that is an array gives empty text instead of an
// exception.
TEST(DecisionRowStr, TextOrEmpty) {
  const auto row = nlohmann::ordered_json::parse(R"({"a":"x","n":3})");
  EXPECT_EQ(decision_row_str(row, "a"), "x");
  EXPECT_EQ(decision_row_str(row, "n"), "");
  EXPECT_EQ(decision_row_str(row, "missing"), "");
  EXPECT_EQ(decision_row_str(nlohmann::ordered_json::array(), "a"), "");
}

TEST(SupersessionTarget, TheGreatestTimeAndIdTheLastReadOnATie) {
  // The rows parsed here carry n so that the test can tell which of several matching ids won.
  auto rows = [](std::initializer_list<const char*> texts) {
    std::vector<Json> out;
    for (const char* t : texts) out.push_back(nlohmann::ordered_json::parse(t));
    return out;
  };
  // The name " D-AB " is trimmed and lowered and so matches all three. Rows 1 and 2 share the
  // newest ts, and the stored ids decide between them in their own case; row 3 is read last but
  // loses on its older ts.
  auto v = rows({R"({"decision_id":"d-AB","ts":"2026-01-01T00:00:00Z","n":1})",
                 R"({"decision_id":"d-ab","ts":"2026-01-01T00:00:00Z","n":2})",
                 R"({"decision_id":"d-ab","ts":"2025-01-01T00:00:00Z","n":3})"});
  EXPECT_EQ((*supersession_target(v, " D-AB "))["n"], 2) << "\"d-ab\" sorts above \"d-AB\"";
  v = rows({R"({"decision_id":"d-1","ts":"2026-01-01T00:00:00Z","n":1})",
            R"({"decision_id":"d-1","ts":"2026-01-01T00:00:00Z","n":2})"});
  EXPECT_EQ((*supersession_target(v, "d-1"))["n"], 2) << "identical: the later row";
  // The retraction has the later ts and would win if its type did not exclude it.
  v = rows({R"({"_event_type":"decision_retracted","decision_id":"d-1","ts":"2027-01-01T00:00:00Z","n":1})",
            R"({"_event_type":"operator_decision","decision_id":"d-1","ts":"2026-01-01T00:00:00Z","n":2})"});
  EXPECT_EQ((*supersession_target(v, "d-1"))["n"], 2) << "a retracted decision stays a candidate, its retraction not";
  EXPECT_EQ(supersession_target(v, "d-2"), nullptr);
  EXPECT_EQ(supersession_target({}, "d-1"), nullptr);
}

}  // namespace
}  // namespace jiv::decide_door
