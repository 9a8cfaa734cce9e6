/*
 * Tests which values make a popup row and what copy_value reports with and without a clipboard
 * route. The route is shared by the whole process, so the copy test installs its own and clears it
 * again.
 */
#include "mux/feed/detail.h"

#include <gtest/gtest.h>

#include "mux/clipboard/clipboard.h"

namespace jiv::client::feed_detail {
namespace {

TEST(FeedDetailInfoRow, OnlyAPresentNonEmptyValueMakesARow) {
  std::vector<popup::PopupRow> rows;
  info_row(rows, "absent", std::nullopt);
  info_row(rows, "empty", std::string());
  info_row(rows, "node", std::string("n-7"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], popup::PopupRow(popup::Legend{"node", "n-7"}));
}

}  // namespace
}  // namespace jiv::client::feed_detail

namespace jiv::client::feed_detail {
namespace {

TEST(FeedDetailCopy, WithNoClientToDeliverItTheCopyFails) {
  // An empty route stands for having no client attached.
  clipboard::install({});
  std::vector<std::string> notices;
  copy_value("m-1", [&](std::string n) { notices.push_back(std::move(n)); });
  EXPECT_EQ(notices, std::vector<std::string>{"copy failed"});
  // With a client attached the text goes to the clipboard and its outcome lands there.
  std::vector<std::string> taken;
  std::vector<std::size_t> landed;
  clipboard::Route route;
  route.copier = [&](std::string_view t) -> std::optional<std::string> {
    taken.emplace_back(t);
    return "xclip";
  };
  route.terminal = [](std::string_view) { return 0; };
  route.land = [&](std::size_t n, clipboard::CopyOutcome) { landed.push_back(n); };
  // Runs the task at once on this thread, so the results can be checked without waiting.
  route.spawn = [](std::function<void()> task) { task(); };
  clipboard::install(route);
  copy_value("m-1", [&](std::string n) { notices.push_back(std::move(n)); });
  // The route's callbacks refer to local vectors, so it must not outlive the test.
  clipboard::install({});
  EXPECT_EQ(taken, std::vector<std::string>{"m-1"});
  // 3 is the length of "m-1".
  EXPECT_EQ(landed, std::vector<std::size_t>{3});
  // Still the one notice from the failed copy above.
  EXPECT_EQ(notices.size(), 1u);
}

}  // namespace
}  // namespace jiv::client::feed_detail
