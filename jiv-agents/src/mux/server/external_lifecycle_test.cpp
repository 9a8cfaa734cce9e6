// Outside agents' stops and removals from the sideline: the server asks the
// Claude stand-in, records each step in the store, tells the client that asked,
// and settles what a restart left behind against the stand-in's listing.
#include "mux/server/external_lifecycle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <sstream>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "mux/server/testing/attached_core.h"
#include "mux/store/squad_store.h"

namespace jiv::mux_server {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using proto::CommandVariant;
using proto::ServerVariant;
using ES = squad_store::ExternalState;
using Json = json_text::Json;

// Eight hexadecimal digits, the form that the store accepts as an attach id.
constexpr const char* kId = "0a1b2c3d";

fs::path fake_dir() { return t::tree() / "fake"; }
fs::path bin_dir() { return t::tree() / "bin"; }

// The stand-in stands for `claude` on the search path; `with_claude` false leaves it off.
std::map<std::string, std::optional<std::string>> claude_env(bool with_claude = true) {
  // The link is made even when `with_claude` is false, since only the search path decides whether
  // it is found. The error code absorbs the "already exists" of a second call in the same test.
  fs::create_directories(bin_dir());
  std::error_code ec;
  fs::create_symlink(t::fake_bin("claude"), bin_dir() / "claude", ec);
  // The logged variable lets a test see which configuration directory a call ran under.
  return {{"PATH", (with_claude ? bin_dir().string() + ":" : std::string()) + "/usr/bin:/bin"},
          {"JIV_FAKE_DIR", fake_dir().string()},
          {"JIV_FAKE_LOG_ENV", "CLAUDE_CONFIG_DIR"}};
}

// A background job of the stand-in in the configuration directory `config`.
void job(const fs::path& config, const std::string& id, const std::string& state) {
  t::write_file(config / "jobs" / id / "state.json", R"({"state":")" + state + R"("})");
}
// HOME is read at each call and must be set, since a path cannot be built from a null pointer.
fs::path default_config() { return fs::path(::getenv("HOME")) / ".claude"; }

// Replaces the whole store file and goes round the begin and complete steps, so a test can start
// from whatever state it needs.
void store_entries(std::vector<squad_store::ExternalLifecycle> entries) {
  squad_store::StoreFile f;
  f.external_lifecycle = std::move(entries);
  t::write_file(squad_store::squads_path(), *squad_store::write_document(f));
}

// The fixed old time makes an entry look left over from an earlier server.
squad_store::ExternalLifecycle lifecycle(std::string id, std::string name, ES state, uint64_t generation = 1) {
  squad_store::ExternalLifecycle e;
  e.attach_id = std::move(id);
  e.name = std::move(name);
  e.cwd = "/w";
  e.state = state;
  e.generation = generation;
  e.updated_at = "2020-01-01T00:00:00Z";
  return e;
}

// `external` and `attach_id` are what the stop command matches a row by. The name and directory
// are then copied into the store's entry.
mux_agents::RegistryAgent external_row(std::string name, std::string id) {
  mux_agents::RegistryAgent a;
  a.name = std::move(name);
  a.attach_id = std::move(id);
  a.external = true;
  a.harness = "claude";
  a.cwd = "/w";
  return a;
}

// The calls the stand-in logged, each its argv and the logged environment.
std::vector<Json> claude_calls() {
  std::vector<Json> out;
  std::error_code ec;
  if (!fs::exists(fake_dir() / "calls.jsonl", ec)) return out;
  std::istringstream in(t::read_file(fake_dir() / "calls.jsonl"));
  for (std::string line; std::getline(in, line);)
    if (auto j = json_text::parse(line); j && (*j)["program"] == "claude") out.push_back(*j);
  return out;
}

// Drives a core with one attached client and keeps that client's notices in `seen` until a test
// asks for them. A test sends a command with `say`, then waits with `notices_through`, which also
// orders its later checks: the stop and removal threads send their notice after the store has been
// dealt with.
struct ExternalRig : core_rig::AttachedCore {
  std::vector<std::string> seen;
  ExternalRig() : AttachedCore(24, 80) {}

