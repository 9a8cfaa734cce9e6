#include "merge/authority/authority.h"

#include <gtest/gtest.h>

namespace jiv {
namespace {

TEST(MergeAuthority, GrantCommandNamesTheHead) {
  EXPECT_EQ(merge_grant::attended_grant_command("o/r", 7, "abc123"),
            "jiv backlog decide 'merge-grant:o/r#7@abc123' 'merge authorized for this head' --authority operator");
  EXPECT_EQ(merge_grant::attended_grant_command("", 1, "h"),
            "jiv backlog decide 'merge-grant:#1@h' 'merge authorized for this head' --authority operator");
  // A quote in the remote's slug stays inside the subject word.
  EXPECT_EQ(merge_grant::attended_grant_command("o/r';rm -rf ~;'", 2, "h"),
            "jiv backlog decide 'merge-grant:o/r'\"'\"';rm -rf ~;'\"'\"'#2@h' 'merge authorized for this head' "
            "--authority operator");
}

}  // namespace
}  // namespace jiv
