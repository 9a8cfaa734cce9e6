/*
 * Checks the journal reading at three levels: parsing event text, gathering it from segments, live
 * file or store, and keeping a cache current. Small builders write one JSON event per line, and
 * each test that needs files works in its own directory under the test tree. The cache test
 * compares against a full scan after each step, so both ways of reading must agree.
 */
#include "mux/agents/spawn_journal.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "journal/event_store/append.h"

namespace jiv::mux_agents::spawn_journal {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// The data goes in unquoted as raw JSON, so a caller can pass null, an array or a wrong type. The
// line feed at the end lets events be joined with "+".
std::string ev(const std::string& type, const std::string& data, const std::string& ts = "2026-01-01T00:00:00Z") {
  return R"({"ts":")" + ts + R"(","type":")" + type + R"(","source":"agents","data":)" + data + "}\n";
}
// The defaults give a spawn that is held under ("codex", "s1"), the key most removal events below
// refer to.
std::string spawned(const std::string& name, const std::string& provider = "codex", const std::string& sid = "s1",
                    const std::string& substrate = "pane") {
  return ev("agent_spawned", R"({"name":")" + name + R"(","substrate":")" + substrate + R"(","harness_session_id":")" +
                                 sid + R"(","provider":")" + provider + R"(","cwd":"/p"})");
}