  // The name matters only to a removal, which shows it in its first notice. A stop takes the name
  // from the row or the stored entry.
  void say(CommandVariant v, std::string id, std::string name = "scout") {
    (void)core.command(1, proto::Command{v, {proto::Value(std::move(id)), proto::Value(std::move(name))}});
  }
  // Empties the outbox without blocking and keeps only the notices; frames and other messages
  // taken on the way are dropped.
  void collect() {
    for (auto step = box->next(); step.kind != Outbox::Step::Kind::wait && step.kind != Outbox::Step::Kind::stop;
         step = box->next())
      if (step.kind == Outbox::Step::Kind::message && step.msg.variant == ServerVariant::Notice)
        seen.push_back(std::get<std::string>(step.msg.fields[0].data));
  }
  // The notices up to and including `text`, once it came; the rest wait for the next look.
  std::vector<std::string> notices_through(const std::string& text) {
    // Each try collects again, because the notice comes from a thread of its own by way of the
    // core's inbox.
    EXPECT_TRUE(until([&] {
      collect();
      return std::find(seen.begin(), seen.end(), text) != seen.end();
    })) << "never told: " << text;
    auto at = std::find(seen.begin(), seen.end(), text);
    // If the text never came, everything seen so far is returned, so the caller's comparison shows
    // what was told instead.
    std::vector<std::string> out(seen.begin(), at == seen.end() ? at : at + 1);
    seen.erase(seen.begin(), at == seen.end() ? at : at + 1);
    // Empty notices are left out, so tests need to list only those with words in them.
    std::erase(out, "");
    return out;
  }
  // Reads the file afresh, unlike `core.external_lifecycle()`, which gives the server's own copy.
  std::vector<squad_store::ExternalLifecycle> stored() { return squad_store::load().external_lifecycle; }
};

TEST(ExternalLifecycleOutcome, EachWayARunEndsAsTheStoreAndTheOperatorSeeIt) {
  using O = external_lifecycle::Outcome;
  // `status` is a raw wait status, with the exit code in its second byte: exit 1 is 256 and exit 2
  // is 512.
  auto exited = [](int code) {
    bounded_cmd::Output o;
    o.status = code << 8;
    return Result<bounded_cmd::Output, bounded_cmd::Error>(o);
  };
  // 9 is the wait status of a process killed by SIGKILL. `judge` looks at `timed_out` before
  // success, so the verdict names the deadline and not a plain failure.
  bounded_cmd::Output killed;
  killed.status = 9;
  killed.timed_out = true;
  struct Case {
    const char* verb;
    Result<bounded_cmd::Output, bounded_cmd::Error> run;
    O outcome;
    std::string notice;
  };
  const Case cases[] = {
      {"stop", exited(0), {true, std::nullopt}, "stopped 0a1b2c3d"},
      {"rm", exited(0), {true, std::nullopt}, "removed 0a1b2c3d"},
      {"stop", exited(1), {false, "stop failed"}, "stop failed"},
      {"rm", exited(2), {false, "rm failed"}, "rm failed"},
      {"stop", Err(bounded_cmd::Error{2, "no such file"}), {false, "claude unavailable"}, "claude unavailable"},
      {"stop", Err(bounded_cmd::Error{10, "wait failed", true}), {false, "claude unavailable"}, "claude unavailable"},
      {"rm", killed, {false, "rm timed out"}, "rm timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice);
    const O got = external_lifecycle::judge(c.verb, c.run);
    EXPECT_EQ(got, c.outcome);
    // On failure the notice is the outcome's reason word for word; only a success names the id.
    EXPECT_EQ(external_lifecycle::notice(c.verb, kId, got), c.notice);
  }
}

// Another writer holds the store's lock past the lock's own short wait just as
// the stop ends: the completion is written once the lock is free, not lost.
TEST(ExternalLifecycle, ACompletionThatMeetsABusyLockIsWrittenOnceItIsFree) {
  t::EnvScope env(claude_env());
  // The delay leaves time to take the lock between the start of the stop and its completion.
  t::EnvScope slow(std::map<std::string, std::optional<std::string>>{{"FAKE_CLAUDE_VERB_MS", "1000"}});
  job(default_config(), "0a1b2c3d", "working");
  ExternalRig rig;
  rig.core.set_agent_rows({external_row("scout", "0a1b2c3d")});
  rig.say(CommandVariant::StopExternal, "0a1b2c3d");
  // This notice is sent after the begun stop was stored, so the lock taken below blocks only the
  // completion and not the beginning.
  ASSERT_EQ(rig.notices_through("stopping scout…"), std::vector<std::string>{"stopping scout…"});
  fs::path lock_path = squad_store::squads_path();
  // `+=` appends to the file name itself, where `/=` would have added a directory level.
  lock_path += ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file and not to the process, so this one also shuts out a
  // descriptor that the store opens in the same process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Held through the stop's end (its `claude` takes a second) and well past it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::close(fd);
  // Closing the descriptor freed the lock, so one of the completion's repeated tries can now get
  // through.
  EXPECT_EQ(rig.notices_through("stopped 0a1b2c3d"), std::vector<std::string>{"stopped 0a1b2c3d"});
  const auto list = rig.stored();
  ASSERT_EQ(list.size(), 1u);
  // The notice alone would not prove the write, since the thread sends it whatever became of the
  // completion. The stored state does.
  EXPECT_EQ(list[0].state, ES::stopped);
}

TEST(ExternalLifecycle, AMalformedAttachIdIsRefusedWithoutTouchingTheStore) {
  t::EnvScope env(claude_env());
  ExternalRig rig;
  // Rows carry two of the bad ids, so the refusal must come from the check of the id's form and
  // not from a missing row.
  rig.core.set_agent_rows({external_row("scout", "0a1b2c3"), external_row("scout", "0a1b2c3g")});
  // One digit too few, one too many, a letter that is not hexadecimal, and nothing at all.
  for (const std::string id : {"0a1b2c3", "0a1b2c3d4", "0a1b2c3g", ""})
    for (auto v : {CommandVariant::StopExternal, CommandVariant::RemoveExternal}) {
      rig.say(v, id);
      EXPECT_EQ(rig.notices_through("invalid external id"), std::vector<std::string>{"invalid external id"}) << id;
    }
  // The form is checked before the store is asked to begin, so neither an entry nor a call may be
  // left behind.
  EXPECT_TRUE(rig.stored().empty());
  EXPECT_TRUE(claude_calls().empty());
}

TEST(ExternalLifecycle, AStopThenARemovalRunClaudeOnceEachAndEndWithTheEntryGone) {
  t::EnvScope env(claude_env());
  // Each `claude` takes a second, so the second stop surely comes while the first runs.
  t::EnvScope slow(std::map<std::string, std::optional<std::string>>{{"FAKE_CLAUDE_VERB_MS", "1000"}});
  // The id mixes upper and lower case, and must come back unchanged in the notices, the store and
  // the arguments to `claude`.
  job(default_config(), "0A1b2C3d", "working");
  ExternalRig rig;
  rig.core.set_agent_rows({external_row("scout", "0A1b2C3d")});
  // The second stop comes while the first runs: refused, and `claude stop` runs once.
  rig.say(CommandVariant::StopExternal, "0A1b2C3d", "not the row's name");
  rig.say(CommandVariant::StopExternal, "0A1b2C3d");
  // The row's name is used and not the one sent with the command. The refusal lies between the
  // other two because the first stop is still running when the second is handled.
  EXPECT_EQ(rig.notices_through("stopped 0A1b2C3d"),
            (std::vector<std::string>{"stopping scout…", "scout is already stopping", "stopped 0A1b2C3d"}));
  auto list = rig.stored();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].state, ES::stopped);
  EXPECT_EQ(list[0].name, "scout");
  EXPECT_EQ(rig.core.external_lifecycle(), list) << "the server copy follows the store";

