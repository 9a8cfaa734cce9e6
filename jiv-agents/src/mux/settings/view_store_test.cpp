/*
 * Exercises the view store against real files in a test directory. The tests write raw JSON or
 * call the save functions, read the result back with read_raw, and check the typed readers, the
 * read state or the exact bytes. They separate faults confined to one member, which cost only that
 * member's value, from faults that make the whole file unreadable and block writing. The last test
 * forks two writers to check that changes to different members survive each other.
 */
#include "mux/settings/view_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::view_store {
namespace {

namespace t = jiv::testing;

// The path is worked out again on each call, so t::tree() has to give the same directory
// throughout a test, forked children included.
fs::path store() { return t::tree() / "prefs" / "mux-view.json"; }

TEST(ViewStore, MissingFileGivesEveryDefault) {
  StoreFile f = read_raw(store());
  // Missing, as distinct from Unreadable, is what allows a later save to create the file.
  EXPECT_EQ(f.state, ReadState::Missing);
  EXPECT_EQ(density(f), Density::Regular);
  EXPECT_EQ(sort(f), (AgentSort{AgentSortColumn::Status, false}));
  EXPECT_EQ(width(f), std::nullopt);
  EXPECT_EQ(feed_width(f), std::nullopt);
  EXPECT_EQ(sideline_view(f), SidelineView::Agents);
  EXPECT_TRUE(card_head(f));
  EXPECT_FALSE(board_full(f));
  EXPECT_TRUE(load(f).empty());
}

TEST(ViewStore, EachInvalidMemberTakesItsOwnFallback) {
  struct Case {
    const char* json;
    std::function<void(const StoreFile&)> check;
  };
  // Several rows put a faulty member beside a valid one, to show that the fault does not spread:
  // "Slim" falls back to Regular while width is still 30.
  std::vector<Case> cases = {
      {R"({"density":"Slim","width":30})", [](auto& f) { EXPECT_EQ(density(f), Density::Regular); EXPECT_EQ(width(f), 30); }},
      {R"({"density":"slim"})", [](auto& f) { EXPECT_EQ(density(f), Density::Slim); }},
      {R"({"sort":"squad"})", [](auto& f) { EXPECT_EQ(sort(f), (AgentSort{AgentSortColumn::Agent, false})); }},
      {R"({"sort":"attention"})", [](auto& f) { EXPECT_EQ(sort(f), AgentSort{}); }},
      {R"({"sort":{"column":"age"}})", [](auto& f) { EXPECT_EQ(sort(f), AgentSort{}); }},
      {R"({"sort":{"column":"age","direction":"descending"}})",
       [](auto& f) { EXPECT_EQ(sort(f), (AgentSort{AgentSortColumn::Age, true})); }},
      {R"({"width":-1,"feed_width":0})", [](auto& f) { EXPECT_EQ(width(f), std::nullopt); EXPECT_EQ(feed_width(f), 0); }},
      {R"({"width":70000})", [](auto& f) { EXPECT_EQ(width(f), std::nullopt); }},
      {R"({"width":80.5})", [](auto& f) { EXPECT_EQ(width(f), std::nullopt); }},
      {R"({"card_head":0,"board_full":"yes"})", [](auto& f) { EXPECT_TRUE(card_head(f)); EXPECT_FALSE(board_full(f)); }},
      {R"({"card_head":null})", [](auto& f) { EXPECT_TRUE(card_head(f)); }},
      {R"({"pinned":["a",1],"manual_order":["x","y"]})", [](auto& f) {
         EXPECT_TRUE(pinned(f).empty());
         EXPECT_EQ(manual_order(f), (std::vector<std::string>{"x", "y"}));
       }},
      {R"({"board_layout":{"columns":["A",1],"focus_pct":5},"org_mode":"graph","org_sessions":"All"})",
       [](const StoreFile& f) {
         EXPECT_EQ(board_layout(f), BoardLayout{});
         EXPECT_EQ(org_mode(f), OrgMode::Graph);
         // "All" differs from "all" only in case, which is enough for the fallback.
         EXPECT_EQ(org_sessions(f), OrgSessions::Current);
       }},
      {R"({"board_layout":{"columns":["A"],"focus_pct":70},"board_query":{"q":"x","sets":{"tag":["a"]}}})",
       [](const StoreFile& f) {
         BoardLayout layout;
         layout.columns = {"A"};
         layout.focus_pct = 70;
         EXPECT_EQ(board_layout(f), layout);
         BoardQueryPrefs want;
         want.q = "x";
         want.sets["tag"] = {"a"};
         EXPECT_EQ(board_query(f), want);
       }},
      {R"({"board_query":{"q":3},"messages_read_marks":{"c":"m","d":1}})", [](const StoreFile& f) {
         EXPECT_EQ(board_query(f), std::nullopt);
         EXPECT_TRUE(messages_read_marks(f).empty());
       }},
      {R"({"sections":{"squad:":"collapsed","other":"expanded","elsewhere":"bogus","group:g":"live_only"}})",
       [](auto& f) {
         SectionMap m = load(f);
         // Two of the four entries survive. "other" is no valid key and "bogus" no valid view,
         // while "squad:" with nothing after it is accepted.
         ASSERT_EQ(m.size(), 2u);
         EXPECT_EQ(m.at(SectionKey{SectionKey::Kind::Squad, ""}), SectionView::Collapsed);
         EXPECT_EQ(m.at(SectionKey{SectionKey::Kind::Group, "g"}), SectionView::LiveOnly);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    t::write_file(store(), c.json);
    StoreFile f = read_raw(store());
    // The state is Clean even for rows with bad values, because those are judged by the typed
    // readers and not by read_raw.
    EXPECT_EQ(f.state, ReadState::Clean);
    c.check(f);
  }
}

TEST(ViewStore, WholeFileFaultsFallBackAndAreNeverRewritten) {
  // In order: a repeated key, a version of the wrong type, sections of the wrong type, text that
  // is not JSON, and extra text after the object.
  for (const char* bad : {R"({"width":30,"width":31})", R"({"version":"1","width":30})", R"({"sections":[],"width":30})",
                          "{not json", R"({"width":30} trailing)"}) {
    SCOPED_TRACE(bad);
    t::write_file(store(), bad);
    StoreFile f = read_raw(store());
    EXPECT_EQ(f.state, ReadState::Unreadable);
    // Some of these inputs contain a valid width of 30, which must not leak out of a file that was
    // refused.
    EXPECT_EQ(width(f), std::nullopt);
    EXPECT_EQ(save_card_head(store(), false), Saved::Unreadable);
    // Comparing the bytes shows that the refused save left the file exactly as it was.
    EXPECT_EQ(t::read_file(store()), bad);
  }
  // A directory where the file should be is unreadable too, and stays.
  fs::remove(store());
  fs::create_directories(store());
  EXPECT_EQ(read_raw(store()).state, ReadState::Unreadable);
  EXPECT_EQ(save_width(store(), 3), Saved::Unreadable);
  EXPECT_TRUE(fs::is_directory(store()));
}

TEST(ViewStore, FirstWriteAndKeptMembers) {
  // The exact text pins the member order, the two members written as null when unset, and the
  // final newline.
  ASSERT_EQ(save_width(store(), 30), Saved::Stored);
  EXPECT_EQ(t::read_file(store()),
            "{\n  \"version\": 1,\n  \"sections\": {},\n  \"width\": 30,\n  \"feed_order\": null,\n"
            "  \"open_target\": null\n}\n");
  // An invalid raw value of another member rides through; an unknown member goes.
  t::write_file(store(), R"({"version":1,"sections":{"odd":"x"},"board_layout":{"columns":[1]},"zzz":true})");
  ASSERT_EQ(save_prefs(store(), Density::Slim, {AgentSortColumn::Pr, true}), Saved::Stored);
  StoreFile f = read_raw(store());
  EXPECT_EQ(density(f), Density::Slim);
  EXPECT_EQ(sort(f), (AgentSort{AgentSortColumn::Pr, true}));
  // The columns hold a number, so board_layout would give its default, yet the raw value must come
  // through a save of other members unchanged.
  EXPECT_EQ(f.at(Member::board_layout), Json::parse(R"({"columns":[1]})"));
  EXPECT_EQ(f.sections, Json::parse(R"({"odd":"x"})"));
  EXPECT_EQ(t::read_file(store()).find("zzz"), std::string::npos);
  // Sections merge entry by entry; an empty map touches nothing.
  std::string before = t::read_file(store());
  EXPECT_EQ(save(store(), {}), Saved::Stored);
  EXPECT_EQ(t::read_file(store()), before);
  ASSERT_EQ(save(store(), {{SectionKey{SectionKey::Kind::Squad, "/w"}, SectionView::LiveOnly}}), Saved::Stored);
  // "odd" is no valid section key and load would skip it, but merging keeps it beside the new
  // entry.
  EXPECT_EQ(read_raw(store()).sections, Json::parse(R"({"odd":"x","squad:/w":"live_only"})"));
}

TEST(ViewStore, TwoProcessesWritingDifferentMembersKeepBoth) {
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = fork();
    // Child 0 writes only width and child 1 only card_head, so any lost value must come from the
    // other process's write.
    if (pid == 0) {
      // A write that could not take the lock in time is dropped; a busy machine
      // may do that, so each write is tried until it lands or is refused otherwise.
      for (int i = 0; i < 20; ++i) {
        Saved r = Saved::Dropped;
        for (int tries = 0; tries < 200 && r == Saved::Dropped; ++tries)
          r = k == 0 ? save_width(store(), static_cast<uint16_t>(i)) : save_card_head(store(), i % 2 == 0);
        // The children leave through _exit, so they do not run the exit handlers and buffered
        // output inherited from the test process. The status carries the result, since a failed
        // expectation in a child would not reach the parent.
        if (r != Saved::Stored) _exit(1);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  // Both children must have ended before the file is read, or the final values would not be
  // settled.
  for (pid_t p : kids) {
    int st = 0;
    waitpid(p, &st, 0);
    // The exit status is meaningful only after a normal exit, so WIFEXITED is tested first.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  StoreFile f = read_raw(store());
  // The last round has i = 19, so width ends at 19 and card_head at 19 % 2 == 0, which is false.
  // As card_head defaults to true, false also proves that the stored value was kept.
  EXPECT_EQ(width(f), 19);
  EXPECT_FALSE(card_head(f));
}

}  // namespace
}  // namespace jiv::view_store
