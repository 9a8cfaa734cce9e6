/*
 * Exercises the claim store against real database files in a test tree, covering opening and
 * importing, the lease operations with their journal events, and races between forked processes.
 * The helpers share that tree: opts() roots claims and events there, dir() names its claims
 * directory, conn() opens the same database directly, and count() and events() read back what the
 * operations left behind. Tests use conn() to put rows into states the lease calls would not
 * produce, then check how the public calls answer.
 */
#include "claims/store/lease.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "claims/store/claim_db.h"
#include "claims/store/probes.h"
#include "claims/store/testing/claim_fixtures.h"
#include "journal/event_store/schema.h"
#include "store/store_conn/store_conn.h"

namespace claims = jiv::claims;
namespace cs = jiv::claim_store;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using jiv::testing::tree;

namespace {

// Repository keys under a root of the test tree, events journaled beside it.
claims::AcquireOpts opts(std::optional<std::int64_t> ttl = std::nullopt) {
  claims::AcquireOpts o;
  o.root = tree();
  o.events_root = tree();
  o.ttl_ms = ttl;
  o.identity = claims::Identity{};
  return o;
}

// Also the starting point for the database path, which is derived from this directory. After a
// legacy import a marker file stands at this path instead of a directory.
fs::path dir() { return tree() / ".jiv" / "claims"; }

// A raw write connection that bypasses the claim code. It creates the database when there is none,
// which some tests use to get a store without claim tables.
jiv::store_conn::Conn conn() {
  auto db = cs::database_path_from_directory(dir());
  auto c = jiv::store_conn::open_write(*db);
  if (!c) ADD_FAILURE() << c.error().message();
  return std::move(*c);
}

std::int64_t count(const std::string& sql) {
  auto c = conn();
  auto n = c.query_int(sql);
  // No count(*) yields -1, so a query that failed cannot pass for an expected number.
  return n && *n ? **n : -1;
}

std::vector<Json> events() {
  auto store = jiv::event_store::try_store_path(tree() / ".jiv" / "events.jsonl");
  std::vector<Json> out;
  // Before the first event there may be no journal yet; that reads as no events, not as a failure.
  if (!store || !fs::exists(*store)) return out;
  auto c = jiv::store_conn::open_read(*store);
  auto st = c->prepare("SELECT line FROM events ORDER BY seq");
  while (*st->step()) out.push_back(Json::parse(st->col_text(0)));
  return out;
}

std::vector<std::string> event_types() {
  std::vector<std::string> t;
  for (const auto& e : events()) t.push_back(e["type"].get<std::string>());
  return t;
}

using claims::testing::dead_pid;

// Unwraps an acquisition. On another outcome it records a non-fatal failure and returns an empty
// record, so the test runs on and the cause is in its output.
claims::ClaimRecord acquired(const claims::AcquireOutcome& o) {
  if (auto a = std::get_if<claims::AcquireOutcome::Acquired>(&o.value)) return a->record;
  if (auto e = std::get_if<claims::AcquireOutcome::Error>(&o.value)) ADD_FAILURE() << e->message;
  if (auto h = std::get_if<claims::HeldByOther>(&o.value)) ADD_FAILURE() << "held by " << h->holder;
  return {};
}

// False for an error and for an acquisition too, so a true result proves a refusal that names
// exactly this holder.
bool held_by(const claims::AcquireOutcome& o, const std::string& holder) {
  auto h = std::get_if<claims::HeldByOther>(&o.value);
  return h && h->holder == holder;
}

}  // namespace

