// The orderings, filters and patterns the sync relies on: the markerless order
// and row form, the pending-marker walk and the two owner/repository patterns.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "pr_watch/sync/sync_canonical.h"

namespace jiv::sync_canonical {
namespace {

namespace fs = std::filesystem;

TEST(SyncOrderings, markerless_rows_newest_first_timeless_last_ties_in_their_order) {
  auto row = [](std::uint64_t n, std::string at) { return Markerless{std::string(40, 'a'), std::move(at), n}; };
  // In UTC, row 2 is 07:00 on 2 March. On 1 March, row 3 is 12:00, row 8 is half a second past
  // 11:00, and row 1 is 10:00. Rows 3 and 8 have no zone and are compared as UTC, and the leading
  // space in row 6 does not stop it being read. Rows 4 and 5 give no time and go last.
  std::vector<Markerless> rows = {row(1, "2026-03-01T10:00:00Z"), row(2, "2026-03-02T09:00:00+02:00"),
                                  row(3, "2026-03-01T12:00:00"),  row(4, ""),
                                  row(5, "yesterday"),            row(6, " 2026-03-01T11:00:00Z"),
                                  row(7, "2026-03-01T13:00:00+02:00"), row(8, "2026-03-01T11:00:00.5")};
  // newer_merge treats equal instants, and rows without a time, as ties. Only a stable sort
  // guarantees that 6 stays before 7 and 4 before 5.
  std::stable_sort(rows.begin(), rows.end(), newer_merge);
  std::vector<std::uint64_t> order;
  for (const auto& r : rows) order.push_back(r.number);
  // 7 and 6 name the same instant (11:00 UTC): they keep their incoming order.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 3, 8, 6, 7, 1, 4, 5}));
  // The leading space survives: the time is parsed for comparing only, and the row carries the
  // text as it was received.
  EXPECT_EQ(markerless_json(row(9, " 2026-03-01T11:00:00Z")).dump(),
            R"({"number":9,"sha":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","merged_at":" 2026-03-01T11:00:00Z"})");
}

// The input is in the order 1, 2, 3 and must come out as 2, 3, 1, so merged_rows has to sort by
// instant and not keep the listing order. All three share one commit id, which shows that rows are
// not merged by it.
TEST(SyncOrderings, merged_rows_sort_with_the_markerless_order) {
  nlohmann::json pulls = nlohmann::json::array();
  const char* times[] = {"2026-03-01T10:00:00Z", "2026-03-02T09:00:00+02:00", "2026-03-01T12:00:00"};
  for (int i = 0; i < 3; ++i)
    pulls.push_back({{"number", i + 1}, {"merge_commit_sha", std::string(40, 'b')}, {"merged_at", times[i]}});
  auto rows = merged_rows(pulls, 30, *time_text::parse_rfc3339("2026-03-03T00:00:00Z"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].number, 2u);
  EXPECT_EQ(rows[1].number, 3u);
  EXPECT_EQ(rows[2].number, 1u);
}

// Six names are written and two survive. Upper and lower case digits both count; 39 or 41
// characters, a ".tmp" ending and a "g" in the last place are each enough to be left out.
TEST(SyncOrderings, the_pending_walk_keeps_forty_hex_digit_names_only) {
  fs::path root = testing::tree() / "co";
  fs::path dir = root / ".jiv" / "post-merge-sync-pending";
  const std::string lower(40, 'c'), upper(40, 'D');
  for (const std::string& name : {lower, upper, std::string(39, 'c'), std::string(41, 'c'), lower + ".tmp",
                                  std::string(39, 'c') + "g"})
    testing::write_file(dir / name, "");
  auto names = drain_pending(root);
  // Directory order is not fixed, so the names are sorted before comparing. Capital letters sort
  // before small ones, which puts the D name first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{upper, lower}));
}

// remote_slug needs a github.com address with at least two path parts and returns the whole path,
// without a final slash or .git, so "owner/group/repo" stays whole. slug_from_pr_url needs /pull/
// followed by a number and returns just the first two parts: /pull/12/files gives "owner/repo",
// while /pull/x and /issues/12 give nothing.
TEST(SyncOrderings, owner_and_repository_from_remote_and_pr_addresses) {
  struct Case {
    std::string text;
    std::optional<std::string> remote, pr;
  } cases[] = {
      {"git@github.com:owner/repo.git", "owner/repo", std::nullopt},
      {"https://github.com/owner/repo/", "owner/repo", std::nullopt},
      {"https://github.com/owner/repo.git/", "owner/repo", std::nullopt},
      {"ssh://git@github.com/owner/repo", "owner/repo", std::nullopt},
      {"https://github.com/owner/group/repo", "owner/group/repo", std::nullopt},
      {"https://gitlab.com/owner/repo.git", std::nullopt, std::nullopt},
      {"https://github.com/owner", std::nullopt, std::nullopt},
      {"https://github.com/owner/repo/pull/12/files", "owner/repo/pull/12/files", "owner/repo"},
      {"https://github.com/owner/repo/issues/12", "owner/repo/issues/12", std::nullopt},
      {"https://github.com/owner/repo/pull/x", "owner/repo/pull/x", std::nullopt},
  };
  // Both functions get every address, so each row also checks that a form meant for one is handled
  // as listed by the other.
  for (const auto& c : cases) {
    EXPECT_EQ(remote_slug(c.text), c.remote) << c.text;
    EXPECT_EQ(slug_from_pr_url(c.text), c.pr) << c.text;
  }
}

}  // namespace
}  // namespace jiv::sync_canonical
