// Worker panes as workspace members through a real server: a pane run with a
// worker records one member in squads.json, with the registry's identity once
// the registry knows the worker.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/append.h"
#include "mux/session/testing/wire_client.h"

namespace jiv::mux_server::agent_members_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jiv::mux_session::testing::control_body;
using jiv::mux_session::testing::WireClient;
using jiv::testing::read_file;
using jiv::testing::tree;
using Json = json_text::Json;

// The keepers of the session's panes outlive a killed server; each test ends them.
void end_keepers() { jiv::mux_session::testing::end_pane_keepers(tree() / "m" / "panes"); }

class Serving {
 public:
  explicit Serving(std::string name = "t1") : name_(std::move(name)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("JIV_MUX_DIR", (tree() / "m").c_str(), 1);
      ::setenv("JIV_AGENTS_HOME", (tree() / "a").c_str(), 1);
      ::setenv("JIV_MUX_SHELL_INTEGRATION", "off", 1);
      ::setenv("SHELL", "/bin/sh", 1);
      ::setenv("JIV_AGENTS_DAEMON_BIN", "/bin/false", 1);
      const int fd = ::open(err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::setpgid(0, 0);
      const std::string bin = testing::bin("jiv").string();
      ::execl(bin.c_str(), bin.c_str(), "mux", "server", "--server", name_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 1000 && err().find("jiv mux: serving") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
  }
  fs::path err_path() const { return tree() / (name_ + ".err"); }
  std::string err() const { return read_file(err_path()); }
  ~Serving() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    end_keepers();
  }

 private:
  std::string name_;
  pid_t pid_ = -1;
};

fs::path made(const fs::path& dir) {
  fs::create_directories(dir);
  return dir;
}

// A client attached to the session in the project's workspace.
std::optional<WireClient> view(const fs::path& project) {
  auto c = WireClient::connect(tree() / "m" / "t1.sock");
  if (!c || !c->send_body(jiv::mux_session::testing::attach_body(109, "t", 24, 80, project.string())))
    return std::nullopt;
  return c;
}

// One control verb's answer.
std::string control(const Json& verb, const std::string& server = "t1") {
  auto c = WireClient::connect(tree() / "m" / (server + ".sock"));
  if (!c || !c->send_body(control_body(109, "t", verb.dump()))) return "no connection";
  auto r = c->read_body(20s);
  return r && *r ? **r : "no answer";
}

// The pane id comes from the store under its lock, whose wait is short by
// design: a run refused because another writer (the first attach's restore
// read, another server) held it that long is the caller's to try again.
std::string run_worker(const fs::path& cwd, const std::string& worker, const std::string& server = "t1") {
  std::string answer;
  for (int attempt = 0; attempt < 20; ++attempt) {
    answer =
        control({{"PaneRun", {{"cwd", cwd.string()}, {"argv", Json::array({"sh"})}, {"worker", worker}}}}, server);
    if (answer.find("squads.json lock contended") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  return answer;
}

// The members of every stored workspace.
std::vector<Json> members() {
  std::vector<Json> out;
  const auto doc = json_text::parse(read_file(tree() / "a" / "squads.json"));
  if (!doc || !doc->contains("squads")) return out;
  for (const auto& s : (*doc)["squads"])
    if (s.contains("members"))
      for (const auto& m : s["members"]) out.push_back(m);
  return out;
}

TEST(AgentMembersE2E, AWorkerRunTwiceIsOneMember) {
  const fs::path project = tree() / "proj";
  fs::create_directories(project);
  Serving s;
  ASSERT_NE(run_worker(project, "w1").find("PaneSpawned"), std::string::npos) << s.err();
  const std::string second = run_worker(project, "w1");
  ASSERT_NE(second.find("PaneSpawned"), std::string::npos) << second;
  const uint64_t pane = (*json_text::parse(second))["PaneSpawned"]["pane_id"].get<uint64_t>();
  const auto list = members();
  ASSERT_EQ(list.size(), 1u) << read_file(tree() / "a" / "squads.json");
  const Json& m = list[0];
  EXPECT_EQ(m["attach_id"], "");
  EXPECT_EQ(m["tombstone"], false);
  EXPECT_TRUE(m["tab_name"].is_null());
  EXPECT_EQ(m["cwd"], project.string());
  EXPECT_EQ(m["worker"], "w1");
  EXPECT_EQ(m["pane_id"], pane);
  EXPECT_FALSE(m.contains("harness"));
  EXPECT_FALSE(m.contains("harness_session_id"));
  EXPECT_FALSE(m.contains("detached"));
  const std::string text = read_file(tree() / "a" / "squads.json");
  EXPECT_NE(text.find("\n  \"version\": 1"), std::string::npos) << "two-space JSON";
}

TEST(AgentMembersE2E, TheRegistrysIdentityJoinsTheMember) {
  const fs::path project = tree() / "proj";
  fs::create_directories(project);
  fs::create_directories(tree() / "a");
  testing::write_file(tree() / "a" / "registry.json",
                      R"({"agents":[{"name":"w1","harness":"codex","harness_session_id":"s1","cwd":")" +
                          project.string() + R"("}]})");
  Serving s;
  // The rows feed follows the registry while a client is attached.
  auto viewer = view(project);
  ASSERT_TRUE(viewer);
  // It takes the registry in on its own beat; a run may come before it.
  for (int i = 0; i < 100; ++i) {
    while (viewer->read_body(10ms).value_or(std::nullopt)) {
    }
    const std::string ran = run_worker(project, "w1");
    ASSERT_NE(ran.find("PaneSpawned"), std::string::npos) << ran;
    const auto list = members();
    if (!list.empty() && list.back().contains("harness")) break;
    std::this_thread::sleep_for(100ms);
  }
  const auto list = members();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back()["harness"], "codex");
  EXPECT_EQ(list.back()["harness_session_id"], "s1");
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