TEST(ClaimsDb, FirstOpenCreatesTheTablesWithoutTheNodeView) {
  ASSERT_OK(cs::open_directory(dir()));
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name IN ('claims', 'claim_meta', 'claim_history', "
                  "'claims_archive_delete', 'claims_archive_takeover')"),
            5);
  // Nothing reads it, and the node tables' set-up would trip over it.
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = 'node_claims'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM claim_meta WHERE value = '1' AND key IN ('lockfiles_imported', "
                  "'table_authority_v1')"),
            2);
  // Asking about a store and having one are kept apart: an unknown path is reported absent, while
  // the directory opened above is not.
  EXPECT_TRUE(cs::store_absent(tree() / "nowhere" / ".jiv" / "claims"));
  EXPECT_FALSE(cs::store_absent(dir()));
}

// Opening consults the state root's layout migration fence first: a fence left
// by a process that died is cleared and the open goes ahead.
TEST(ClaimsDb, OpeningClearsAMigrationFenceLeftByADeadProcess) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  // Reaping the child matters: until then it is a zombie whose pid still exists, and the fence
  // would not name a vanished process.
  waitpid(child, nullptr, 0);
  fs::create_directories(tree() / ".jiv/db");
  jiv::testing::write_file(tree() / ".jiv/db/.migrating", std::to_string(child) + "\n");
  ASSERT_OK(cs::open_directory(dir()));
  EXPECT_FALSE(fs::exists(tree() / ".jiv/db/.migrating"));
}

// Reading must not leave claim tables in a database that belongs to other data. The inner block
// closes the raw connection before the reads start.
TEST(ClaimsDb, ReadingAStoreWithoutClaimsCreatesNothing) {
  {
    auto c = conn();  // a graph.db that holds only other tables, as the backlog's does
    ASSERT_OK(c.exec("CREATE TABLE nodes (id TEXT)"));
  }
  ASSERT_OK_AND_ASSIGN(auto rows, cs::rows_in(dir(), std::nullopt));
  EXPECT_TRUE(rows.empty());
  ASSERT_OK_AND_ASSIGN(auto one, cs::read("lane-slot:a", tree()));
  EXPECT_FALSE(one);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = 'claims'"), 0);
  // A legacy directory beside it still gets its one-time import on the first read.
  fs::create_directories(dir());
  // The claims directory now exists, so this read runs the import even though it is empty; the
  // meta row checked next records that it happened.
  ASSERT_OK(cs::rows_in(dir(), std::nullopt));
  EXPECT_EQ(count("SELECT count(*) FROM claim_meta WHERE key = 'table_authority_v1'"), 1);
}

// In another process, as another session writing the store would.
void in_child(const std::function<void()>& step) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    step();
    // _exit ends the child without running the test program's own teardown. Failures recorded in
    // the child stay in its memory, so they travel back through the exit status.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A failed listing is reported and then returned as an empty list, so the comparison in the test
// still runs.
std::vector<std::string> listed_keys() {
  std::vector<std::string> out;
  auto rows = cs::rows_in(dir(), std::nullopt);
  EXPECT_TRUE(rows) << rows.error();
  if (rows)
    for (const auto& r : *rows) out.push_back(r.key);
  return out;
}