  // The row is still in the table, so a target is found; it is the store that refuses, as the
  // entry is already stopped.
  rig.say(CommandVariant::StopExternal, "0A1b2C3d");
  EXPECT_EQ(rig.notices_through("scout already stopped - remove it instead"),
            std::vector<std::string>{"scout already stopped - remove it instead"});
  rig.say(CommandVariant::RemoveExternal, "0A1b2C3d", "scout");
  EXPECT_EQ(rig.notices_through("removed 0A1b2C3d"),
            (std::vector<std::string>{"removing scout…", "removed 0A1b2C3d"}));
  EXPECT_TRUE(rig.stored().empty());
  EXPECT_TRUE(rig.core.external_lifecycle().empty());
  EXPECT_FALSE(fs::exists(default_config() / "jobs" / "0A1b2C3d"));
  std::vector<std::string> verbs;
  for (const auto& c : claude_calls())
    verbs.push_back(c["argv"][0].get<std::string>() + " " + c["argv"][1].get<std::string>());
  // Two of the three stops were refused, and a refused stop never reaches `claude`.
  EXPECT_EQ(verbs, (std::vector<std::string>{"stop 0A1b2C3d", "rm 0A1b2C3d"}));
}

TEST(ExternalLifecycle, AStopThatFailsIsRecordedFailedWithItsReasonAndShownOnTheRow) {
  struct Case {
    const char* what;
    bool with_claude;
    std::map<std::string, std::optional<std::string>> knobs;
    std::string reason;
    // Long enough that only the case which sets its own limit runs into it.
    std::chrono::milliseconds limit = std::chrono::seconds(20);
  };
  const Case cases[] = {
      {"claude is not on the search path", false, {}, "claude unavailable"},
      {"claude refuses", true, {{"FAKE_CLAUDE_STOP_FAIL", "busy"}}, "stop failed"},
      {"claude hangs past the time-out", true, {{"FAKE_CLAUDE_VERB_MS", "60000"}}, "stop timed out",
       std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one store, so the failed entry of the previous case must go before the next
    // one starts.
    store_entries({});
    t::EnvScope env(claude_env(c.with_claude));
    t::EnvScope knobs(c.knobs);
    job(default_config(), kId, "working");
    ExternalRig rig;
    rig.core.set_verb_timeout(c.limit);
    // Neither a registry row nor an entry carries the id yet.
    const std::string gone = std::string(kId) + " is no longer a live external row";
    rig.say(CommandVariant::StopExternal, kId);
    // Refused while the target is looked up, before the store begins anything, so no generation is
    // used up.
    EXPECT_EQ(rig.notices_through(gone), std::vector<std::string>{gone});
    rig.core.set_agent_rows({external_row("scout", kId)});
    rig.say(CommandVariant::StopExternal, kId);
    EXPECT_EQ(rig.notices_through(c.reason), (std::vector<std::string>{"stopping scout…", c.reason}));
    auto list = rig.stored();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].state, ES::failed);
    EXPECT_EQ(list[0].reason, c.reason);
    // With the registry row gone, a row with this id can only come from the stored entry.
    rig.core.set_agent_rows({});
    bool shown = false;
    for (const auto& row : rig.core.agent_row_table())
      shown = shown || (row.external && row.attach_id == kId && row.reason == c.reason);
    EXPECT_TRUE(shown) << "the entry stands as the row's state";
    // A failed stop is no removal's starting point; it is a stop's, under the entry's name.
    rig.say(CommandVariant::RemoveExternal, kId);
    EXPECT_EQ(rig.notices_through("stop it first"), std::vector<std::string>{"stop it first"});
    t::EnvScope calm({{"FAKE_CLAUDE_STOP_FAIL", std::nullopt}, {"FAKE_CLAUDE_VERB_MS", std::nullopt}});
    // Without `claude` on the search path a retry could only fail again.
    if (!c.with_claude) continue;
    // The time-out case left the limit at 300 ms, which a normal stop might overrun.
    rig.core.set_verb_timeout(std::chrono::seconds(20));
    // The rows are still empty, so the target comes from the failed entry, and with it the name
    // "scout".
    rig.say(CommandVariant::StopExternal, kId);
    EXPECT_EQ(rig.notices_through("stopped " + std::string(kId)),
              (std::vector<std::string>{"stopping scout…", "stopped " + std::string(kId)}));
    // The first stop was generation 1 and the retry is 2; the refused removal between them took
    // none.
    EXPECT_EQ(rig.stored()[0].generation, 2u);
  }
}

