/*
 * Tests the parsing, folding and landing of account listings without starting a process. Literal
 * listings go through parse_accounts, parse_combos and parse_identity_cells, and failures through
 * fold_phase1 and fold_phase2. ApplyRead then sends a row of outcomes to a single view, so each of
 * its steps depends on the state the ones before it left.
 */
#include "mux/connections/connections_view.h"

#include <gtest/gtest.h>

namespace jiv::connections_view {
namespace {

using R = Result<std::string, std::string>;

TEST(ConnectionsData, ListingsParse) {
  // The first row has an unknown key, "extra", which is ignored. The second leaves out the
  // optional fields to show their defaults and has a null snapshot.
  const auto accounts = parse_accounts(
      R"([{"id":"work","harness":"claude","auth":"managed","active":true,"priority":-2,"snapshot":"s1","extra":1},
          {"id":"home","cli":"codex","auth":"oauth","snapshot":null}])");
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 2u);
  EXPECT_EQ((*accounts)[0].priority, -2);
  EXPECT_TRUE((*accounts)[0].active);
  EXPECT_EQ((*accounts)[0].snapshot, std::optional<std::string>("s1"));
  EXPECT_EQ((*accounts)[1].harness, "codex");  // "cli" stands for "harness"
  EXPECT_EQ((*accounts)[1].headroom, "unknown");
  EXPECT_FALSE((*accounts)[1].snapshot);
  struct Bad {
    const char* name;
    const char* json;
  };
  // Each listing breaks one rule, and the whole parse must give nothing.
  for (const Bad& b : {Bad{"no auth", R"([{"id":"a","harness":"claude"}])"},
                       Bad{"harness and cli", R"([{"id":"a","harness":"claude","cli":"codex","auth":"x"}])"},
                       Bad{"a key twice", R"([{"id":"a","id":"b","harness":"claude","auth":"x"}])"},
                       Bad{"a wrong type", R"([{"id":"a","harness":"claude","auth":"x","active":"yes"}])"},
                       Bad{"no array", R"({"id":"a"})"}, Bad{"no JSON", "accounts:"}})
    EXPECT_FALSE(parse_accounts(b.json)) << b.name;
  const auto combos = parse_combos(R"([{"name":"day","members":["work","home"],"strategy":"fill"},{"name":"x"}])");
  ASSERT_TRUE(combos);
  EXPECT_EQ((*combos)[0].members, (std::vector<std::string>{"work", "home"}));
  // A missing strategy stays an empty string, while a missing name, below, refuses the listing.
  EXPECT_EQ((*combos)[1].strategy, "");
  EXPECT_FALSE(parse_combos(R"([{"members":[]}])"));
}

TEST(ConnectionsData, PhaseOneFailuresInOrder) {
  struct Case {
    R accounts, combos;
    std::string want;  ///< the failure, or "" for loaded
  };
  // The second and third cases have both listings failing, which shows that the accounts failure
  // is the one reported.
  const Case cases[] = {
      {R("[]"), R("[]"), ""},
      {Err(std::string("timed out")), Err(std::string("exit 1")), "accounts list: timed out"},
      {R("nope"), Err(std::string("exit 1")), "accounts list: unparseable output"},
      {R("[]"), Err(std::string("exit 3")), "combos list: exit 3"},
      {R("[]"), R("[1]"), "combos list: unparseable output"},
  };
  for (const auto& c : cases) {
    const ReadOutcome out = fold_phase1(c.accounts, c.combos);
    if (c.want.empty()) {
      EXPECT_TRUE(std::holds_alternative<Loaded>(out));
    } else {
      ASSERT_TRUE(std::holds_alternative<Failed>(out)) << c.want;
      EXPECT_EQ(std::get<Failed>(out).message, c.want);
    }
  }
}

