/*
 * Checks how entries_of turns ledger text into entries: both accepted outer shapes, and the
 * tolerance for text or members of the wrong type.
 */
#include "registry/ledger/ledger.h"

#include <gtest/gtest.h>

namespace jiv::ship_ledger {
namespace {

TEST(ShipLedger, ReadsEntriesUnderTheKeyOrAsABareArray) {
  for (const char* text : {R"({"entries":[{"session_id":"s1","graph_node_id":"n-9","title":"T","worktree":"/w/x"}]})",
                           R"([{"session_id":"s1","graph_node_id":"n-9","title":"T","worktree":"/w/x"}])"}) {
    auto entries = entries_of(text);
    ASSERT_EQ(entries.size(), 1u) << text;
    EXPECT_EQ(entries[0].session_id, "s1");
    EXPECT_EQ(entries[0].graph_node_id, "n-9");
    EXPECT_EQ(entries[0].title, "T");
    EXPECT_EQ(entries[0].worktree, "/w/x");
    // A member the text leaves out stays unset instead of becoming an empty string.
    EXPECT_FALSE(entries[0].root_path);
  }
}

TEST(ShipLedger, OtherShapesAndWrongTypesReadAsAbsent) {
  for (const char* text : {"", "not json", R"({"entries":{}})", R"({"other":[]})", "7"})
    EXPECT_TRUE(entries_of(text).empty()) << text;
  // The bare 1 is dropped because it is no object, leaving one entry. The 5 and the null leave
  // their members unset, and the 2 is skipped among the sessions.
  auto entries = entries_of(R"({"entries":[1,{"session_id":5,"sessions":["a",2,"b"],"title":null}]})");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].session_id);
  EXPECT_FALSE(entries[0].title);
  EXPECT_EQ(entries[0].sessions, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(entries[0].names_session("b"));
  // The numeric session_id 5 is not converted to the text "5".
  EXPECT_FALSE(entries[0].names_session("5"));
}

}  // namespace
}  // namespace jiv::ship_ledger