TEST(ExternalLifecycle, AFailedRemovalLeavesTheEntryStoppedWithItsReason) {
  t::EnvScope env(claude_env());
  job(default_config(), kId, "working");  // the stand-in refuses to remove a job still working
  ExternalRig rig;
  // Stored after the restore: its reconcile would have dropped a stopped entry whose agent still works.
  store_entries({lifecycle(kId, "scout", ES::stopped, 3)});
  // A stopped entry may begin a removal. When that fails, it returns to stopped and not to failed,
  // so the removal can be tried again without another stop.
  rig.say(CommandVariant::RemoveExternal, kId, "scout");
  EXPECT_EQ(rig.notices_through("rm failed"), (std::vector<std::string>{"removing scout…", "rm failed"}));
  auto list = rig.stored();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].state, ES::stopped);
  EXPECT_EQ(list[0].reason, "rm failed");
  // Beginning the removal raised the stored 3 to 4, and completing it leaves the number alone.
  EXPECT_EQ(list[0].generation, 4u);
}

TEST(ExternalLifecycle, AnAccountsAgentIsStoppedUnderThatAccountsConfiguration) {
  const fs::path work = t::tree() / "work-claude";
  // Ties the account "work" to its own configuration directory.
  t::write_file(fs::path(::getenv("HOME")) / ".jiv" / "config.toml",
                "[[accounts.records]]\nid = \"work\"\nconfig_dir = \"" + work.string() + "\"\n");
  t::EnvScope env(claude_env());
  // Removes the override of the settings path, so that the file just written under HOME is the one
  // read.
  t::EnvScope global({{"JIV_GLOBAL_SETTINGS_PATH", std::nullopt}});
  // The job exists only in the account's directory, so a stop under the default configuration
  // would not find it.
  job(work, kId, "working");
  ExternalRig rig;
  auto row = external_row("scout", kId);
  // The account on the row is what leads the server to the directory that it passes to `claude`.
  row.account = "work";
  rig.core.set_agent_rows({row});
  rig.say(CommandVariant::StopExternal, kId);
  EXPECT_EQ(rig.notices_through("stopped " + std::string(kId)),
            (std::vector<std::string>{"stopping scout…", "stopped " + std::string(kId)}));
  const auto calls = claude_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["env"]["CLAUDE_CONFIG_DIR"], work.string());
}

