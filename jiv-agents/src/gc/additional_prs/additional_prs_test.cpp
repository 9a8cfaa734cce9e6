#include "gc/additional_prs/additional_prs.h"

#include <gtest/gtest.h>

namespace jiv::additional_prs {
namespace {

using json_text::Json;

TEST(AdditionalPrs, UrlsCompareTrimmedWithoutTrailingSlashInLowerCase) {
  EXPECT_EQ(normalize_url("  HTTPS://GitHub.com/O/R/pull/7/ \n"), "https://github.com/o/r/pull/7");
  EXPECT_EQ(normalize_url("https://x/pull/7//"), "https://x/pull/7/");
  EXPECT_EQ(normalize_url(""), "");
}

TEST(AdditionalPrs, AnEntryIsOpenUnlessTheGraphRecordsItFinished) {
  const std::vector<Json> rows = {
      Json{{"id", "N1"}, {"pr_url", "https://x/pull/1/"}},
      Json{{"id", "N2"}, {"pr_url", "https://x/PULL/2"}, {"merge_status", "merged"}},
      Json{{"id", "N3"}, {"pr_url", "https://x/pull/3"}},
      Json{{"pr_url", "https://x/pull/4"}},  // no id: carries nothing
      Json{{"id", "N5"}, {"pr_url", "  "}},
  };
  const auto index = primary_index(rows);
  EXPECT_EQ(index.size(), 3u);
  struct Case {
    Json entry;
    std::string node;
    bool open;
  };
  const Case cases[] = {
      {Json{{"url", "https://x/pull/9"}, {"merge_status", "merged"}}, "N1", false},
      {Json{{"url", "https://x/pull/9"}, {"merge_status", "closed"}}, "N1", false},
      {Json{{"url", "https://x/pull/9"}, {"merge_status", "Merged"}}, "N1", true},
      {Json{{"merge_status", "open"}}, "N1", true},
      {Json{{"url", 9}}, "N1", true},
      {Json("https://x/pull/1"), "N1", true},
      {Json{{"url", "https://x/pull/4"}}, "N1", true},        // only an id-less row carries it
      {Json{{"url", "https://x/pull/2"}}, "N1", false},       // its carrier is merged
      {Json{{"url", "https://x/pull/2"}}, "N2", false},
      {Json{{"url", "HTTPS://x/pull/3/"}}, "N1", false},      // another node's primary PR
      {Json{{"url", "https://x/pull/1"}}, "N1", true},        // the node's own unmerged primary
  };
  for (const auto& c : cases)
    EXPECT_EQ(additional_pr_open(c.entry, c.node, index), c.open) << c.entry.dump() << " of " << c.node;
}

}  // namespace
}  // namespace jiv::additional_prs
