// Binding a slot reference to a live pane, and pruning the seen-done marks.
#include "mux/server/rows.h"

#include <gtest/gtest.h>

namespace jiv::mux_server {
namespace {

RegistryRow row(std::optional<std::string> sid, std::optional<std::string> hsid, std::string mux, uint64_t pane) {
  RegistryRow r;
  r.session_id = std::move(sid);
  r.harness_session_id = std::move(hsid);
  r.mux_session = std::move(mux);
  r.pane = pane;
  return r;
}

TEST(MuxRows, AReferenceBindsToTheOneLivePaneOfThisSessionItNames) {
  const auto held_as = [](std::string name, std::string session) {
    return HeldWorker{std::move(name), "codex", std::move(session), "/p"};
  };
  const std::map<uint64_t, HeldWorker> held = {{7, held_as("w-held", "sess-held")},
                                               {8, held_as("twin", "t1")},
                                               {9, held_as("twin", "t2")},
                                               {10, held_as("w-gone", "sess-gone")}};
  const std::vector<RegistryRow> rows = {
      row("abc-111", std::nullopt, "other", 1),  // another mux session's pane
      row("abc-111", std::nullopt, "dev", 2),
      row("abd-222", std::nullopt, "dev", 3),
      row(std::nullopt, "harn-9", "dev", 4),
      row("dead-1", std::nullopt, "dev", 55),  // its pane is gone
      row("sess-gone", std::nullopt, "dev", 5),
  };
  const auto live = [](uint64_t p) { return p != 55 && p != 10; };
  struct Case {
    std::string ref;
    std::optional<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"sess-held", 7},
      {"  w-held\t", 7},
      {"twin", std::nullopt},  // two held panes: the rows decide, and none names it
      {"sess-gone", 5},        // the held pane is not live: the rows decide
      {"abc-111", 2},          // the first row is another session's
      {"abd", 3},              // a prefix of one session
      {"ab", std::nullopt},    // a prefix of two sessions
      {"harn-9", 4},
      {"harn", 4},
      {"dead-1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"zzz", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_local_pane(c.ref, held, rows, "dev", live), c.want) << c.ref;
}

TEST(MuxRows, AnExactSessionIdWinsOverRowsItIsAPrefixOf) {
  const std::vector<RegistryRow> rows = {row("s1-long", std::nullopt, "dev", 1), row("s1", std::nullopt, "dev", 2),
                                         row("s1-other", std::nullopt, "dev", 3)};
  EXPECT_EQ(resolve_local_pane("s1", {}, rows, "dev", [](uint64_t) { return true; }), 2u);
}

TEST(MuxRows, ASeenDoneMarkStaysOnlyWhileItsPaneIsALiveDoneRow) {
  std::vector<RegistryRow> rows;
  auto add = [&](uint64_t pane, bool done, bool exited, std::string mux = "dev") {
    RegistryRow r = row("s" + std::to_string(pane), std::nullopt, std::move(mux), pane);
    r.done = done;
    r.exited = exited;
    rows.push_back(r);
  };
  add(1, true, false);           // kept
  add(2, false, false);          // working again: forgotten
  add(3, true, true);            // exited: forgotten
  add(4, true, false);           // its pane is gone: forgotten
  add(5, false, false, "other");  // another session's row: not this server's to prune
  RegistryRow paneless;
  paneless.mux_session = "dev";
  rows.push_back(paneless);
  std::set<uint64_t> seen = {1, 2, 3, 4, 5, 6};
  prune_seen_done(seen, rows, "dev", [](uint64_t p) { return p != 4; });
  EXPECT_EQ(seen, (std::set<uint64_t>{1, 5, 6}));
}

}  // namespace
}  // namespace jiv::mux_server
