#include "board/prs/binding_verdicts.h"

#include <gtest/gtest.h>

namespace jiv::org_board::prs {
namespace {

using json_text::Json;
using Ids = std::vector<std::string>;

Json j(const char* text) { return *json_text::parse(text); }

TEST(PrBindingKeys, EachKindOfEvidence) {
  const std::vector<Json> nodes{
      j(R"({"id":"nd-12cd","pr_number":7,"pr_url":"https://github.com/O/R/pull/7"})"),
      j(R"({"id":"nd-34ef","additional_prs":[{"number":7,"url":" HTTPS://github.com/o/r/pull/7/ "}]})"),
      j(R"({"id":"nd-56ab","pr_number":7,"pr_url":"https://github.com/o/other/pull/7"})"),
      j(R"({"id":"nd-78cd","pr_number":8,"pr_url":"https://github.com/o/r/pull/7"})"),
      j(R"({"id":"nd-9abc"})"),
      j(R"({"id":5,"pr_number":7,"pr_url":"https://github.com/o/r/pull/7"})"),
  };
  struct Case {
    std::string head;
    std::optional<std::string> url, body;
    Ids branch, backref, trailer;
  };
  const Case cases[] = {
      // Only ids that exist among the rows; the branch may name several.
      {"feature/nd-12cd-nd-ffff-x", std::nullopt, std::nullopt, {"nd-12cd"}, {}, {}},
      {"bugfix/nd-12cd-nd-9abc", std::nullopt, std::nullopt, {"nd-12cd", "nd-9abc"}, {}, {}},
      // The URL compares after trimming, cutting "?"/"#", dropping "/" and case; the number must match too.
      {"topic", "https://github.com/o/r/pull/7?tab=files", std::nullopt, {}, {"nd-12cd", "nd-34ef"}, {}},
      {"topic", "https://github.com/o/r/pull/7#top", std::nullopt, {}, {"nd-12cd", "nd-34ef"}, {}},
      {"topic", "https://github.com/o/r/pull/70", std::nullopt, {}, {}, {}},
      // No URL: no back-pointer read; no body: no trailer read.
      {"topic", std::nullopt, std::nullopt, {}, {}, {}},
      {"topic", std::nullopt, "Work.\n\nFixes nd-9abc, nd-0000\n", {}, {}, {"nd-9abc"}},
      {"topic", std::nullopt, "Fixes: nd-9abc\nFixes nd-12cd\n", {}, {}, {"nd-12cd"}},
  };
  for (const auto& c : cases) {
    const PrBinding b = pr_binding_keys(7, c.head, c.url, c.body, nodes);
    EXPECT_EQ(b.branch_ids, c.branch) << c.head << " " << c.url.value_or("-");
    EXPECT_EQ(b.backref_ids, c.backref) << c.head << " " << c.url.value_or("-");
    EXPECT_EQ(b.trailer_ids, c.trailer) << c.body.value_or("-");
  }
}

struct Want {
  std::int64_t number;
  std::string verdict;
  std::optional<std::string> node;
  std::optional<std::string> detail;
  std::string evidence;
};

void expect_verdicts(const std::vector<Json>& prs, const std::vector<Json>& nodes, const std::vector<Want>& want,
                     const char* label) {
  const auto got = pr_binding_verdicts(prs, nodes);
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].pr_number, want[i].number) << label;
    EXPECT_EQ(got[i].verdict, want[i].verdict) << label << " #" << want[i].number;
    EXPECT_EQ(got[i].node_id, want[i].node) << label << " #" << want[i].number;
    EXPECT_EQ(got[i].detail, want[i].detail) << label << " #" << want[i].number;
    EXPECT_EQ(got[i].evidence, want[i].evidence) << label << " #" << want[i].number;
  }
}

TEST(PrBindingVerdicts, EveryVerdictAndDetail) {
  const std::vector<Json> nodes{
      j(R"({"id":"nd-12cd","pr_number":7})"),
      j(R"({"id":"nd-34ef","pr_number":99})"),
      j(R"({"id":"nd-56ab","pr_number":9,"pr_url":"https://github.com/o/r/pull/9"})"),
      j(R"({"id":"nd-78cd","additional_prs":[{"number":9,"url":"https://github.com/o/r/pull/9"}]})"),
      j(R"({"id":"nd-9abc","pr_number":11,"pr_url":"https://github.com/o/r/pull/11"})"),
      j(R"({"id":"nd-aaaa"})"),
  };
  struct Case {
    const char* label;
    const char* pr;
    Want want;
  };
  const Case cases[] = {
      {"bound by branch", R"({"number":7,"headRefName":"feature/nd-12cd-x","isCrossRepository":false})",
       {7, "bound", "nd-12cd", std::nullopt, "branch"}},
      {"branch without back-pointer", R"({"number":8,"headRefName":"feature/nd-34ef"})",
       {8, "missing", "nd-34ef", "nd-34ef resolved via branch but does not point back at #8", "branch"}},
      // Two branch ids: ambiguous whatever the back-pointers say.
      {"two branch ids",
       R"({"number":9,"headRefName":"x/nd-12cd-nd-34ef","url":"https://github.com/o/r/pull/9"})",
       {9, "ambiguous", std::nullopt, "branch names 2 real nodes: nd-12cd nd-34ef", "branch"}},
      {"two back-pointers", R"({"number":9,"headRefName":"topic","url":"https://github.com/o/r/pull/9"})",
       {9, "ambiguous", std::nullopt, "2 nodes carry this PR: nd-56ab nd-78cd", "backref"}},
      {"bound by back-pointer", R"({"number":11,"headRefName":"topic","url":"https://github.com/o/r/pull/11/"})",
       {11, "bound", "nd-9abc", std::nullopt, "backref"}},
      {"trailer without back-pointer", R"({"number":12,"headRefName":"topic","body":"Fixes nd-aaaa"})",
       {12, "missing", "nd-aaaa", "nd-aaaa resolved via trailer but does not point back at #12", "trailer"}},
      {"two trailer ids", R"({"number":12,"headRefName":"topic","body":"Fixes nd-aaaa nd-12cd"})",
       {12, "ambiguous", std::nullopt, "trailer names 2 real nodes: nd-aaaa nd-12cd", "trailer"}},
      {"untracked, empty url, body key",
       R"({"number":13,"headRefName":"feature/nd-ffff","url":"","body":"no lines"})",
       {13, "untracked", std::nullopt,
        "branch 'feature/nd-ffff' names no real node; no url, back-pointer not read; body carries no closure line",
        ""}},
      {"untracked, url, no body key", R"({"number":14,"headRefName":"topic","url":"https://github.com/o/r/pull/14"})",
       {14, "untracked", std::nullopt,
        "branch 'topic' names no real node; no node carries #14 at https://github.com/o/r/pull/14; body not "
        "supplied, trailer not read",
        ""}},
  };
  for (const auto& c : cases) expect_verdicts({j(c.pr)}, nodes, {c.want}, c.label);
}

TEST(PrBindingVerdicts, SiblingsAndRowsLeftOut) {
  const std::vector<Json> nodes{j(R"({"id":"nd-12cd","pr_number":30})"), j(R"({"id":"nd-34ef"})"),
                                j(R"({"id":"nd-5555","pr_number":33,"pr_url":"https://github.com/o/r/pull/33"})")};
  // Siblings come before the back-pointer test: #30, which the node points back
  // at, is ambiguous too. A trailer claims only when nothing else binds.
  const std::vector<Json> prs{
      j(R"({"number":31,"headRefName":"feature/nd-12cd-b"})"),
      j(R"({"number":30,"headRefName":"feature/nd-12cd-a"})"),
      j(R"({"number":32,"headRefName":"topic","body":"Fixes nd-12cd"})"),
      j(R"({"number":33,"headRefName":"topic","url":"https://github.com/o/r/pull/33","body":"Fixes nd-12cd"})"),
      j(R"({"number":40,"headRefName":"one","body":"Fixes nd-34ef"})"),
      j(R"({"number":41,"headRefName":"two","body":"Fixes nd-34ef"})"),
      // Left out: cross-repository, empty or missing head, a number that is not an integer.
      j(R"({"number":50,"headRefName":"feature/nd-12cd","isCrossRepository":true})"),
      j(R"({"number":51,"headRefName":""})"),
      j(R"({"number":52})"),
      j(R"({"number":53.0,"headRefName":"feature/nd-12cd"})"),
      j(R"({"number":"54","headRefName":"feature/nd-12cd"})"),
  };
  const std::string twelve = "nd-12cd has 3 open PRs: #30, #31, #32";
  expect_verdicts(prs, nodes,
                  {{31, "ambiguous", "nd-12cd", twelve, "sibling"},
                   {30, "ambiguous", "nd-12cd", twelve, "sibling"},
                   {32, "ambiguous", "nd-12cd", twelve, "sibling"},
                   {33, "bound", "nd-5555", std::nullopt, "backref"},
                   {40, "ambiguous", "nd-34ef", "nd-34ef has 2 open PRs: #40, #41", "sibling"},
                   {41, "ambiguous", "nd-34ef", "nd-34ef has 2 open PRs: #40, #41", "sibling"}},
                  "siblings");
}

}  // namespace
}  // namespace jiv::org_board::prs
