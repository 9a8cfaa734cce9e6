/*
 * Pins how registry rows are matched to addresses, how participant keys and records are built from
 * them, and how notes and votes accumulate. The tests work on small in-memory rows, so they touch
 * neither the store nor the agents home.
 */
#include "mail/chats/participants.h"

#include <gtest/gtest.h>

namespace jiv::chats {
namespace {

// "x" is an alias of the first row and the jiv_id of the second, so row order beats the kind of
// field. The empty text finds nothing even though the first row has an empty harness_session_id,
// and "X" shows that case counts.
TEST(Participants, LookupTakesTheFirstRowAnyFieldNames) {
  const std::vector<Json> rows = {
      Json{{"name", "a"}, {"aliases", {"x"}}, {"harness_session_id", ""}},
      Json{{"name", "b"}, {"jiv_id", "x"}},
      Json{{"name", "c"}, {"session_id", "ses_c"}},
  };
  struct Case {
    const char* text;
    const char* want;  // the matched row's name, null for none
  } cases[] = {{"x", "a"}, {"ses_c", "c"}, {"b", "b"}, {"", nullptr}, {"X", nullptr}};
  for (const auto& c : cases) {
    const Json* r = registry_lookup(rows, c.text);
    if (c.want == nullptr) {
      EXPECT_EQ(r, nullptr) << c.text;
    } else {
      ASSERT_NE(r, nullptr) << c.text;
      EXPECT_EQ((*r)["name"], c.want);
    }
  }
}

TEST(Participants, KeysAndResolution) {
  // An empty jiv_id is passed over, but an empty harness_session_id is still a text and wins over
  // "s1".
  EXPECT_EQ(registry_key(Json{{"jiv_id", ""}, {"harness_session_id", ""}, {"session_id", "s1"}}),
            std::optional<std::string>(""));
  EXPECT_EQ(registry_key(Json{{"jiv_id", "j"}, {"harness_session_id", "h"}}), std::optional<std::string>("j"));
  EXPECT_EQ(registry_key(Json{{"session_id", 42}, {"name", "n"}}), std::nullopt);

  const std::vector<Json> rows = {
      Json{{"name", "n42"}, {"session_id", 42}},
      Json{{"name", "p"}, {"jiv_id", "jiv-p"}, {"session_id", "abcdef-1"}},
      Json{{"name", "q"}, {"harness_session_id", "zzzzzz-1"}},
      Json{{"name", "r"}, {"harness_session_id", "zzzzzz-2"}},
  };
  // "n42" finds a row that has no text key, so the address itself comes back. "abcde" is one
  // character short of the six a prefix needs, while "abcdef" matches a session_id and yields that
  // row's jiv_id.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},               {"n42", "n42"},          {"abcde", "abcde"}, {"abcdef", "jiv-p"},
      {"zzzzzz", "zzzzzz"},  // two rows share the prefix
      {"q", "zzzzzz-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_key(c.text, rows), c.want) << c.text;
}

// Either sign of life is enough: status "live" counts although liveness says "stale".
TEST(Participants, RecordsNameAndDescribeTheirRow) {
  Json row{{"name", "alice"}, {"harness_session_id", "ses_a"}, {"status", "live"}, {"liveness", "stale"},
           {"role_level", 2}};
  Json rec = participant_row("k", &row, std::nullopt);
  EXPECT_EQ(rec["name"], "alice");
  EXPECT_EQ(rec["session_id"], "ses_a");
  EXPECT_EQ(rec["jiv_id"], nullptr);
  EXPECT_EQ(rec["live"], true);
  EXPECT_EQ(rec["role_level"], 2);
  EXPECT_EQ(rec["archive_scope"], nullptr);
  // A fraction, a negative number and a numeric text each leave the level null.
  for (const Json& level : {Json(2.5), Json(-1), Json("2")}) {
    row["role_level"] = level;
    EXPECT_EQ(participant_row("k", &row, std::nullopt)["role_level"], nullptr) << level.dump();
  }
  Json not_live{{"status", "Live"}};
  EXPECT_EQ(participant_row("k", &not_live, std::nullopt)["live"], false);
  // For a system sender the key stays the name, over both the row's name and the display text.
  Json nudger{{"name", "nudger"}};
  Json sys = participant_row("jiv/pr-nudge", &nudger, std::string("x"));
  EXPECT_EQ(sys["name"], "jiv/pr-nudge");
  EXPECT_EQ(sys["system"], true);
}

TEST(Participants, NotingTakesTheRegistryDataOnceARowComes) {
  Participants map;
  note(map, "k", nullptr, std::string("alice"));
  EXPECT_EQ(map["k"]["name"], "alice");
  // Without a row, a second display name does not replace the first.
  note(map, "k", nullptr, std::string("other"));
  EXPECT_EQ(map["k"]["name"], "alice");
  Json row{{"name", "alice-2"}, {"model", "m"}};
  // The row rebuilds the whole record, so the model arrives together with the new name.
  note(map, "k", &row, std::nullopt);
  EXPECT_EQ(map["k"]["name"], "alice-2");
  EXPECT_EQ(map["k"]["model"], "m");
}

TEST(Participants, VotesTallyPerScope) {
  ScopeVotes votes;
  vote(votes, "k", "s1", "2");
  // The older "1" still raises the count but leaves the latest at "2".
  vote(votes, "k", "s1", "1");
  vote(votes, "k", "s2", "9");
  EXPECT_EQ(votes["k"]["s1"].count, 2u);
  EXPECT_EQ(votes["k"]["s1"].latest, "2");
  EXPECT_EQ(votes["k"]["s2"].count, 1u);
  EXPECT_EQ(votes["k"]["s2"].latest, "9");
}

}  // namespace
}  // namespace jiv::chats
