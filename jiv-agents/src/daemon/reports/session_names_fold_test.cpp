/*
 * Tests the alias folding at two levels. The pure steps work on a registry built in memory, while
 * the full pass runs on a names file and a stored registry in the test tree and is judged by rows,
 * events and whether the store exists. Each test builds its own rows, and the full pass is run
 * twice where a repeat must change nothing.
 */
#include "daemon/reports/session_names_fold.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "daemon/reports/testing/report_fixture.h"

namespace jiv::session_names_fold {
namespace {

using namespace daemon::testing;
using json_text::Json;

// Without the last argument the row has no harness session and can be matched by its short id
// only.
state::RegistryEntry row(const std::string& name, const std::string& short_id, const std::string& cwd,
                         std::optional<std::string> hsid = std::nullopt) {
  auto r = row_named(name);
  r.short_id = short_id;
  r.cwd = cwd;
  r.harness_session_id = std::move(hsid);
  return r;
}

TEST(SessionNamesFold, PairsSkipEmptyKeysNonStringsAndBlanks) {
  auto pairs = pairs_of(Json::parse(R"({"s1":"  Payments ","":"x","s2":5,"s3":"   ","s4":"Ops"})"));
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"s1", "Payments"}, {"s4", "Ops"}}));
  EXPECT_TRUE(pairs_of(Json::array()).empty());
}

TEST(SessionNamesFold, FoldIntoMatchesSessionOrShortIdAndSkipsTakenNames) {
  state::Registry reg;
  reg.agents = {row("a", "aa11", "/w", "sess-a"), row("b", "bb22", "/w", "sess-b"), row("c", "cc33", "/w")};
  reg.agents[2].aliases = {"Taken"};
  // Only the first two pairs add anything. "Taken" and "c" belong to the third row, "b" is the
  // row's own name, "nobody" matches no row, and "Payments" went to the first row two steps
  // earlier in the same call.
  size_t n = fold_into(reg, {{"sess-a", "Payments"},
                             {"bb22", "Billing"},
                             {"sess-b", "Taken"},
                             {"sess-a", "c"},
                             {"sess-b", "b"},
                             {"nobody", "Ghost"},
                             {"sess-b", "Payments"}});
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(reg.agents[0].aliases, std::vector<std::string>{"Payments"});
  EXPECT_EQ(reg.agents[1].aliases, std::vector<std::string>{"Billing"});
  EXPECT_EQ(reg.agents[2].aliases, std::vector<std::string>{"Taken"});
}

TEST(SessionNamesFold, DefaultAliasesFromTheDirectoryAndShortId) {
  state::Registry reg;
  // Three rows gain an alias: a, b and d. Row e has no short id, and row f would get
  // "billing-1234", which is taken.
  reg.agents = {row("a", "ab12cd34", "/work/billing"), row("b", "ef56", "/"),   row("c-99aa", "99aa", "/work/billing"),
                row("d", "77bb", "/other/billing/"),   row("e", "", "/work/x"), row("billing-1234", "", "/w"),
                row("f", "1234", "/q/billing")};
  size_t n = mint_default_aliases(reg);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(reg.agents[0].aliases, std::vector<std::string>{"billing-ab12cd34"});
  EXPECT_EQ(reg.agents[1].aliases, std::vector<std::string>{"session-ef56"});
  EXPECT_TRUE(reg.agents[2].aliases.empty());  // its name already ends with the short id
  EXPECT_EQ(reg.agents[3].aliases, std::vector<std::string>{"billing-77bb"});
  EXPECT_TRUE(reg.agents[4].aliases.empty());
  EXPECT_TRUE(reg.agents[6].aliases.empty());  // billing-1234 is already a row's name
  EXPECT_EQ(mint_default_aliases(reg), 0u);    // a second run adds nothing
}

// The file sits in the mux directory below .jiv, so this path has to agree with the one the code
// under test builds.
std::filesystem::path names_file() { return jiv::testing::tree() / "home/.jiv/mux/session-names.json"; }

TEST(SessionNamesFold, OneEventCountsBothKinds) {
  seed_rows({row("a", "aa11", "/w/one", "sess-a"), row("b", "bb22", "/w/two", "sess-b"), row("c", "cc33", "/w/three")});
  jiv::testing::write_file(names_file(), R"({"sess-a":"Payments","bb22":"Billing"})");
  auto ctx = report_ctx();
  fold_session_names(ctx.home, ctx.emitter);
  auto events = journaled();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "session_aliases_merged");
  // Two names from the file plus three default aliases. "Payments" does not end in "aa11", so row
  // a gets both kinds.
  EXPECT_EQ(json_text::compact_dumps(events[0].second), R"({"count":5})");
  EXPECT_EQ(stored_row("a").aliases, (std::vector<std::string>{"Payments", "one-aa11"}));
  fold_session_names(ctx.home, ctx.emitter);
  EXPECT_EQ(journaled().size(), 1u);  // nothing new the second time
}

TEST(SessionNamesFold, NoUsableFileMintsNothing) {
  seed_rows({row("a", "aa11", "/w/one")});
  auto ctx = report_ctx();
  for (const char* text : {"", "not json", "[1]", R"({"x":5,"":"n"})"}) {
    // The empty text stands for no file at all: nothing is written in that round, so the first
    // pass runs with the file absent.
    if (*text) jiv::testing::write_file(names_file(), text);
    fold_session_names(ctx.home, ctx.emitter);
    EXPECT_TRUE(stored_row("a").aliases.empty()) << text;
  }
  EXPECT_TRUE(journaled().empty());
}

// The names file is read and parsed before any registry transaction: a file
// that gives nothing to fold opens none (the store is never even created).
TEST(SessionNamesFold, TheFileIsReadBeforeTheTransactionIsOpened) {
  // No rows are seeded, since the test relies on the store not existing yet.
  auto ctx = report_ctx();
  const auto db = jiv::testing::tree() / "home/.jiv/db";
  for (const char* text : {"not json", R"({"only":7})"}) {
    jiv::testing::write_file(names_file(), text);
    fold_session_names(ctx.home, ctx.emitter);
    EXPECT_FALSE(std::filesystem::exists(db)) << text;
  }
  // No row matches "s", but one usable pair is enough to open the transaction.
  jiv::testing::write_file(names_file(), R"({"s":"Name"})");
  fold_session_names(ctx.home, ctx.emitter);
  EXPECT_TRUE(std::filesystem::exists(db));
}

}  // namespace
}  // namespace jiv::session_names_fold
