// A verified succession: the verification, the release check against the live
// teams and the predecessor's retro writer, started detached and never waited for.
#include "teams/succession/succession_txn.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/event_store/testing/journal_events.h"
#include "registry/state/update.h"

namespace jiv::succession_txn {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

fs::path agents_home() { return paths::AgentsHome::from_env().path(); }

// The type and data of every event the succession journal holds, in order.
std::vector<std::pair<std::string, Json>> succession_events() {
  // Announcement and transfer events are not in this list, so the positions the tests index count
  // only the events of the verification path.
  return event_store::testing::journal_events(
      agents_home() / "events.jsonl",
      {"team_succession_verified", "team_succession_released", "team_succession_release_unproven",
       "team_succession_retro_filed", "team_succession_retro_unmeasured"});
}

std::vector<std::string> types_of(const std::vector<std::pair<std::string, Json>>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.first);
  return out;
}

// Builds a live level-1 row. Name and short id are the same on every call, so the tests put in at
// most one such row at a time.
state::RegistryEntry lead_row(const std::string& scope, std::optional<std::string> session) {
  state::RegistryEntry r;
  r.name = "lead-one";
  r.short_id = "id-one";
  r.cwd = "/w";
  r.harness = "claude";
  r.harness_session_id = std::move(session);
  r.status = state::AgentStatus::Live;
  r.role_scope = scope;
  r.role_level = 1;
  if (!r.harness_session_id) r.log_path = "/w/lead.log";
  return r;
}