// A listing keeps its connection for the next one; every listing still answers
// what the store holds by then, whoever wrote it and however.
TEST(ClaimsDb, EachListingSeesEveryWriteBeforeIt) {
  using Keys = std::vector<std::string>;
  {
    auto c = conn();  // a graph.db no claim was written to yet
    ASSERT_OK(c.exec("CREATE TABLE nodes (id TEXT)"));
  }
  EXPECT_EQ(listed_keys(), Keys{});
  // Written by a child, so the parent's kept connection has to notice a change it did not make,
  // here the very creation of the claims table.
  in_child([] { EXPECT_TRUE(claims::acquire("lane-slot:a", "w", opts()).acquired()); });
  EXPECT_EQ(listed_keys(), Keys{"lane-slot:a"});
  ASSERT_TRUE(claims::acquire("lane-slot:b", "w", opts()).acquired());
  EXPECT_EQ(listed_keys(), (Keys{"lane-slot:a", "lane-slot:b"}));
  in_child([] { EXPECT_TRUE(claims::release("lane-slot:a", "w", tree(), tree())); });
  EXPECT_EQ(listed_keys(), Keys{"lane-slot:b"});
  // A harder case: the write-ahead log is emptied into the database file, and then a plain UPDATE
  // renames the key without any lease call.
  in_child([] {
    auto c = conn();
    ASSERT_OK(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    ASSERT_OK(c.exec("UPDATE claims SET key = 'lane-slot:c'"));
  });
  EXPECT_EQ(listed_keys(), Keys{"lane-slot:c"});
  // Another store in its place.
  const auto db = *cs::database_path_from_directory(dir());
  // The log and shared-memory files go with the database, because leftovers would belong to the
  // old store and not to the one created next.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  in_child([] { EXPECT_TRUE(claims::acquire("lane-slot:d", "w", opts()).acquired()); });
  // The files under the kept connection were replaced, so an answer from the old handle would not
  // show this key.
  EXPECT_EQ(listed_keys(), Keys{"lane-slot:d"});
}

// One bad row must not hide the others from a listing, but asking for that row by key must say
// what is wrong with it. The pid 2147483648 is one more than a signed 32-bit integer can hold.
TEST(ClaimsDb, RowsThatDoNotDecodeAreSkippedInListingsAndNamedOnRead) {
  ASSERT_TRUE(claims::acquire("lane-slot:a", "w", opts()).acquired());
  {
    auto c = conn();
    ASSERT_OK(
        c.exec("INSERT INTO claims (key, holder, schema_version, acquired_at, pid, host, metadata) VALUES "
               "('lane-slot:b', 'w', 1, 1, 5, 'h', 'not json'), ('lane-slot:c', 'w', 1, 1, 2147483648, 'h', '{}')"));
  }
  ASSERT_OK_AND_ASSIGN(auto rows, cs::rows_in(dir(), std::nullopt));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, "lane-slot:a");
  auto bad = cs::read("lane-slot:b", tree());
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix: the error has to start with this text, and whatever
  // the parser adds after it is left open.
  EXPECT_EQ(bad.error().rfind("claim metadata: ", 0), 0u) << bad.error();
  auto big = cs::read("lane-slot:c", tree());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "out of range integral type conversion attempted");
}