// Each case lists its events in order and then the expected held workers, spawned names, identity
// removals and reaped names. Pairs such as the spawn before and after a removal show that order
// matters. Spawned names stay recorded after a removal, so "w1" remains there when nothing is
// held.
TEST(ParseJournalEvents, HeldWorkersAndMarkers) {
  const HeldWorker w1{"w1", "codex", "s1", "/p"};
  struct Case {
    const char* name;
    std::string text;
    std::vector<HeldWorker> held;
    std::set<std::string> spawned;
    std::map<std::string, std::string> removals;
    std::vector<std::string> reaped;
  } cases[] = {
      {"spawn holds", spawned("w1"), {w1}, {"w1"}, {}, {}},
      {"headless spawn holds nothing", spawned("w1", "codex", "s1", "headless"), {}, {"w1"}, {}, {}},
      {"no provider", ev("agent_spawned", R"({"name":"w1","substrate":"pane","harness_session_id":"s1"})"), {}, {"w1"}, {}, {}},
      {"removed by harness", spawned("w1") + ev("agent_removed", R"({"harness":"codex","harness_session_id":"s1"})"), {},
       {"w1"}, {}, {}},
      {"removed by provider", spawned("w1") + ev("agent_removed", R"({"provider":"codex","harness_session_id":"s1"})"),
       {}, {"w1"}, {}, {}},
      {"null harness removes nothing",
       spawned("w1") + ev("agent_removed", R"({"harness":null,"provider":"codex","harness_session_id":"s1"})"), {w1},
       {"w1"}, {}, {}},
      {"resumable reap keeps the worker",
       spawned("w1") + ev("agent_row_reaped", R"({"resumable":true,"name":"w1","harness":"codex","harness_session_id":"s1","basis":"b"})"),
       {w1}, {"w1"}, {}, {"w1"}},
      {"string true removes",
       spawned("w1") + ev("agent_row_reaped", R"({"resumable":"true","name":"w1","harness":"codex","harness_session_id":"s1"})"),
       {}, {"w1"}, {}, {}},
      {"missing resumable removes",
       spawned("w1") + ev("agent_row_reaped", R"({"name":"w1","harness":"codex","harness_session_id":"s1"})"), {},
       {"w1"}, {}, {}},
      {"identity removal", ev("registry_row_removed", R"({"name":"w2","reason":"identity conflict"})"), {}, {},
       {{"w2", "identity conflict"}}, {}},
      {"removal with a session is not identity",
       ev("registry_row_removed", R"({"name":"w2","reason":"identity conflict","harness_session_id":"x"})"), {}, {}, {},
       {}},
      {"later spawn clears removal",
       ev("registry_row_removed", R"({"name":"w2","reason":"identity conflict"})") + spawned("w2", "claude", "s2"),
       {{"w2", "claude", "s2", "/p"}}, {"w2"}, {}, {}},
      {"earlier spawn does not",
       spawned("w2", "claude", "s2") + ev("registry_row_removed", R"({"name":"w2","reason":"identity conflict"})"),
       {{"w2", "claude", "s2", "/p"}}, {"w2"}, {{"w2", "identity conflict"}}, {}},
      {"junk and other types skipped",
       "not json agent_spawned\n" + ev("agent_stopped", R"({"name":"x"})") + R"({"type":"agent_spawned","data":[]})" "\n",
       {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SpawnJournal j = parse_journal_events(c.text);
    std::vector<HeldWorker> held;
    // The map is ordered by provider and session, which gives the list a fixed order to compare.
    for (const auto& [k, w] : j.held) held.push_back(w);
    EXPECT_EQ(held, c.held);
    EXPECT_EQ(j.spawned, c.spawned);
    EXPECT_EQ(j.identity_removals, c.removals);
    std::vector<std::string> reaped;
    for (const auto& [n, m] : j.reaped) reaped.push_back(n);
    EXPECT_EQ(reaped, c.reaped);
    // Junk lines are skipped without being reported; an error stands for a failed read only.
    EXPECT_FALSE(j.error);
  }
  const auto marker = parse_journal_events(ev("agent_row_reaped", R"({"resumable":true,"name":"w1","harness":"codex"})",
                                              "2026-02-02T00:00:00Z"));
  // The session and basis are missing from the event and come out as empty texts, while the time
  // is taken from the row itself and not from its data.
  EXPECT_EQ(marker.reaped.at("w1"), (ReapedMarker{"codex", "", "2026-02-02T00:00:00Z", ""}));
}

TEST(ReadJournalText, SegmentsByNumberThenTheLiveFile) {
  const fs::path dir = tree() / "j";
  fs::create_directories(dir);
  write_file(dir / "events.jsonl.10", spawned("ten"));
  // Segment 9 spawns and removes codex/s1, and segment 10 spawns it again. Read in name order, 10
  // before 9, the removal would come last and "ten" would not be held.
  write_file(dir / "events.jsonl.9", spawned("nine") + ev("agent_removed", R"({"harness":"codex","harness_session_id":"s1"})"));
  // This text has no line feed of its own. If none were added, it would run into the first event
  // of segment 9 and "nine" would be missing from the spawned names.
  write_file(dir / "events.jsonl.+2", "two-no-newline");
  // An empty suffix is not a number, so this file is no segment and "bare" must not show up below;
  // the same goes for "x".
  write_file(dir / "events.jsonl.", spawned("bare"));
  write_file(dir / "events.jsonl.x", spawned("x"));
  write_file(dir / "events.jsonl", spawned("live", "claude", "s9"));
  const auto segs = spawn_receipt_segments(dir);
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].filename(), "events.jsonl.+2");
  EXPECT_EQ(segs[1].filename(), "events.jsonl.9");
  EXPECT_EQ(segs[2].filename(), "events.jsonl.10");
  const SpawnJournal j = scan_journal_at(dir / "events.jsonl");
  EXPECT_EQ(j.spawned, (std::set<std::string>{"nine", "ten", "live"}));
  ASSERT_EQ(j.held.size(), 2u) << "ten's spawn comes after nine's removal";
  EXPECT_EQ(j.held.at({"codex", "s1"}).name, "ten");
  EXPECT_FALSE(j.error);
  // An unreadable segment is named, and the rest still read.
  fs::create_directories(dir / "events.jsonl.11");
  // A directory stands where segment 11 would be, so it is listed as a segment but can't be read
  // as a regular file.
  const SpawnJournal broken = scan_journal_at(dir / "events.jsonl");
  ASSERT_TRUE(broken.error);
  // Searching backwards from position 0 is a prefix test; the system's own message after it is
  // left open.
  EXPECT_EQ(broken.error->rfind("spawn receipt store unreadable at " + (dir / "events.jsonl.11").string() + ": ", 0), 0u);
  EXPECT_EQ(broken.spawned.size(), 3u);
  // Neither the directory nor the file exists, which gives an empty journal and no error.
  EXPECT_TRUE(scan_journal_at(tree() / "none" / "events.jsonl") == SpawnJournal{});
}

