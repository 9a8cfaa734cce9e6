/*
 * Tests the state file, the quarantine of temporaries, the start-up recovery and the healing of
 * short ids against real files in the test's own tree. The recovery tests store registry rows, lay
 * out state directories, backdate them past the age limits and then run the pass with a recording
 * emitter. They check three places: the returned report, the recorded events and what is left on
 * disk or in the registry. Several run the pass a second time to show that nothing remains to be
 * done.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "daemon/recovery/agent_state.h"
#include "daemon/recovery/quarantine.h"
#include "daemon/recovery/startup_recovery.h"
#include "home/paths/paths.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace fs = std::filesystem;
using jiv::json_text::Json;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;
using namespace jiv;
using namespace jiv::recovery;

namespace {

using Clock = std::chrono::system_clock;

// Records events in memory in the order they are emitted, in place of a journal file.
struct Journal {
  std::vector<std::pair<std::string, Json>> events;
  Emit emit() {
    // The closure keeps a pointer to this object, so the journal must outlive the emitter it hands
    // out.
    return [this](const std::string& t, const Json& d) { events.emplace_back(t, d); };
  }
  std::vector<Json> of(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& [t, d] : events)
      if (t == type) out.push_back(d);
    return out;
  }
};

// The child must be waited for: until it is reaped it remains a zombie, and kill with signal 0
// would still find it. `_exit` ends the child without running the exit handlers it shares with the
// test process.
std::uint32_t dead_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

// Shifts the modification time back from its present value, so calling it twice adds up.
void age(const fs::path& p, int secs) { fs::last_write_time(p, fs::last_write_time(p) - std::chrono::seconds(secs)); }

paths::AgentsHome home() { return paths::AgentsHome::from_env(); }

// The row carries no pid; tests that need a dead or a running process set one themselves.
state::RegistryEntry row(const std::string& name, const std::string& short_id, const std::string& harness = "codex") {
  state::RegistryEntry e;
  e.name = name;
  e.cwd = "/w";
  e.harness = harness;
  e.short_id = short_id;
  e.harness_session_id = name + "-0000-4000-8000-000000000000";
  e.status = state::AgentStatus::Live;
  return e;
}

// Appends to the stored rows rather than replacing them, so a later call in the same test adds to
// the earlier ones.
void put_rows(std::vector<state::RegistryEntry> rows) {
  ASSERT_OK(state::update_registry(home().registry_json(), [&](state::Registry& r) {
    for (auto& e : rows) r.agents.push_back(e);
  }));
}

state::Registry load() {
  auto r = state::load_registry(home().registry_json());
  // Throws because gtest's fatal assertions work only in functions that return void.
  if (!r) throw std::runtime_error(r.error().message());
  return *r;
}

// The pointer refers into the given registry. With a temporary, as in `find(load(), ...)->status`,
// it is valid only until the end of that full expression.
const state::RegistryEntry* find(const state::Registry& r, const std::string& name) {
  for (const auto& e : r.agents)
    if (e.name == name) return &e;
  return nullptr;
}

agent_state::AgentState basic_state(const std::string& sid) {
  agent_state::AgentState s;
  s.short_id = sid;
  return s;
}

}  // namespace

TEST(AgentStateFile, ReadRules) {
  fs::path f = tree() / "a" / "state.json";
  auto missing = agent_state::load_state(f);
  ASSERT_OK(missing);
  EXPECT_FALSE(*missing);
  // The load had to create the directory and the lock file before it could find out that the state
  // file was missing.
  EXPECT_TRUE(fs::exists(tree() / "a" / "state.json.lock"));

  // One case for each way to fail: required keys absent, an unknown status word, null where a
  // boolean is needed, a repeated key, and text that is not JSON.
  const char* invalid[] = {"{}", R"({"schema_version":1,"short_id":"a","status":"weird"})",
                           R"({"schema_version":1,"short_id":"a","status":"live","ready":null})",
                           R"({"schema_version":1,"short_id":"a","short_id":"b","status":"live"})", "not json"};
  for (const char* t : invalid) EXPECT_FALSE(agent_state::parse_state(t)) << t;

  // The unknown key `extra` is ignored, and absent optional fields take their defaults. The
  // session id is dropped because nothing says a drive is active.
  auto s = agent_state::parse_state(
      R"({"schema_version":1,"short_id":"a","status":"exited","extra":1,"pty":{"active":true,"drive_session_id":"s"}})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->ready);
  EXPECT_EQ(s->restart_count, 0u);
  ASSERT_TRUE(s->pty);
  EXPECT_TRUE(s->pty->active);
  EXPECT_FALSE(s->pty->drive) << "no drive_active means no drive";
}

TEST(AgentStateFile, WritesEveryKeyInOrder) {
  fs::path f = tree() / "b" / "state.json";
  auto s = basic_state("b");
  // The mode is left unset to show that its key is omitted from the text, not written as null.
  s.pty = agent_state::PtyState{true, agent_state::Drive{"sess", std::nullopt, 5}};
  ASSERT_OK(agent_state::write_state_atomic(f, s));
  // The comparison is byte for byte, so it also fixes the key order, the two-space indent and the
  // absence of a final newline.
  EXPECT_EQ(read_file(f),
            "{\n  \"schema_version\": 1,\n  \"short_id\": \"b\",\n  \"status\": \"live\",\n  \"ready\": false,\n  "
            "\"last_message_at\": null,\n  \"last_reply\": null,\n  \"restart_count\": 0,\n  \"last_restart_at\": "
            "null,\n  \"pty\": {\n    \"active\": true,\n    \"drive_active\": true,\n    \"drive_session_id\": "
            "\"sess\",\n    \"last_heartbeat_at_monotonic_ns\": 5\n  }\n}");
  auto back = agent_state::load_state(f);
  ASSERT_OK(back);
  EXPECT_EQ(**back, s);
  // Without a drive, `drive_active` turns false and the keys for its parts vanish from the text.
  s.pty->drive.reset();
  EXPECT_NE(agent_state::render_state(s).find("\"pty\": {\n    \"active\": true,\n    \"drive_active\": false\n  }"),
            std::string::npos);
}

TEST(AgentStateFile, TryLockSeesAnotherHolder) {
  fs::path f = tree() / "c" / "state.json";
  auto first = agent_state::try_lock_path_exclusive(f);
  ASSERT_OK(first);
  ASSERT_TRUE(*first);
  // flock locks belong to the open file, so a second open in this process is another holder.
  auto second = agent_state::try_lock_path_exclusive(f);
  ASSERT_OK(second);
  EXPECT_FALSE(*second);
  // Destroying the held lock closes its descriptor, which frees the lock for the third attempt.
  first->reset();
  auto third = agent_state::try_lock_path_exclusive(f);
  ASSERT_OK(third);
  EXPECT_TRUE(*third);
}

TEST(Quarantine, TargetsOfCandidateNames) {
  // The refused names lack text between the dot and the suffix, lack the leading dot, or have the
  // marker right at the start. The last case shows that a counter after the pid does not disturb
  // the target.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {".registry.json.tmp.123", "registry.json"},
      {".bundle.part", "bundle"},
      {".part", std::nullopt},
      {"x.tmp.1", std::nullopt},
      {".tmp.5", std::nullopt},
      {".state.json.tmp.9.3", "state.json"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(temp_target(name), want) << name;
  EXPECT_EQ(temp_writer_pid(".a.tmp.42.7"), 42u);
  // A writer that is not a number yields nothing, and the quarantine then leaves such a file
  // alone.
  EXPECT_EQ(temp_writer_pid(".a.tmp.x"), std::nullopt);
}

// Each file that must stay fails just one condition, so a broken check shows up as one particular
// file being moved.
TEST(Quarantine, MovesOnlyTemporariesOfGoneWritersThatAreOldAndUnlocked) {
  fs::path h = home().path();
  fs::create_directories(h);
  std::string dead = std::to_string(dead_pid());
  // The test process itself serves as the writer that is still running.
  std::string live = std::to_string(getpid());
  struct Case {
    fs::path file;
    bool moved;
  };
  const Case cases[] = {
      {h / (".registry.json.tmp." + dead), true},
      {h.parent_path() / (".bundle.part"), true},
      {h / "ab12cd34" / (".state.json.tmp." + dead), true},  // a per-agent directory
      {h / (".live.json.tmp." + live), false},               // its writer still runs
      {h / (".young.json.tmp." + dead), false},              // too recent to judge
      {h / (".locked.json.tmp." + dead), false},             // its target's lock is held
      {h / (".odd.json.tmp.word"), false},                   // no writer pid to check
  };
  for (const auto& c : cases) {
    write_file(c.file, "partial");
    // Ten minutes is well past the two-minute minimum; the ".young" file keeps its fresh time and
    // is refused on age alone.
    if (c.file.filename().string().rfind(".young", 0) != 0) age(c.file, 600);
  }
  // The name fits and the age is sufficient, but a directory is not a regular file and must stay.
  fs::create_directories(h / ".dir.tmp.1");
  age(h / ".dir.tmp.1", 600);
  // The lock is taken on the path that `lock_path` gives for "locked.json", and is held across the
  // whole scan.
  int fd = ::open((h / "locked.json.lock").c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  Journal j;
  // The same instant goes to the scan and to the stamp below, so the destination names can be
  // predicted exactly.
  auto now = Clock::now();
  auto names = quarantine_interrupted_write_temps(h, j.emit(), now);
  ::close(fd);
  std::string stamp = jiv::time_text::compact_seconds(now);
  for (const auto& c : cases) {
    EXPECT_EQ(!fs::exists(c.file), c.moved) << c.file;
    if (c.moved) {
      EXPECT_TRUE(fs::exists(h.parent_path() / ".interrupted-writes" / (stamp + "-" + c.file.filename().string())));
    }
  }
  EXPECT_TRUE(fs::exists(h / ".dir.tmp.1"));
  EXPECT_EQ(names.size(), 3u);
  auto ev = j.of("daemon_recovery_interrupted_temp");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0]["outcome"], "quarantined");
  // The first key shows that event data keeps the order in which it was assigned.
  EXPECT_EQ(ev[0].begin().key(), "name");
}

// The `false` argument selects the "preserve" policy: drives are cleared and state files checked,
// but rows and directories stay as they are.
TEST(StartupRecovery, PreservePolicyChecksStateFilesAndMovesNothing) {
  fs::path h = home().path();
  auto a = row("alpha", "aaaa1111");
  auto b = row("beta", "bbbb2222");
  auto c = row("gamma", "cccc3333", "claude");  // not interactive: not checked
  auto d = row("delta", "dddd4444");
  // A dead pid on a live row is what the other policy would reap; here the row must remain Live.
  d.pid = dead_pid();
  put_rows({a, b, c, d});
  auto crashed = basic_state("aaaa1111");
  // A drive still recorded as active at start-up stands for one that the previous daemon never
  // ended.
  crashed.pty = agent_state::PtyState{true, agent_state::Drive{"s-1", std::string("drive"), std::nullopt}};
  ASSERT_OK(agent_state::write_state_atomic(h / "aaaa1111" / "state.json", crashed));
  // An unreadable record must be reported just like beta's missing one.
  write_file(h / "dddd4444" / "state.json", "not json");
  // No row owns this directory, and it is aged so that only the policy, not its youth, can explain
  // why it stays.
  write_file(h / "foreign" / "state.json", "{}");
  age(h / "foreign" / "state.json", 600);
  age(h / "foreign", 600);

  Journal j;
  auto report = recover_with_policy(home(), load(), j.emit(), false, Clock::now());
  EXPECT_EQ(report.policy, "preserve");
  EXPECT_EQ(report.cleared_drives, std::vector<std::string>{"aaaa1111"});
  using P = std::pair<std::string, bool>;
  EXPECT_EQ(report.inconsistent, (std::vector<P>{{"bbbb2222", false}, {"dddd4444", false}}));
  EXPECT_TRUE(report.archived.empty());
  EXPECT_TRUE(report.reaped.empty());
  EXPECT_TRUE(fs::exists(h / "foreign"));
  EXPECT_EQ(find(load(), "delta")->status, state::AgentStatus::Live);
  auto drives = j.of("drive_crashed");
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].dump(), R"({"session_id":"s-1","reason":"daemon_restart"})");
  // The cleared drive must have been written back to the file, not merely reported; the terminal
  // state itself remains.
  auto after = agent_state::load_state(h / "aaaa1111" / "state.json");
  ASSERT_OK(after);
  EXPECT_FALSE((*after)->pty->drive);

  // A second start finds no drive to clear.
  Journal again;
  auto second = recover_with_policy(home(), load(), again.emit(), false, Clock::now());
  EXPECT_TRUE(second.cleared_drives.empty());
}

TEST(StartupRecovery, CodexThreadRowsAreLeftToTheirOwnRecoveryAndRefusedOnesAreNamed) {
  auto thread = [](const std::string& name) {
    auto e = row(name, "");
    // These rows have the interactive host mode, an empty short id and a dead pid, so any reaping
    // by pid would show.
    e.host_mode = "interactive";
    e.harness_session_id = "thr-" + name + "-000000001";
    e.pid = dead_pid();
    return e;
  };
  auto usable = thread("usable");
  auto short_sid = thread("short");
  // Eight characters are too short for a full session id, so this row must end up as an error
  // event rather than in the list of threads.
  short_sid.harness_session_id = "12345678";
  short_sid.pid.reset();
  put_rows({usable, short_sid, row("plain", "p0000001")});
  Journal j;
  // The destructive policy is chosen on purpose, since under the preserving one the absence of
  // reaping would prove nothing.
  auto report = recover_with_policy(home(), load(), j.emit(), true, Clock::now());
  EXPECT_EQ(report.codex_threads, std::vector<std::string>{"usable"});
  // Its pid is the app-server's business: the row is not reaped.
  EXPECT_TRUE(report.reaped.empty());
  EXPECT_EQ(find(load(), "usable")->status, state::AgentStatus::Live);
  auto errors = j.of("daemon_recovery_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].dump(),
            R"({"op":"resume_codex_thread","name":"short","error":"codex thread row 'short' requires a full )"
            R"(harness_session_id, got \"12345678\""})");
}

// The `true` argument lets the pass move directories and change rows. The fixtures surround one
// orphan to archive and one row to reap with near misses that must be left alone.
TEST(StartupRecovery, DestructivePolicyArchivesOldOrphansAndReapsOnlyLiveRows) {
  fs::path h = home().path();
  auto live_gone = row("gone", "g0000001");
  live_gone.pid = dead_pid();
  // Set up like "gone", with a dead pid on a live row; the only difference is the `worker.sock`
  // created below, which must keep it from being reaped.
  auto served = row("served", "s0000001");
  served.pid = dead_pid();
  auto done = row("done", "d0000001");
  done.pid = dead_pid();
  // This row and "failed" have dead pids as well, but their status already says they ended.
  done.status = state::AgentStatus::PermanentDead;
  auto failed = row("failed", "f0000001");
  failed.pid = dead_pid();
  failed.status = state::AgentStatus::Failed;
  auto running = row("running", "r0000001");
  running.pid = static_cast<std::uint32_t>(getpid());
  put_rows({live_gone, served, done, failed, running});
  write_file(h / "s0000001" / "worker.sock", "");
  // Only "orphan-old" should be archived: "orphan-young" is not aged, "g0000001" belongs to a row,
  // and the last name starts with a dot.
  for (const char* dir : {"orphan-old", "orphan-young", "g0000001", ".hidden"})
    write_file(h / dir / "state.json", "{}");
  for (const char* dir : {"orphan-old", "g0000001", ".hidden"}) {
    age(h / dir / "state.json", 600);
    // The directory is aged after its file was created, because creating an entry renews the
    // directory's own modification time.
    age(h / dir, 600);
  }
  // This snapshot is passed to the recovery on purpose, although it is out of date by then; it
  // also supplies the expected values for the ended rows.
  auto before = load();
  // A spawn that wrote its row after the registry was read: its directory is
  // owned by the time the archive moves anything.
  put_rows({row("late", "l0000001")});
  write_file(h / "l0000001" / "state.json", "{}");
  age(h / "l0000001" / "state.json", 600);
  // Aged like the real orphan, so only a fresh look at the registry can save this directory.
  age(h / "l0000001", 600);
  Journal j;
  auto report = recover_with_policy(home(), before, j.emit(), true, Clock::now());
  EXPECT_TRUE(fs::exists(h / "l0000001" / "state.json"));
  EXPECT_EQ(report.archived, std::vector<std::string>{"orphan-old"});
  EXPECT_TRUE(fs::exists(h / "orphan-young"));
  EXPECT_TRUE(fs::exists(h / "g0000001"));
  EXPECT_TRUE(fs::exists(h / ".hidden"));
  EXPECT_EQ(report.reaped, std::vector<std::uint32_t>{*live_gone.pid});
  auto after = load();
  EXPECT_EQ(find(after, "gone")->status, state::AgentStatus::Exited);
  // Reaping must record an exit time along with the new status.
  EXPECT_TRUE(find(after, "gone")->exited_at);
  EXPECT_EQ(find(after, "served")->status, state::AgentStatus::Live);
  EXPECT_EQ(find(after, "running")->status, state::AgentStatus::Live);
  // Rows already ended keep their status and their exit time.
  for (const char* n : {"done", "failed"}) {
    EXPECT_EQ(find(after, n)->status, find(before, n)->status) << n;
    EXPECT_EQ(find(after, n)->exited_at, find(before, n)->exited_at) << n;
  }
  auto archived = j.of("agent_orphan_state_archived");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0]["short_id"], "orphan-old");
  // The event's `archived_to` names the directory itself, and its contents must have moved with
  // it.
  EXPECT_TRUE(fs::exists(fs::path(archived[0]["archived_to"].get<std::string>()) / "state.json"));
  auto reaped = j.of("agent_orphan_reaped");
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped[0].dump(), "{\"short_id\":\"g0000001\",\"pid\":" + std::to_string(*live_gone.pid) + "}");

  // Run again: nothing more to archive or reap.
  Journal again;
  auto second = recover_with_policy(home(), load(), again.emit(), true, Clock::now());
  EXPECT_TRUE(second.archived.empty());
  EXPECT_TRUE(second.reaped.empty());
}

// A short id is cut to its first eight characters only when the row is a claude row, the short id
// equals the session id, and that id has the shape of a UUID. Each other case breaks one of these
// conditions or is already short.
TEST(ShortIdHealing, OnlyClaudeRowsThatRecordedTheirWholeSessionId) {
  struct Case {
    std::string name, harness, short_id, session;
    std::string want;
  };
  // Builds a 36-character id from its first character: 'A' gives
  // "AbCd1234-0000-4000-8000-000000000000". The mixed case shows that healing keeps the letters as
  // they were.
  auto uuid = [](char head) { return std::string(1, head) + "bCd1234-0000-4000-8000-000000000000"; };
  // "dash-elsewhere" also has 36 characters, but its first dash comes after seven instead of
  // eight; "not-hex" has its dashes in place and a "g" as the eighth character.
  const Case cases[] = {
      {"heals", "claude", uuid('A'), uuid('A'), "AbCd1234"},
      {"codex", "codex", uuid('B'), uuid('B'), uuid('B')},
      {"short", "claude", "ef561234", "ef561234-0000-4000-8000-000000000003", "ef561234"},
      {"differs", "claude", uuid('C'), uuid('D'), uuid('C')},
      {"dash-elsewhere", "claude", "AbCd123-40000-4000-8000-000000000000", "AbCd123-40000-4000-8000-000000000000",
       "AbCd123-40000-4000-8000-000000000000"},
      {"not-hex", "claude", "AbCd123g-0000-4000-8000-000000000000", "AbCd123g-0000-4000-8000-000000000000",
       "AbCd123g-0000-4000-8000-000000000000"},
  };
  std::vector<state::RegistryEntry> rows;
  for (const auto& c : cases) {
    auto e = row(c.name, c.short_id + "-x", c.harness);
    e.short_id = c.short_id;
    e.harness_session_id = c.session;
    rows.push_back(e);
  }
  put_rows(rows);
  auto healed = heal_full_uuid_short_ids(home().registry_json());
  ASSERT_OK(healed);
  // The count covers changed rows only, one of the six.
  EXPECT_EQ(*healed, 1u);
  auto reg = load();
  for (const auto& c : cases) EXPECT_EQ(find(reg, c.name)->short_id, c.want) << c.name;
  // The healed short id no longer equals the session id, so a second run finds nothing to change.
  auto none = heal_full_uuid_short_ids(home().registry_json());
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0u);
}