TEST(ExternalLifecycle, TheFirstRestoreSettlesWhatTheStoreRememberedAgainstTheListing) {
  t::EnvScope env(claude_env());
  job(default_config(), "00000001", "stopped");
  job(default_config(), "00000002", "working");
  job(default_config(), "00000004", "stopped");
  // 00000003 is gone from the listing.
  store_entries({lifecycle("00000001", "a", ES::stopping), lifecycle("00000002", "b", ES::removing),
                 lifecycle("00000003", "c", ES::stopping), lifecycle("00000004", "d", ES::removing)});
  // The entries must be stored before the rig is built, since its restore loads them and starts
  // the reconcile.
  ExternalRig rig;
  // Of the four entries, 00000003 is dropped, so a size of three means that the reconcile's update
  // has arrived. The same update sends the notices, so they can be collected at once.
  EXPECT_TRUE(rig.until([&] { return rig.core.external_lifecycle().size() == 3; }));
  rig.collect();
  std::erase(rig.seen, "");
  // The listing decides each case: a stop whose agent is stopped is done, a removal whose agent
  // still works is unknown, an agent no longer listed is removed, and a removal whose agent is
  // only stopped was interrupted.
  EXPECT_EQ(rig.seen, (std::vector<std::string>{"a: stopped", "b: external state unknown - retry stop", "c: removed",
                                                "d: remove interrupted - retry"}));
  std::vector<std::pair<std::string, ES>> got;
  for (const auto& e : rig.stored()) got.emplace_back(e.attach_id, e.state);
  // The interrupted removal goes back to stopped, from where it can be tried again.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, ES>>{
                     {"00000001", ES::stopped}, {"00000002", ES::unknown}, {"00000004", ES::stopped}}));
}

}  // namespace
}  // namespace jiv::mux_server
