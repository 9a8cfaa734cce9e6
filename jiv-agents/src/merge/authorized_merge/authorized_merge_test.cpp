/*
 * Checks the word and text of an `Outcome` for a moved head, an armed effect and a hold.
 */
#include "merge/authorized_merge/authorized_merge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


namespace jiv::authorized_merge {
namespace {

TEST(AuthorizedMerge, each_outcome_is_told_by_its_word_and_text) {
  Outcome moved = Outcome::moved("aaa", "bbb");
  EXPECT_EQ(moved.word(), "head_changed");
  EXPECT_EQ(moved.text(), "the PR head moved from aaa to bbb between validation and the effect");
  // `landed` is given the head, and the text of an armed outcome is that head alone.
  Outcome armed = Outcome::landed(Outcome::Kind::armed, "abc123");
  EXPECT_EQ(armed.word(), "armed");
  EXPECT_EQ(armed.text(), "abc123");
  Outcome held = Outcome::of(Outcome::Kind::held, "waiting for checks");
  EXPECT_EQ(held.word(), "held");
  EXPECT_EQ(held.text(), "waiting for checks");
}

}  // namespace
}  // namespace jiv::authorized_merge