TEST(ConnectionsData, IdentityCells) {
  // The first line ends in spaces and a carriage return, which must not reach the identity. The
  // second has no cell and gives no pair, and the third has an empty one and does.
  const auto pairs = parse_identity_cells(
      "* work     claude  managed  identity=Ann Lee (ann@example.com)  \r\n"
      "  home     codex   oauth\n"
      "  spare    claude  api_key  identity=\n");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(*pairs, (std::vector<std::pair<std::string, std::string>>{{"work", "Ann Lee (ann@example.com)"},
                                                                      {"spare", ""}}));
  EXPECT_FALSE(parse_identity_cells("  home codex oauth\n"));
  EXPECT_FALSE(parse_identity_cells(" identity=x\n"));  // the cell begins before the third character
  // One byte that is not UTF-8 refuses the whole listing, even with a usable cell in it.
  EXPECT_FALSE(parse_identity_cells("\xff  a  identity=x\n"));
  const ReadOutcome none = fold_phase2(R("no cells\n"));
  ASSERT_TRUE(std::holds_alternative<IdentitiesFailed>(none));
  EXPECT_EQ(std::get<IdentitiesFailed>(none).message, "identity: no identity column in accounts list output");
  EXPECT_EQ(std::get<IdentitiesFailed>(fold_phase2(Err(std::string("timed out")))).message, "identity: timed out");
}

TEST(ConnectionsData, ApplyRead) {
  ConnectionsView v = open_view(3, "work");
  EXPECT_EQ(v.load_state.kind, LoadState::Kind::Loading);
  v.pending_logins = {{"work", "claude", ""}, {"late", "codex", ""}};
  // All three cursors start past the end of what is about to load, so each has to be pulled back.
  v.account_cursor = 5;
  v.combo_cursor = 4;
  v.member_cursor = 9;
  v.edited_order = std::vector<std::string>{"x"};
  v.notice = "kept";
  Account work, spare, third;
  work.id = "work";
  spare.id = "spare";
  third.id = "third";
  ComboRow day;
  day.name = "day";
  day.members = {"work", "spare"};
  apply_read(v, Loaded{{work, spare, third}, {day}});
  EXPECT_EQ(v.pending_logins, (std::vector<PendingLogin>{{"late", "codex", ""}}));  // "work" is listed now
  EXPECT_EQ(v.account_cursor, 3u);  // three accounts and one pending login
  EXPECT_EQ(v.combo_cursor, 0u);
  // The combo "day" has two members, so 9 becomes 1.
  EXPECT_EQ(v.member_cursor, 1u);
  EXPECT_FALSE(v.edited_order);
  EXPECT_EQ(v.notice, std::optional<std::string>("kept"));
  EXPECT_EQ(identity_cell(v, v.accounts[0]), "…");
  // "ghost" is no account and is passed over. "work" is not in the pairs, so its cell turns from
  // pending to "?".
  apply_read(v, Identities{{{"spare", "Sam"}, {"ghost", "nobody"}}});
  EXPECT_EQ(identity_cell(v, v.accounts[1]), "Sam");
  EXPECT_EQ(identity_cell(v, v.accounts[0]), "?");
  // A failed read keeps the lists of the last one.
  apply_read(v, Failed{"combos list: exit 1"});
  // Only the load state changes here; the three accounts from the first read remain.
  EXPECT_EQ(v.load_state.kind, LoadState::Kind::Failed);
  EXPECT_EQ(v.load_state.message, "combos list: exit 1");
  EXPECT_EQ(v.accounts.size(), 3u);
  apply_read(v, IdentitiesFailed{"identity: timed out"});
  // Sam's identity is still stored, but a failed phase hides it.
  EXPECT_EQ(identity_cell(v, v.accounts[1]), "?");
  // Every new listing starts the identities over.
  apply_read(v, Loaded{{spare}, {}});
  EXPECT_EQ(identity_cell(v, v.accounts[0]), "…");
  // With no combos there is no member list to clamp against, so the cursor goes to 0.
  EXPECT_EQ(v.member_cursor, 0u);
  apply_read(v, Loaded{{}, {}});
  EXPECT_EQ(v.account_cursor, 0u);
}

TEST(ConnectionsData, AccountIds) {
  // 64 bytes is the longest id accepted; the list below has the same letter 65 times.
  for (const std::string& ok : {std::string("a"), std::string("a-1"), std::string("work2"), std::string(64, 'x')})
    EXPECT_TRUE(valid_account_id(ok)) << ok;
  for (const std::string& bad : {std::string("1a"), std::string("Work"), std::string(""), std::string(65, 'x'),
                                 std::string("a_b"), std::string("a b")})
    EXPECT_FALSE(valid_account_id(bad)) << bad;
}

}  // namespace
}  // namespace jiv::connections_view