TEST(ReadJournalText, TheStoreReplacesTheFiles) {
  const fs::path dir = tree() / "s";
  fs::create_directories(dir);
  const fs::path journal = dir / "events.jsonl";
  // Appending through the event store creates the store that the scan then prefers. The builder's
  // final line feed is cut off first.
  ASSERT_TRUE(event_store::append_envelope(journal, spawned("stored").substr(0, spawned("stored").size() - 1)));
  // With a store present the segments are not read at all, so this spawn has to stay unseen.
  write_file(dir / "events.jsonl.1", spawned("segment-only"));
  const SpawnJournal j = scan_journal_at(journal);
  EXPECT_TRUE(j.spawned.count("stored"));
  EXPECT_FALSE(j.spawned.count("segment-only"));
  // A cache over the store sees rows appended to it.
  JournalCache cache;
  cache.rescan(journal);
  // Nothing was written since the scan, so the stamps match and no reading takes place.
  EXPECT_FALSE(cache.refresh());
  const std::string more = spawned("later", "claude", "s5");
  ASSERT_TRUE(event_store::append_envelope(journal, more.substr(0, more.size() - 1)));
  // The new row goes to the store and not to the live file, so this works only because the stamps
  // cover the store's files.
  EXPECT_TRUE(cache.refresh());
  EXPECT_TRUE(cache.journal().spawned.count("later"));
}

TEST(JournalCache, RefreshReadsOnlyWhatChangedAndAgreesWithAFullScan) {
  const fs::path dir = tree() / "c";
  fs::create_directories(dir);
  const fs::path journal = dir / "events.jsonl";
  write_file(journal, spawned("w1"));
  JournalCache cache;
  cache.rescan(journal);
  EXPECT_FALSE(cache.refresh());
  EXPECT_FALSE(cache.refresh());
  std::string text = spawned("w1");
  // The steps cover a second worker, a removal, an identity removal, and one spawn event split
  // across two writes.
  const std::vector<std::string> steps = {
      spawned("w2", "claude", "s2"), ev("agent_removed", R"({"harness":"codex","harness_session_id":"s1"})"),
      ev("registry_row_removed", R"({"name":"w3","reason":"identity"})"), "{\"type\":\"agent_spawned\",\"da",
      "ta\":{\"name\":\"w3\"}}\n"};
  for (const auto& step : steps) {
    text += step;
    // The whole file is rewritten, but its earlier bytes stay the same, so to the cache it looks
    // like an append.
    write_file(journal, text);
    cache.refresh();
    SpawnJournal full = scan_journal_at(journal);
    // While the last line is incomplete, the expected result is that of the whole lines before it.
    if (text.back() != '\n') full = parse_journal_events(text.substr(0, text.rfind('\n') + 1));
    EXPECT_EQ(cache.journal(), full) << step;
  }
  // The split event was picked up once its second half arrived.
  EXPECT_TRUE(cache.journal().spawned.count("w3"));
  // The spawn of "w3" came after its identity removal and cleared it.
  EXPECT_TRUE(cache.journal().identity_removals.empty());
  // A rewrite that keeps the size growing but changes what was read is read whole.
  write_file(journal, spawned("x1") + spawned("x2") + spawned("x3") + spawned("x4") + spawned("x5") + spawned("x6"));
  // The bytes before the old offset no longer match the kept tail, so the cache has to drop the
  // old workers and scan anew.
  EXPECT_TRUE(cache.refresh());
  EXPECT_EQ(cache.journal(), scan_journal_at(journal));
  // An unreadable source is retried on every refresh.
  fs::create_directories(dir / "events.jsonl.1");
  // The new segment changes the set of sources, which forces a full scan, and that scan meets the
  // unreadable directory.
  EXPECT_TRUE(cache.refresh());
  EXPECT_TRUE(cache.journal().error);
  // No file changed since the last call, so only the stored error can make this return true.
  EXPECT_TRUE(cache.refresh());
}

}  // namespace
}  // namespace jiv::mux_agents::spawn_journal