constexpr const char* kDegraded = "jiv mux: squad persistence degraded: ";

uint64_t pane_of(const std::string& spawned) {
  const auto j = json_text::parse(spawned);
  return j && j->contains("PaneSpawned") ? (*j)["PaneSpawned"]["pane_id"].get<uint64_t>() : 0;
}

// The pane listing's entry of one pane, or null.
Json listed(uint64_t pane) {
  const auto list = json_text::parse(control(Json("PaneLs")));
  if (!list || !list->contains("PaneList")) return Json();
  for (const auto& p : (*list)["PaneList"]["panes"])
    if (p["pane_id"] == pane) return p;
  return Json();
}

TEST(AgentMembersE2E, AWorkerThatLostItsRowForItsIdentityIsListedOrphaned) {
  const fs::path project = made(tree() / "proj");
  made(tree() / "a");
  testing::write_file(tree() / "a" / "registry.json", R"({"agents":[]})");
  // The journal is written the way its writers write it: into its event store.
  const fs::path journal = tree() / "a" / "events.jsonl";
  ASSERT_TRUE(event_store::append_envelope(
      journal, R"({"ts":"2026-01-01T00:00:00Z","type":"agent_spawned","source":"agents","data":{"name":"w1",)"
               R"("substrate":"pane"}})"));
  Serving s;
  const std::string one = run_worker(project, "w1"), two = run_worker(project, "w2");
  ASSERT_NE(pane_of(one), 0u) << one << s.err();
  ASSERT_NE(pane_of(two), 0u) << two;
  EXPECT_EQ(listed(pane_of(one))["orphaned_worker"], false) << "nothing says w1 is gone yet";
  // The registry then removes w1's row for an identity reason; w2 is known to nothing.
  ASSERT_TRUE(event_store::append_envelope(
      journal, R"({"ts":"2026-01-01T00:00:01Z","type":"registry_row_removed","source":"agents","data":{"name":"w1",)"
               R"("reason":"identity collision"}})"));
  const Json gone = listed(pane_of(one)), unknown = listed(pane_of(two));
  ASSERT_TRUE(gone.is_object()) << control(Json("PaneLs"));
  EXPECT_EQ(gone["orphaned_worker"], true) << gone.dump();
  EXPECT_FALSE(gone.contains("release") && !gone["release"].is_null()) << "only a proved reap has a release text";
  EXPECT_EQ(unknown["orphaned_worker"], false) << unknown.dump();
}

// Closing a pane changes its workspace, which is written again without a new pane id.
std::string kill_pane(uint64_t pane) { return control({{"PaneKill", {{"pane", pane}}}}); }

// A served session with a client viewing the project's workspace and worker panes in
// it: a viewed session flushes its topology, so closing a pane writes the store.
struct WorkersOnView {
  explicit WorkersOnView(int count) {
    for (int i = 0; i < count; ++i) {
      answers.push_back(run_worker(project, "w" + std::to_string(i)));
      workers.push_back(pane_of(answers.back()));
    }
  }
  bool ready() const { return viewer && std::count(workers.begin(), workers.end(), 0u) == 0; }
  // What a failed start says: whether the viewer attached, each run's answer, the server's log.
  std::string why() const {
    std::string out = viewer ? "viewer attached\n" : "viewer not attached\n";
    for (const auto& a : answers) out += "run: " + a + "\n";
    return out + s.err();
  }
  fs::path project = made(tree() / "proj");
  Serving s;
  std::optional<WireClient> viewer = view(project);
  std::vector<uint64_t> workers;
  std::vector<std::string> answers;
};

