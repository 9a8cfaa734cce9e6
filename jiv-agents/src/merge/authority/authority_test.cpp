/*
 * Checks the text side of a merge grant on plain strings: the command an operator pastes into a
 * shell, and the parser that takes a subject of the form "merge-grant:{slug}#{pr}@{sha}" apart
 * again.
 */
#include "merge/authority/authority.h"

#include <gtest/gtest.h>

namespace jiv {
namespace {

TEST(MergeAuthority, GrantCommandNamesTheHead) {
  EXPECT_EQ(merge_grant::attended_grant_command("o/r", 7, "abc123"),
            "jiv backlog decide 'merge-grant:o/r#7@abc123' 'merge authorized for this head' --authority operator");
  // The command is built even from an empty slug and a one-letter head; the parser tested below
  // refuses both.
  EXPECT_EQ(merge_grant::attended_grant_command("", 1, "h"),
            "jiv backlog decide 'merge-grant:#1@h' 'merge authorized for this head' --authority operator");
  // A quote in the remote's slug stays inside the subject word.
  EXPECT_EQ(merge_grant::attended_grant_command("o/r';rm -rf ~;'", 2, "h"),
            "jiv backlog decide 'merge-grant:o/r'\"'\"';rm -rf ~;'\"'\"'#2@h' 'merge authorized for this head' "
            "--authority operator");
}

TEST(MergeAuthority, HeadGrantSubjects) {
  // Forty hex digits, either case. The refused subjects below try 39 digits, 41 digits, and 40
  // with a "g" among them.
  const std::string sha = "0123456789abcdefABCDEF0123456789abcdef01";
  EXPECT_EQ(merge_grant::parse_head_grant_subject("merge-grant:o/r#12@" + sha),
            (merge_grant::HeadGrantSubject{"o/r", 12, sha}));
  EXPECT_EQ(merge_grant::parse_head_grant_subject("merge-grant:o/r#+7@" + sha)->pr, 7);
  // The slug runs to the first "#", the PR to the first "@" after it.
  EXPECT_EQ(merge_grant::parse_head_grant_subject("merge-grant:a@b#3@" + sha)->slug, "a@b");
  for (const std::string& bad :
       {"merge-grant:o/r#12@" + sha.substr(1), "merge-grant:o/r#12@" + sha + "0", "merge-grant:#12@" + sha,
        "merge-grant:o/r#0@" + sha, "merge-grant:o/r#+@" + sha, "merge-grant:o/r#-5@" + sha,
        "merge-grant:o/r#12@" + sha.substr(1) + "g", "merge-grant:o/r#12" + sha, "Merge-grant:o/r#12@" + sha,
        "merge-grant:o/r#1 2@" + sha, std::string("deploy-key")})
    EXPECT_FALSE(merge_grant::parse_head_grant_subject(bad)) << bad;
  EXPECT_TRUE(merge_grant::is_head_grant_decision("merge authorized for this head"));
  EXPECT_FALSE(merge_grant::is_head_grant_decision("Merge authorized for this head"));
}

}  // namespace
}  // namespace jiv
