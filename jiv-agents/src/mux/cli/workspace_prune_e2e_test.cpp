// The workspace prune verb as a script meets it through the built `jiv`: its
// refusals, the dry run that writes nothing, the real run with its receipt, the
// run that changes no record while a server cannot be asked, and the reload it
// sends a real server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "mux/cli/testing/cli_run.h"
#include "mux/store/squad_store.h"

namespace jiv::mux_cli {
namespace {

namespace fs = std::filesystem;
namespace store = squad_store;
using Json = nlohmann::ordered_json;
using testing::agents_home;
using testing::jiv_run;

// Each record gets the same origin and creation time, so the squads in these tests differ in name,
// key and members alone. One with an empty `name` is printed by its key, as in `<key:kdead>`.
store::StoredSquad squad(std::string name, std::string key, std::vector<store::StoredMember> members) {
  store::StoredSquad s;
  s.name = std::move(name);
  s.key = std::move(key);
  s.origins = {"/nonexistent/jiv-prune-origin"};
  s.created_at = "2026-01-01T00:00:00Z";
  s.members = std::move(members);
  return s;
}

// Sets the attach id and leaves the worker name at its default; `worker` does the reverse. That
// split decides what a prune without a server can conclude about the member.
store::StoredMember attach(std::string id, bool tombstone = false) {
  store::StoredMember m;
  m.attach_id = std::move(id);
  m.tombstone = tombstone;
  return m;
}

store::StoredMember worker(std::string name) {
  store::StoredMember m;
  m.worker = std::move(name);
  return m;
}

fs::path squads_file() { return agents_home() / "squads.json"; }

// With neither the registry nor the roster there, an attach id nothing shows
// alive is dead; a bare worker name stays undecided.
void write_store() {
  store::StoreFile f;
  // One squad per outcome: `kdead` has two dead members and goes, `web` is skipped because it is
  // named, and `kmixed` stays because `w-undecided` cannot be judged. The expected counts below
  // come from this mix, so a change here changes those strings too.
  f.squads = {squad("", "kdead", {attach("0000000a"), attach("0000000b", true)}),
              squad("web", "", {attach("0000000c", true)}),
              squad("", "kmixed", {attach("0000000d"), worker("w-undecided")})};
  jiv::testing::write_file(squads_file(), *store::write_document(f));
}

// The store is filled first so that there is something a run could damage; each refusal must give
// exit 2, one exact stderr line and an empty stdout, and the file must end byte for byte as it
// began.
TEST(WorkspacePruneVerb, BadWordsAreRefusedBeforeAnythingIsRead) {
  write_store();
  const std::string before = jiv::testing::read_file(squads_file());
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // The first case puts the bad word after a valid one, the second shows the tab echoed as a
  // backslash and a `t`, and the third is a lone 0xFF byte, which is refused without being echoed.
  const Case cases[] = {
      {{"--dry-run", "--frob"}, "jiv mux workspace prune: unknown argument \"--frob\"\n"},
      {{"a\tb"}, "jiv mux workspace prune: unknown argument \"a\\tb\"\n"},
      {{std::string("\xff")}, "jiv mux workspace prune: non-UTF-8 argument\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"mux", "workspace", "prune"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const auto r = jiv_run(args);
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(jiv::testing::read_file(squads_file()), before);
}

TEST(WorkspacePruneVerb, ADryRunReportsWhatARealRunThenDoes) {
  write_store();
  const std::string before = jiv::testing::read_file(squads_file());
  // Both runs must print the same counts, so the shared part of the summary is written once, with
  // `{}` standing where the verb's tense differs.
  const std::string summary_tail =
      " 1 workspace(s); tabs {} 0 (skipped named 0, kept 0 = last-in-workspace 0, not-pristine 0, zero-pane 0, "
      "unreachable 0, server reachable 0/0); kept 1 (liveness unknown); skipped 1 named (pass --include-named); ";
  // Works on a copy, so the template can be filled once with `would close` and once with `closed`.
  auto tail = [&](const char* close) {
    std::string s = summary_tail;
    s.replace(s.find("{}"), 2, close);
    return s;
  };
  const auto dry = jiv_run({"mux", "workspace", "prune", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.err, "");
  // The 4 equals the attach ids `write_store` records: two in `kdead`, one in `web` and one in
  // `kmixed`. The member kept as unknown is `w-undecided`.
  EXPECT_EQ(dry.out, "would prune <key:kdead> origins=/nonexistent/jiv-prune-origin members=2 - every recorded member "
                     "is dead\ndry-run: no changes written\nwould prune" +
                         tail("would close") +
                         "would reap 4 dead member(s) from surviving workspaces; kept 1 unknown member(s)\n");
  EXPECT_EQ(jiv::testing::read_file(squads_file()), before);

  // Runs on the store the dry run left untouched, which is why its counts can be held to the same
  // summary.
  const auto real = jiv_run({"mux", "workspace", "prune"});
  EXPECT_EQ(real.exit_code, 0) << real.err;
  EXPECT_EQ(real.out, "pruned <key:kdead> origins=/nonexistent/jiv-prune-origin members=2 - every recorded member is "
                      "dead\npruned" +
                          tail("closed") +
                          "reaped 4 dead member(s) from surviving workspaces; kept 1 unknown member(s); refreshed 0 "
                          "session(s)\n");
  // Reads the file back through the store's own parser, so the checks are on records and not on
  // formatting.
  const auto after = store::read_document(jiv::testing::read_file(squads_file()));
  ASSERT_TRUE(after.has_value());
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(after->squads.size(), 2u);
  EXPECT_EQ(after->squads[0].name, "web");
  EXPECT_TRUE(after->squads[0].members.empty()) << "a skipped named workspace still loses its dead members";
  // `kmixed` lost `0000000d` but keeps its undecided worker, and that member keeps the workspace.
  EXPECT_EQ(after->squads[1].members, (std::vector<store::StoredMember>{worker("w-undecided")}));

  // Nothing is left to remove; the receipt says so.
  const auto again = jiv_run({"mux", "workspace", "prune", "--json"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  const Json j = Json::parse(again.out);
  EXPECT_EQ(j["pruned"], Json::array());
  EXPECT_EQ(j["kept_unknown"], 1);
  EXPECT_EQ(j["skipped_named"], 1);
  EXPECT_EQ(j["members_reaped"], 0);
  // With no session to probe, none failed to answer, so zero out of zero counts as reachable.
  EXPECT_EQ(j["server_reachable"], true);
  EXPECT_EQ(j["notice"], nullptr);
  // A real run carries the key even with nobody to tell; a dry run leaves it out.
  EXPECT_EQ(j["refreshed"], Json::array());
  // `ordered_json` keeps the order of the text, so this pins `pruned` as the first key printed.
  EXPECT_EQ(j.begin().key(), "pruned");
}

TEST(WorkspacePruneVerb, TheReceiptNamesEachPrunedWorkspaceAndWhy) {
  store::StoreFile f;
  f.squads = {squad("old", "", {attach("0000000a")})};
  jiv::testing::write_file(squads_file(), *store::write_document(f));
  const auto r = jiv_run({"mux", "workspace", "prune", "-J", "--include-named", "--dry-run"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const Json j = Json::parse(r.out);
  // Comparing the dumped text pins the key order inside an entry as well as the values, and shows
  // that a missing key is written as an empty string.
  EXPECT_EQ(j["pruned"].dump(), R"([{"name":"old","key":"","origins":["/nonexistent/jiv-prune-origin"],)"
                                R"("members":1,"reason":"every recorded member is dead"}])");
  EXPECT_EQ(j["dry_run"], true);
  // Tested with `contains`, since `[]` on a const object must not be given a key that is absent.
  EXPECT_FALSE(j.contains("refreshed")) << "a dry run reloads nothing";
}

// Uses the same store that loses records in the dry-run test's real run, so unchanged bytes here
// come from the unreachable session. The blocked run still exits 0 and reports the reason on
// stderr and in the receipt.
TEST(WorkspacePruneVerb, AServerThatCannotBeAskedBlocksEveryRecordChange) {
  write_store();
  const std::string before = jiv::testing::read_file(squads_file());
  // A socket file nothing listens on: the session is listed and cannot be asked.
  jiv::testing::write_file(testing::mux_dir() / "gone.sock", "");
  const auto r = jiv_run({"mux", "workspace", "prune", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "jiv mux workspace prune: server liveness incomplete for session(s) gone; no workspace records "
                   "changed\n");
  const Json j = Json::parse(r.out);
  EXPECT_EQ(j["server_reachable"], false);
  EXPECT_EQ(j["sessions_unreachable"], Json::array({"gone"}));
  EXPECT_EQ(j["pruned_count"], 0);
  EXPECT_FALSE(j.contains("refreshed"));
  EXPECT_EQ(jiv::testing::read_file(squads_file()), before);
}

// `cleanup` is declared before the server starts, so it is destroyed on every way out of the test,
// an early ASSERT return included.
TEST(WorkspacePruneVerb, ARealRunTellsTheLiveServerToReload) {
  testing::StartedServer cleanup;
  // The long sleep keeps the pane, and with it the session, alive while the prune runs.
  auto run = jiv_run({"mux", "pane", "run", "--", "sh", "-c", "sleep 120"}, testing::server_env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Replaces the whole file, so it follows the server's start and puts the test's squads in place
  // just before the prune.
  write_store();
  const auto r = jiv_run({"mux", "workspace", "prune", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const Json j = Json::parse(r.out);
  EXPECT_EQ(j["sessions_probed"], 1);
  EXPECT_EQ(j["server_reachable"], true);
  // Guards the `[0]` below; the receipt is printed on failure.
  ASSERT_EQ(j["refreshed"].size(), 1u) << r.out;
  EXPECT_EQ(j["refreshed"][0]["session"], "main");
  EXPECT_EQ(j["reload_failed"], Json::array());
  // The live pane's own workspace is judged by the same rules; the ones this
  // test wrote are pruned as without a server.
  const auto after = store::read_document(jiv::testing::read_file(squads_file()));
  ASSERT_TRUE(after.has_value());
  // Other workspaces may be in the file now, so the check is that `kdead` is gone, not how many
  // remain.
  for (const auto& s : after->squads) EXPECT_NE(s.key, "kdead");
}

}  // namespace
}  // namespace jiv::mux_cli