TEST(AgentMembersE2E, AStoreThatDoesNotReadIsLeftAsItIsAndSaidSo) {
  WorkersOnView on(2);
  auto& s = on.s;
  ASSERT_TRUE(on.ready()) << on.why();
  const std::string stored = R"({"version":1,"external_lifecycle":[{"attach_id":"0badf00d","state":"Stopped"}]})";
  testing::write_file(tree() / "a" / "squads.json", stored);
  ASSERT_EQ(kill_pane(on.workers[1]), R"("Ok")");
  ASSERT_TRUE(jiv::testing::eventually([&] { return s.err().find(kDegraded) != std::string::npos; })) << s.err();
  const std::string err = s.err();
  const size_t at = err.find(kDegraded);
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_NE(line.find("unknown variant `Stopped`"), std::string::npos) << "the reader's own text: " << line;
  EXPECT_EQ(read_file(tree() / "a" / "squads.json"), stored);
}

TEST(AgentMembersE2E, ALockThatCannotBeTakenIsLoggedPerWriteAndNoticedOnce) {
  WorkersOnView on(3);
  auto& s = on.s;
  auto& viewer = on.viewer;
  const auto& workers = on.workers;
  ASSERT_TRUE(on.ready()) << on.why();
  std::vector<std::string> notices;
  auto read_notices = [&] {
    while (auto b = viewer->read_body(10ms).value_or(std::nullopt))
      if (b->rfind(R"({"Notice":)", 0) == 0)
        notices.push_back((*json_text::parse(*b))["Notice"]["text"].get<std::string>());
  };
  read_notices();
  const fs::path lock = tree() / "a" / "squads.json.lock";
  fs::remove_all(lock);
  fs::create_directories(lock);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(kill_pane(workers[i]), R"("Ok")");
    ASSERT_TRUE(jiv::testing::eventually([&] {
      read_notices();
      return count_of(s.err(), kDegraded) >= i + 1;
    })) << s.err();
  }
  EXPECT_GE(count_of(s.err(), kDegraded), 2u) << "a line for each failed write\n" << s.err();
  const auto degraded = [&] {
    size_t n = 0;
    for (const auto& t : notices)
      if (t.rfind("workspace persistence degraded: ", 0) == 0) ++n;
    return n;
  };
  // The notice travels behind the frames of the closes, which a loaded machine may space out.
  EXPECT_TRUE(jiv::testing::eventually([&] {
    read_notices();
    return degraded() >= 1;
  })) << s.err();
  read_notices();
  EXPECT_EQ(degraded(), 1u) << s.err();
  EXPECT_TRUE(fs::is_directory(lock));
}

TEST(AgentMembersE2E, TwoServersRecordingWorkersAtOnceKeepBothWorkspaces) {
  const fs::path one = tree() / "one", two = tree() / "two";
  fs::create_directories(one);
  fs::create_directories(two);
  Serving a("t1"), b("t2");
  std::thread other([&] { (void)run_worker(two, "w2", "t2"); });
  // Joined before the check: a failed check must not end the test with the
  // thread still running (that aborts the process and leaves both servers up).
  const std::string first = run_worker(one, "w1", "t1");
  other.join();
  ASSERT_NE(first.find("PaneSpawned"), std::string::npos) << a.err();
  const auto stored = [] {
    std::set<std::string> workers;
    for (const auto& m : members()) workers.insert(m["worker"].get<std::string>());
    return workers;
  };
  // The store's lock gives up after about 100 ms, and a loaded disk can hold the
  // other server's write that long. A write lost to contention is said on stderr
  // and its members wait for the workspace's next topology write, so a server
  // that said so is given one more worker; any other failure of a write is a fault.
  // The counts start at none: a write lost while the first two workers were
  // spawned is a loss the first round must answer too.
  size_t seen_a = 0, seen_b = 0;
  for (int round = 0; round < 5; ++round) {
    jiv::testing::eventually([&] {
      const auto w = stored();
      return (w.count("w1") && w.count("w2")) || count_of(a.err(), kDegraded) > seen_a ||
             count_of(b.err(), kDegraded) > seen_b;
    });
    const auto w = stored();
    const size_t now_a = count_of(a.err(), kDegraded), now_b = count_of(b.err(), kDegraded);
    const bool lost_a = now_a > seen_a, lost_b = now_b > seen_b;
    seen_a = now_a;
    seen_b = now_b;
    if ((w.count("w1") && w.count("w2")) || (!lost_a && !lost_b)) break;
    if (lost_a) (void)run_worker(one, "w1-again-" + std::to_string(round), "t1");
    if (lost_b) (void)run_worker(two, "w2-again-" + std::to_string(round), "t2");
  }
  const auto workers = stored();
  EXPECT_EQ(workers.count("w1"), 1u) << read_file(tree() / "a" / "squads.json") << a.err() << b.err();
  EXPECT_EQ(workers.count("w2"), 1u) << read_file(tree() / "a" / "squads.json") << a.err() << b.err();
  for (const std::string& err : {a.err(), b.err()}) {
    for (size_t at = err.find(kDegraded); at != std::string::npos; at = err.find(kDegraded, at + 1)) {
      const size_t end = err.find('\n', at);
      EXPECT_EQ(err.substr(at, end - at), std::string(kDegraded) + "squads.json lock contended") << err;
    }
  }
}

}  // namespace
}  // namespace jiv::mux_server::agent_members_e2e