TEST(Lease, AcquireReacquireReleaseAndTheirEvents) {
  auto first = acquired(claims::acquire("lane-slot:x", "w", opts(60'000)));
  EXPECT_EQ(first.pid, getpid());
  ASSERT_TRUE(first.expires_at);
  // Exact equality holds on a first insert because both times come from the store's clock in one
  // statement.
  EXPECT_EQ(*first.expires_at - first.acquired_at, 60'000);
  auto again = acquired(claims::acquire("lane-slot:x", "w", opts(60'000)));
  // The two calls may fall into the same millisecond; the statement's previous + 1 rule still
  // makes the second time larger.
  EXPECT_GT(again.acquired_at, first.acquired_at);  // never backwards, always forward
  EXPECT_TRUE(held_by(claims::acquire("lane-slot:x", "other", opts()), "w"));
  ASSERT_OK(claims::release("lane-slot:x", "other", tree(), tree()));  // not its claim: nothing happens
  EXPECT_EQ(claims::status("lane-slot:x", tree()).first, claims::ClaimState::Live);
  ASSERT_OK(claims::release("lane-slot:x", "w", tree(), tree()));
  EXPECT_EQ(claims::status("lane-slot:x", tree()).first, claims::ClaimState::Free);
  EXPECT_EQ(event_types(),
            (std::vector<std::string>{"claim_acquired", "claim_idempotent_reacquired", "claim_released"}));
  auto ev = events();
  EXPECT_EQ(ev[0]["source"], "jiv-loop");
  // A stamp such as 2023-11-14T22:13:20Z has 10 characters of date, the T, 8 of time and the Z,
  // which makes 20; fractions of a second would make it longer.
  EXPECT_EQ(ev[0]["ts"].get<std::string>().size(), 20u);  // whole seconds, "Z"
  EXPECT_EQ(ev[1]["data"]["previous_acquired_at"], first.acquired_at);
  EXPECT_EQ(ev[1]["data"]["previous_holder"], "w");
  EXPECT_TRUE(ev[2]["data"]["duration_held_ms"].is_number_integer());
  // Collects the names in insertion order, which ordered_json keeps, so the comparison below pins
  // the order of the event's fields as well as their presence.
  auto keys = [](const Json& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
  };
  EXPECT_EQ(keys(ev[0]["data"]),
            (std::vector<std::string>{"key", "holder", "pid", "pid_unavailable", "host", "acquired_at", "expires_at"}));
  EXPECT_EQ(count("SELECT count(*) FROM claim_history"), 1);  // the release; the re-acquire kept its holder
}

// Neither claim has an expiry, so liveness alone decides. The dead pid was recorded on this
// machine, where it can be probed, and that is why the takeover does not have to wait for a lease
// to run out.
TEST(Lease, ADeadHolderIsTakenOverEvenWithoutExpiryAndALiveOneNever) {
  auto o = opts();
  o.pid = dead_pid();
  acquired(claims::acquire("lane-slot:dead", "gone", o));
  acquired(claims::acquire("lane-slot:live", "here", opts()));
  auto taken = acquired(claims::acquire("lane-slot:dead", "next", opts()));
  EXPECT_EQ(taken.holder, "next");
  EXPECT_TRUE(held_by(claims::acquire("lane-slot:live", "next", opts()), "here"));
  auto ev = events();
  ASSERT_EQ(ev.back()["type"], "claim_stale_reclaimed");
  EXPECT_EQ(ev.back()["data"]["previous_holder"], "gone");
  EXPECT_EQ(ev.back()["data"]["previous_pid"], *o.pid);
  EXPECT_EQ(count("SELECT count(*) FROM claim_history WHERE json_extract(record, '$.holder') = 'gone'"), 1);
}

TEST(Lease, AnotherMachinesClaimGoesOnlyOnceItsLeaseRanOut) {
  acquired(claims::acquire("lane-slot:peer", "far", opts()));
  {
    auto c = conn();
    // Rewrites the row as if another machine had made it, though its pid is that of this running
    // test.
    ASSERT_OK(c.exec("UPDATE claims SET machine_id = 'another-machine', host = 'far-host'"));
  }
  // No expiry: its process cannot be probed from here, so it stands.
  EXPECT_TRUE(held_by(claims::acquire("lane-slot:peer", "near", opts()), "far"));
  {
    auto c = conn();
    // One millisecond in the past is enough, as the statement asks for expires_at <= now on the
    // store's clock.
    ASSERT_OK(c.run("UPDATE claims SET expires_at = ?1", claims::now_ms() - 1));
  }
  EXPECT_EQ(acquired(claims::acquire("lane-slot:peer", "near", opts())).holder, "near");
  auto peer = claims::ClaimRecord{};
  peer.holder = "far";
  peer.host = "far-host";
  peer.machine_id = "another-machine";
  // 1700000000 seconds is 2023-11-14 22:13:20 UTC, and the remaining 123 milliseconds show up as
  // .123 in the expected message.
  peer.acquired_at = 1'700'000'000'123;
  EXPECT_EQ(cs::taker(peer, "lane-slot:peer", "near"),
            "lane-slot:peer is now held by far on far-host since 2023-11-14T22:13:20.123+00:00: this machine's lease "
            "ran out on the store clock");
  // With this machine's own id and host the same record is no longer a peer's, so no message may
  // come back even though the holder differs.
  peer.machine_id = claims::machine_id().empty() ? std::nullopt : std::optional<std::string>(claims::machine_id());
  peer.host = claims::hostname();
  EXPECT_FALSE(cs::taker(peer, "lane-slot:peer", "near"));
}

TEST(Lease, RenewMovesTheExpiryOfTheHoldersOwnLease) {
  auto held = acquired(claims::acquire("lane-slot:r", "w", opts(60'000)));
  ASSERT_OK_AND_ASSIGN(bool renewed, cs::renew("lane-slot:r", "w", 600'000, tree()));
  EXPECT_TRUE(renewed);
  auto now = cs::read("lane-slot:r", tree());
  ASSERT_TRUE(now && *now);
  // Only a lower bound can be checked: the renewal counts from its own moment, which comes after
  // the acquisition by an unknown few milliseconds.
  EXPECT_GE(*(*now)->expires_at, held.acquired_at + 600'000);
  // A renewal continues the same acquisition, so this time must not move.
  EXPECT_EQ((*now)->acquired_at, held.acquired_at);
  // The dereference matters: renewing another's claim is a successful call that answers false,
  // while the zero ttl further down is an error with no value.
  EXPECT_FALSE(*cs::renew("lane-slot:r", "other", 600'000, tree()));
  acquired(claims::acquire("lane-slot:forever", "w", opts()));
  EXPECT_FALSE(*cs::renew("lane-slot:forever", "w", 600'000, tree()));  // no expiry to move
  EXPECT_FALSE(cs::renew("lane-slot:r", "w", 0, tree()));
  // The history holds removed claims and changes of holder; a renewal is neither.
  EXPECT_EQ(count("SELECT count(*) FROM claim_history"), 0);
}

TEST(Lease, ForcedReleaseReceipts) {
  // Forced releases journal to the default journal, which JIV_EVENTS_PATH names.
  jiv::testing::EnvScope journal("JIV_EVENTS_PATH", (tree() / ".jiv" / "events.jsonl").string());
  // Forcing a free key succeeds and is still journaled, but the receipt says that nothing was
  // archived.
  ASSERT_OK_AND_ASSIGN(auto none, cs::force_release("lane-slot:f", "cleanup", tree()));
  EXPECT_EQ(none["archived"], false);
  EXPECT_TRUE(none["previous_holder"].is_null());
  EXPECT_TRUE(none["previous_pid"].is_null());
  ASSERT_EQ(event_types(), std::vector<std::string>{"claim_force_overridden"});
  EXPECT_EQ(events().back()["data"].size(), 2u);  // key and override_reason only
  auto held = acquired(claims::acquire("lane-slot:f", "w", opts(60'000)));
  auto changed = held;
  // One millisecond of difference makes the observation outdated, so the release that follows must
  // leave the claim alone.
  changed.expires_at = *held.expires_at + 1;
  ASSERT_OK_AND_ASSIGN(auto stale, cs::force_release_observed("lane-slot:f", "cleanup", tree(), changed));
  EXPECT_EQ(stale["archived"], false);
  ASSERT_OK_AND_ASSIGN(auto done, cs::force_release_observed("lane-slot:f", "cleanup", tree(), held));
  EXPECT_EQ(done["archived"], true);
  EXPECT_EQ(done["previous_holder"], "w");
  // The reason is two blanks, which trim to nothing, so the call is refused before it reaches the
  // store.
  EXPECT_FALSE(cs::force_release("lane-slot:f", "  ", tree()));
  EXPECT_EQ(claims::status("lane-slot:f", tree()).first, claims::ClaimState::Free);
}

// The swap goes through only while the row equals the expected record. The first attempt carries
// an expiry 5 ms off and must change nothing, which the second one then proves by succeeding with
// the original record.
TEST(Lease, ReplaceObservedIsACompareAndSwap) {
  auto held = acquired(claims::acquire("lane-slot:cas", "w", opts(60'000)));
  auto next = held;
  next.holder = "v";
  // The locator has the form of a legacy lock file name, with the colon of the key written as %3A.
  // No such file is created here.
  auto locator = dir() / "lane-slot%3Acas.lock";
  auto moved = held;
  moved.expires_at = *held.expires_at + 5;
  ASSERT_OK_AND_ASSIGN(auto missed, cs::replace_observed_at(locator, moved, next));
  EXPECT_FALSE(missed);
  ASSERT_OK_AND_ASSIGN(auto swapped, cs::replace_observed_at(locator, held, next));
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->holder, "v");
  EXPECT_EQ(count("SELECT count(*) FROM claim_history"), 1);  // the change of holder was archived
}

TEST(Lease, ListingsMergeDirectoriesAndFilterByLiveness) {
  auto o = opts();
  o.pid = dead_pid();
  acquired(claims::acquire("lane-slot:dead", "gone", o));
  acquired(claims::acquire("lane-slot:live", "here", opts()));
  auto other = tree() / "other";
  auto o2 = opts();
  // The second claim on lane-slot:live lives in a separate store, so both acquisitions succeed and
  // the key exists twice.
  o2.root = other;
  acquired(claims::acquire("lane-slot:live", "there", o2));
  ASSERT_OK_AND_ASSIGN(auto all, claims::list_in({dir(), other / ".jiv" / "claims"}, "lane-slot:", true));
  ASSERT_EQ(all.size(), 2u);
  // Records come sorted by key, so index 0 is lane-slot:dead and index 1 is lane-slot:live.
  EXPECT_EQ(all[1].holder, "there");  // the later directory wins the key
  auto bare = opts();
  bare.root.reset();  // a repository key without a root: JIV_CLAIMS_ROOT's directory
  acquired(claims::acquire("lane-slot:repo", "r", bare));
  ASSERT_OK_AND_ASSIGN(auto repo, cs::list_repo_space("lane-slot:", true));
  ASSERT_EQ(repo.size(), 1u);
  EXPECT_EQ(repo[0].key, "lane-slot:repo");
  ASSERT_OK_AND_ASSIGN(auto live, claims::list_in({dir()}, std::nullopt, false));
  // Without include_all the claim of the dead process drops out, leaving one of the two in this
  // directory.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].key, "lane-slot:live");
}

TEST(Lease, LegacyLockFilesAreImportedOnceAndTheDirectoryFenced) {
  fs::create_directories(dir());
  jiv::testing::write_file(dir() / "lane-slot%3Aold.lock",
                           "schema_version: 1\nkey: \"lane-slot:old\"\nholder: legacy\nacquired_at: 5\npid: 77\n"
                           "host: h\nmetadata:\n  a: 1\n");
  // Not a lock file: it stands for other data kept in the claims directory, which has to move to
  // claim-aux instead of being imported.
  jiv::testing::write_file(dir() / "x.queue.d" / "t", "1");
  ASSERT_OK_AND_ASSIGN(auto rows, cs::rows_in(dir(), std::nullopt));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].holder, "legacy");
  EXPECT_EQ(rows[0].metadata["a"], 1);
  EXPECT_TRUE(fs::is_regular_file(dir()));  // the marker stands where the directory was
  auto marker = Json::parse(jiv::testing::read_file(dir()));
  EXPECT_EQ(marker["storage"], "graph.db");
  // The marker names the place the old directory was moved to, so the original lock files can
  // still be found there.
  EXPECT_TRUE(fs::exists(fs::path(marker["source"].get<std::string>()) / "lane-slot%3Aold.lock"));
  EXPECT_TRUE(fs::exists(tree() / ".jiv" / "claim-aux" / "x.queue.d" / "t"));
  // The old lock file still exists at its new place, so a second import would bring the released
  // claim back.
  ASSERT_OK(claims::release("lane-slot:old", "legacy", tree(), tree()));
  ASSERT_OK_AND_ASSIGN(auto after, cs::rows_in(dir(), std::nullopt));
  EXPECT_TRUE(after.empty());  // no second import
}

// An import that cannot read one file must change nothing: the directory stays as it was and the
// backup area is left empty.
TEST(Lease, AnUnsoundLockFileStopsTheImportAndKeepsTheDirectory) {
  fs::create_directories(dir());
  jiv::testing::write_file(dir() / "k.lock", "schema_version: 3\nkey: k\nholder: h\nacquired_at: 1\nhost: h\npid: 1\n");
  auto r = cs::open_directory(dir());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("refusing to read from a newer writer"), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_TRUE(fs::is_empty(tree() / ".jiv" / "backups" / "claims-table"));
}

// Sixteen processes race for one key; each holder proves it is alone by creating
// a marker file exclusively while it holds the key.
TEST(LeaseRace, SixteenProcessesNeverHoldOneKeyTogether) {
  constexpr int kProcs = 16, kRounds = 8;
  claims::machine_id();
  fs::path marker = tree() / "holder.marker";
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string holder = "h" + std::to_string(i);
      int won = 0;
      // The cap on attempts ends a child that cannot win its rounds; it then exits with 6 instead
      // of hanging the test.
      for (int attempt = 0; won < kRounds && attempt < 200000; ++attempt) {
        auto got = claims::acquire("lane-slot:race", holder, opts());
        if (std::holds_alternative<claims::AcquireOutcome::Error>(got.value)) {
          auto& msg = std::get<claims::AcquireOutcome::Error>(got.value).message;
          // The text "retry" marks the refusal whose row vanished before it could be read, which
          // is expected in a race. Another error ends the child with 4.
          if (msg.find("retry") == std::string::npos) _exit(4);
          continue;
        }
        if (!got.acquired()) {
          usleep(1000);
          continue;
        }
        // O_CREAT with O_EXCL fails if the file already exists, in one atomic step, so two holders
        // at once cannot both create the marker.
        int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) _exit(3);  // someone else holds the key at the same time
        ::close(fd);
        // Holding the key for 2 ms gives a wrongly admitted second holder time to run into the
        // marker.
        usleep(2000);
        ::unlink(marker.c_str());
        // The marker is removed before the release; in the other order the next holder could
        // acquire the key and still find it.
        if (!claims::release("lane-slot:race", holder, tree(), tree())) _exit(5);
        ++won;
      }
      _exit(won == kRounds ? 0 : 6);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    waitpid(k, &status, 0);
    // The child's exit code tells the cause: 3 for two holders at once, 4 for an unexpected error,
    // 5 for a failed release and 6 for too few rounds.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  // Each won round ends in one release that archives one row, so 16 processes with 8 rounds leave
  // 128. More would mean that a live holder had been taken over.
  EXPECT_EQ(count("SELECT count(*) FROM claim_history"), kProcs * kRounds);
}

TEST(LeaseRace, AKilledHolderIsTakenOverOnlyOnceItDies) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  claims::machine_id();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = claims::acquire("lane-slot:k", "doomed", opts()).acquired();
    char c = ok ? 1 : 0;
    (void)!write(ready[1], &c, 1);
    // The child never releases; it waits with the claim in hand until the signal ends it.
    pause();
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has reported its acquire, so the refusal checked next cannot run ahead
  // of the claim.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  EXPECT_TRUE(held_by(claims::acquire("lane-slot:k", "next", opts()), "doomed"));
  kill(child, SIGKILL);
  // Not yet reaped: a zombie is as dead as a process can be.
  claims::AcquireOutcome got{claims::HeldByOther{}};
  // The kill may take a moment to show, so the acquire is repeated up to 2000 times with a 1 ms
  // pause, which allows at least about two seconds.
  for (int i = 0; i < 2000 && !got.acquired(); ++i) {
    got = claims::acquire("lane-slot:k", "next", opts());
    if (!got.acquired()) usleep(1000);
  }
  // Reaped only after the loop, so a takeover has to succeed while the dead child is still a
  // zombie.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(acquired(got).holder, "next");
  EXPECT_EQ(events().back()["data"]["previous_holder"], "doomed");
}
