/*
 * Exercises TermHarness against small sh scripts on a real pseudo-terminal. Each script blocks in
 * read, so the screen holds still while the test looks at it, until keys sends a return and
 * wait_exit collects the end.
 */
#include "mux/pty/testing/term_harness.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

using jiv::mux_pty::testing::TermHarness;

TEST(TermHarness, KeysScreenCursorModesAndResize) {
  auto h = TermHarness::start(
      24, 80,
      {"sh", "-c",
       "printf '\\033[?2004h'; stty size; trap 'stty size' WINCH; read line; echo \"got-$line-$JIV_HARNESS\"; "
       "printf 'x\\033[5;10Hy'; read again; exit 0"},
      {{"JIV_HARNESS", "env"}});
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->wait_for_screen("24 80")) << h->screen();
  EXPECT_TRUE(h->saw("\x1b[?2004h"));
  h->keys("abc\r");
  ASSERT_TRUE(h->wait_for_screen("got-abc-env")) << h->screen();
  ASSERT_TRUE(h->wait_for_screen("y"));
  // The script's 5;10 counts from one, so y lands in row 4, column 9 counting from zero, behind
  // nine blanks, and the cursor moves on to column 10.
  EXPECT_EQ(h->row(4), "         y");
  EXPECT_EQ(h->cursor(), std::make_pair(4, 10));
  h->resize(30, 100);
  ASSERT_TRUE(h->wait_for_bytes("30 100")) << h->bytes();
  h->keys("\r");
  auto status = h->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(TermHarness, FindCountsTheCellsAWideCharacterCovers) {
  // Two wide letters, then "here" at column 6 of row 2; "here" again lower down.
  auto h = TermHarness::start(
      10, 40, {"sh", "-c", "printf '\\033[3;1H\\357\\274\\252\\357\\274\\252  here\\033[6;20Hhere'; read x"});
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->wait_for_screen("here")) << h->screen();
  EXPECT_EQ(h->find("here"), std::make_pair(2, 6)) << h->screen();
  EXPECT_EQ(h->find("Ｊ"), std::make_pair(2, 0));
  // The first wide letter is followed by another, so the match starts at the second, in cell 2.
  EXPECT_EQ(h->find("Ｊ "), std::make_pair(2, 2));
  EXPECT_EQ(h->find("absent"), std::nullopt);
  EXPECT_EQ(h->find(""), std::nullopt);
  h->keys("\r");
  EXPECT_TRUE(h->wait_exit());
}