// Replaces the whole list of agents, so each call starts from exactly the given rows. An ASSERT in
// a helper leaves only the helper: the calling test runs on after a failure here.
void put_rows(const std::vector<state::RegistryEntry>& rows) {
  auto done = state::update_registry(agents_home() / "registry.json", [&](state::Registry& reg) { reg.agents = rows; });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

// The fields are set by position: successor name, successor session, predecessor name, predecessor
// session, time stamp. The fixed stamp is the first half of the succession ids expected below.
team_names::PendingSuccession pending(std::optional<std::string> predecessor) {
  return {"Nova", std::string("s-new"), "Old", std::move(predecessor), "2026-01-02T03:04:05Z"};
}

// Each case runs the whole verification with a writer that does not exist. The release event
// varies with the registry rows, while the retro step ends either at the failed launch or earlier,
// at a missing session or a refused name.
TEST(SuccessionVerified, ReleaseCheckFollowsTheLiveTeamOverTheCanonicalScope) {
  struct Case {
    const char* what;
    std::vector<state::RegistryEntry> rows;
    bool garbage_registry;
    std::optional<std::string> predecessor;
    std::string release;
    std::string reason;
    // This default fits the cases that get as far as the launch; a case that stops sooner names
    // its own reason.
    std::string retro = "retro writer did not launch";
  } cases[] = {
      {"no live team", {}, false, "s-old", "team_succession_released", ""},
      {"team without a session", {lead_row(" pb , pa", std::nullopt)}, false, "s-old", "team_succession_released", ""},
      {"held by another session", {lead_row(" pb , pa", "s-other")}, false, "s-old", "team_succession_released", ""},
      {"no predecessor session", {lead_row(" pb , pa", "s-old")}, false, std::nullopt, "team_succession_released", "",
       "no predecessor session id"},
      {"blank predecessor session", {lead_row(" pb , pa", " ")}, false, " ", "team_succession_release_unproven",
       "pa,pb still held by  ", "no predecessor session id"},
      {"padded predecessor is not the holder", {lead_row(" pb , pa", "s-old")}, false, " s-old",
       "team_succession_released", "", "retro name is not a plain file name: \"lead-pa- s-old\""},
      {"still held", {lead_row(" pb , pa", "s-old")}, false, "s-old", "team_succession_release_unproven",
       "pa,pb still held by s-old"},
      {"unreadable registry", {}, true, "s-old", "team_succession_release_unproven", "registry unreadable: "},
  };
  t::EnvScope repo("JIV_REPO_ROOT", (t::tree() / "repo").string());
  // The plans live where the checkout's setting names them.
  t::write_file(t::tree() / ".jiv" / "config.toml", "plans_dir = \"repo/.jiv/plans\"\n");
  for (const auto& c : cases) {
    // The journal is emptied before each case, so events 0 to 2 belong to this case alone. The
    // -wal and -shm files go with the database, as they would otherwise be left beside a new one.
    for (const char* f : {"events.jsonl", "events.db", "events.db-wal", "events.db-shm"}) fs::remove(agents_home() / f);
    put_rows(c.rows);
    // The registry is broken only after put_rows has succeeded. This case stands last in the
    // table, so no later put_rows has to write to the broken file.
    if (c.garbage_registry) {
      // The registry's rows live in graph.db: a broken file there is an unreadable registry.
      const fs::path db = agents_home().parent_path() / "db/graph.db";
      t::write_file(db, "not a database\n");
      // A -wal file left over from put_rows belongs to the database just overwritten and could
      // still hold its rows, so both side files are removed as well.
      for (const char* suffix : {"-wal", "-shm"}) fs::remove(db.string() + suffix);
    }
    verified_with_writer("pa,pb", t::tree(), pending(c.predecessor), t::tree() / "no-such-writer");
    const auto events = succession_events();
    // One event each for verification, release and retro. This is an ASSERT because the lines
    // below index all three.
    ASSERT_EQ(events.size(), 3u) << c.what;
    EXPECT_EQ(events[0].first, "team_succession_verified") << c.what;
    EXPECT_EQ(events[0].second.dump(),
              Json({{"succession_id", "2026-01-02T03:04:05Z:pa,pb"},
                    {"scope", "pa,pb"},
                    {"successor_name", "Nova"},
                    {"predecessor_name", "Old"}})
                  .dump())
        << c.what;
    EXPECT_EQ(events[1].first, c.release) << c.what;
    // An empty reason marks a released case. Its data is compared in full, which also shows that
    // the released event names the successor but not the predecessor.
    if (c.reason.empty()) {
      EXPECT_EQ(events[1].second.dump(), Json({{"succession_id", "2026-01-02T03:04:05Z:pa,pb"},
                                               {"scope", "pa,pb"},
                                               {"successor_name", "Nova"}})
                                             .dump())
          << c.what;
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test. The text
      // after "registry unreadable: " comes from the registry reader and is not pinned here.
      EXPECT_EQ(events[1].second.at("reason").get<std::string>().rfind(c.reason, 0), 0u)
          << c.what << ": " << events[1].second.dump();
    }
    // The retro step runs whatever the release check found.
    EXPECT_EQ(events[2].first, "team_succession_retro_unmeasured") << c.what;
    const std::string retro_reason = events[2].second.at("reason").get<std::string>();
    // The padded case shows the two steps apart: " s-old" is not the holder's id, so the team
    // counts as released, yet its six bytes are kept whole as the prefix and the space makes
    // "lead-pa- s-old" unfit as a name.
    EXPECT_EQ(retro_reason, c.retro) << c.what;
  }
}

// Covers the cut and the refusal together. "a/b-c" is accepted because only "c", after the last
// dash, reaches the name; "../x" has no dash, so the whole id goes in and is refused.
TEST(SuccessionVerified, RetroNamesAreCutFromScopeAndSessionAndRefusedWhenNotPlain) {
  struct Case {
    std::string scope, session;
    std::string dir, log;  // empty: refused
  } cases[] = {
      {"alpha-12, beta-3", "0123456789ab", "lead-12-01234567", "succession-retro-01234567.log"},
      {"p5", "01234567", "lead-p5-01234567", "succession-retro-01234567.log"},
      {" ends-", "abc", "lead--abc", "succession-retro-abc.log"},
      {"../x", "0123456789ab", "", ""},
      {"a/b-c", "0123456789ab", "lead-c-01234567", "succession-retro-01234567.log"},
      {"p1", "../../etc", "", ""},
      {"p1", "ab/cd", "", ""},
      {"p1", "0123456\xc3\xa9xyz", "", ""},  // the cut falls inside a character: the whole id, not plain
  };
  for (const auto& c : cases) {
    auto names = retro_names(c.scope, c.session);
    // An empty expected directory marks a refusal. Only the fixed start of the error is checked
    // here, since the quoted name differs from case to case.
    if (c.dir.empty()) {
      ASSERT_FALSE(names) << c.scope << " " << c.session;
      EXPECT_NE(names.error().find("retro name is not a plain file name: "), std::string::npos);
      continue;
    }
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(names->dir, c.dir);
    EXPECT_EQ(names->log, c.log);
  }
  // The whole id is the prefix when byte 8 does not begin a character.
  auto multibyte = retro_names("p1", "0123456\xc3\xa9xyz");
  // Seven digits fill bytes 0 to 6, C3 is byte 7 and A9 is byte 8, so a cut after eight bytes
  // would split the character. The full id must therefore show up in the error text.
  ASSERT_FALSE(multibyte);
  EXPECT_NE(multibyte.error().find("0123456\xc3\xa9xyz"), std::string::npos) << multibyte.error();
}

// The program given here exists and would start, so the absence of a log shows that the refusal
// came before the launch and not from a failed one.
TEST(SuccessionVerified, AnUnsafeScopeSegmentFilesNoRetroAndCreatesNothing) {
  t::EnvScope repo("JIV_REPO_ROOT", (t::tree() / "repo").string());
  // The plans live where the checkout's setting names them.
  t::write_file(t::tree() / ".jiv" / "config.toml", "plans_dir = \"repo/.jiv/plans\"\n");
  put_rows({});
  // Taken after the settings and the registry are written, so that any difference found later
  // comes from the verification call alone.
  const auto before = t::files_under(t::tree());
  verified_with_writer("../x", t::tree(), pending("0123456789ab"), "/bin/true");
  const auto events = succession_events();
  ASSERT_EQ(types_of(events), (std::vector<std::string>{"team_succession_verified", "team_succession_released",
                                                        "team_succession_retro_unmeasured"}));
  // "../x" has no dash and enters the name whole, while the session is cut to its first eight
  // bytes. The directory name is checked before the log name, so it is the one quoted.
  EXPECT_EQ(events[2].second.at("reason").get<std::string>(),
            "retro name is not a plain file name: \"lead-../x-01234567\"");
  EXPECT_FALSE(fs::exists(t::tree() / "repo/.jiv/evals"));
  EXPECT_FALSE(fs::exists(t::tree() / "x"));
  auto after = t::files_under(t::tree());
  // The call is expected to write the journal, so its files are dropped from the later list. The
  // earlier list is not filtered and must therefore hold no "events." file; a stray retro log
  // would still be noticed.
  after.erase(std::remove_if(after.begin(), after.end(),
                             [](const fs::path& f) { return f.filename().string().rfind("events.", 0) == 0; }),
              after.end());
  std::sort(after.begin(), after.end());
  auto sorted_before = before;
  // Both lists are sorted so that the comparison does not depend on the order in which files are
  // listed.
  std::sort(sorted_before.begin(), sorted_before.end());
  EXPECT_EQ(after, sorted_before);
}

// Uses a shell script as the writer and two files as signals: the script publishes its pid, then
// waits until the test creates the go file. That keeps the process alive while the test checks
// that it is detached.
TEST(SuccessionVerified, StartsTheRetroWriterDetachedAndDoesNotWaitForIt) {
  t::EnvScope repo("JIV_REPO_ROOT", (t::tree() / "repo").string());
  // The plans live where the checkout's setting names them.
  t::write_file(t::tree() / ".jiv" / "config.toml", "plans_dir = \"repo/.jiv/plans\"\n");
  // The successor's session holds the team, so the release check finds a session other than the
  // predecessor's and the released event follows.
  put_rows({lead_row("alpha-12,beta-3", "s-successor")});
  // The journal takes a scope in its canonical spelling only.
  const fs::path pid_file = t::tree() / "writer.pid";
  // If the test stops before creating this file, the script still ends by itself after 600 sleeps
  // of 0.05 seconds, about half a minute.
  const fs::path go = t::tree() / "writer.go";
  const fs::path writer = t::tree() / "writer.sh";
  // The writer reports its arguments on its standard output (the launch log),
  // then waits for the test, so it is still running when `verified` returns.
  t::write_file(writer, "#!/bin/sh\necho \"$@\"\necho $$ > " + pid_file.string() + ".tmp\nmv " +
                            pid_file.string() + ".tmp " + pid_file.string() + "\ni=0\nwhile [ ! -e " + go.string() +
                            " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\necho done\n");
  // The launch executes the file directly and not through a shell, so without the execute
  // permission the spawn would fail.
  fs::permissions(writer, fs::perms::owner_all);
  verified_with_writer("alpha-12,beta-3", t::tree(), pending("0123456789ab"), writer);

  const auto events = succession_events();
  ASSERT_EQ(types_of(events), (std::vector<std::string>{"team_succession_verified", "team_succession_released",
                                                        "team_succession_retro_filed"}));
  // The ".." is expected literally, both in the event and in the writer's arguments, because the
  // launch does not normalise the path.
  const fs::path dir = t::tree() / "repo/.jiv/plans/../evals/leads/lead-12-01234567";
  EXPECT_EQ(events[2].second.dump(), Json({{"succession_id", "2026-01-02T03:04:05Z:alpha-12,beta-3"},
                                           {"scope", "alpha-12,beta-3"},
                                           {"session", "0123456789ab"},
                                           {"dir", dir.string()}})
                                         .dump());
  // At most 2000 waits of 5 ms, about ten seconds, so a writer that never reports fails the test
  // and does not hang it.
  int polls = 0;
  while (!fs::exists(pid_file) && polls++ < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(pid_file));
  // The script writes the pid to a temporary file and then renames it, so once this file exists
  // its content is complete.
  const pid_t pid = static_cast<pid_t>(std::stol(t::read_file(pid_file)));
  // Still running: nothing waited for it, and it leads a session of its own.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
  EXPECT_EQ(::getsid(pid), pid);
  t::write_file(go, "");
  int status = 0;
  // The script is a direct child of the test process, so this blocking wait can collect it. It
  // also guarantees that the log is finished before it is read below.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The shell's "$@" leaves out the program's own name, so the log begins with "intel". The "done"
  // line comes from after the wait, which shows that the output stays connected once the launch
  // has returned.
  EXPECT_EQ(t::read_file(agents_home() / "succession-retro-01234567.log"),
            "intel --windows --session 0123456789ab --write " + dir.string() + "\ndone\n");
  // The writer creates the retro directory itself; the launch made none.
  EXPECT_FALSE(fs::exists(t::tree() / "repo/.jiv/evals"));
}


// Runs the same rollback twice, first with no live team and then with one. Only the event type may
// change; the data must be identical both times and hold no succession id.
TEST(SuccessionRolledBack, AnnouncesToTheLiveSessionsAndJournalsTheEvidenceWithoutAnId) {
  const Json want = Json{{"scope", "pa,pb"},
                         {"successor_name", "Nova"},
                         {"predecessor_name", "Old"},
                         {"evidence", "successor row removed"}};
  // Nobody to tell: the announcement fails, and the failure is journaled with the same data.
  for (const char* f : {"events.jsonl", "events.db", "events.db-wal", "events.db-shm"}) fs::remove(agents_home() / f);
  put_rows({});
  rolled_back({"pa,pb", "Nova", "Old", std::string("s-old"), "successor row removed"});
  // Both types are queried together, so the counts below would also reveal an event of the wrong
  // type.
  const std::vector<std::string> types = {"team_succession_announced", "team_succession_announce_failed"};
  auto events = event_store::testing::journal_events(agents_home() / "events.jsonl", types);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "team_succession_announce_failed");
  EXPECT_EQ(events[0].second.dump(), want.dump());

  // One live row with a session gives the announcement someone to reach. The journal is not
  // cleared in between, so the new event is the second one.
  put_rows({lead_row("pa,pb", "s-live")});
  rolled_back({"pa,pb", "Nova", "Old", std::string("s-old"), "successor row removed"});
  events = event_store::testing::journal_events(agents_home() / "events.jsonl", types);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "team_succession_announced");
  EXPECT_EQ(events[1].second.dump(), want.dump());
}

}  // namespace
}  // namespace jiv::succession_txn
