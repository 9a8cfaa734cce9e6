#include "daemon/convert/convert.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/testkit/child_processes.h"
#include "claims/store/lease.h"
#include "daemon/convert/claim_repin.h"
#include "daemon/convert/client_resume.h"
#include "drivers/claude/testing/fake_supervisor.h"
#include "daemon/convert/keeper_rebind.h"
#include "daemon/convert/server_resume.h"
#include "daemon/lane_ask/launch.h"
#include "daemon/lane_ask/thread_ops.h"
#include "daemon/lanes/testing/settled_ctx.h"
#include "daemon/lanes/thread_actors.h"
#include "fakes/codex_app_server.h"
#include "resume/pane_stop/pane_stop.h"
#include "journal/event_store/journal_text.h"
#include "os/process_proof/process_proof.h"
#include "protocol/keeper_frame/keeper_frame.h"
#include "registry/row/registry_entry.h"
#include "registry/state/update.h"

namespace jiv::daemon::convert {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using protocol::ErrorCode;

// The session id a row gets unless the test passes another. Preserved-id checks compare against
// it, and the fake argv of the keeper carries it too.
const std::string kSid = "0b6e8a52-3c1d-4e7f-9a2b-5d4c3b2a1f00";

// Builds a row hosted in pane main:7. Tests that put several rows in one registry pass separate
// session ids, so no two rows there claim the same session. The alias is there to be asked for:
// `alias-w1` must not find `w1`.
state::RegistryEntry pane_row(std::string name, std::string harness, uint32_t pid, std::string sid = kSid) {
  state::RegistryEntry r;
  r.name = std::move(name);
  r.aliases = {"alias-" + r.name};
  r.harness = std::move(harness);
  r.harness_session_id = std::move(sid);
  r.substrate = "pane";
  r.pid = pid;
  r.cwd = "/work/p";
  r.mux = state::MuxRef{"main", 7};
  r.created_at = "2026-01-01T00:00:00Z";
  return r;
}

struct Fleet {
  fs::path home_dir = t::tree() / "agents";
  t::EnvScope env{{{"JIV_AGENTS_HOME", home_dir.string()}, {"JIV_MUX_DIR", (t::tree() / "mux").string()}}};
  t::JivStandIn jiv;
  Ctx ctx{std::nullopt, paths::AgentsHome::at(home_dir), Emitter{home_dir / "events.jsonl", "daemon"}, {},
          std::nullopt, {}};
  fs::path answers = t::tree() / "fake" / "answers";

  // Replaces the whole agent list in one registry transaction, so rows of an earlier call do not
  // survive. The assertion inside returns from this helper alone; the test that called it goes on
  // after a failed write.
  void rows(std::vector<state::RegistryEntry> rows) {
    auto w = state::update_registry(ctx.home.registry_json(), [&](state::Registry& reg) { reg.agents = rows; });
    ASSERT_TRUE(w) << w.error().message();
  }
  // Sets one session's pane listing; sessions are answered separately because the session is part
  // of the file name. The text is passed through as given, so a test can also supply a malformed
  // listing.
  void panes(const std::string& session, const std::string& list) {
    t::write_file(answers / ("mux-pane-ls-" + session), list);
  }
  void keepers(const std::string& list) { t::write_file(answers / "mux-keeper-list", list); }
  // Runs both halves of a conversion. An `Answer` ends it at once; a `Run` is moved into
  // `run_plan`, and the agent's lock travels with it. Tests of a held lock pass a short `wait` so
  // that they do not sit out the 30 seconds of `kLockWait`. The id 9 is what the error cases
  // expect to get back.
  protocol::Response call(Json params, std::chrono::milliseconds wait = kLockWait) {
    protocol::Request req;
    req.id = 9;
    req.method = "agent.convert";
    req.params = std::move(params);
    auto p = prepare_waiting(ctx, req, wait);
    if (auto* a = std::get_if<Answer>(&p)) return std::move(a->response);
    return run_plan(ctx, req, std::move(std::get<Run>(p)));
  }
  // Returns the data of the journaled phase events, oldest first, as dumped text. Comparing text
  // makes the order of the members part of the check, which `emit_phase` promises. Lines that do
  // not parse or carry no data are left out.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    std::istringstream in(event_store::journal_text(ctx.home.events_jsonl(), {"agent_convert_phase"}));
    for (std::string line; std::getline(in, line);)
      if (auto v = json_text::parse(line); v && v->contains("data")) out.push_back((*v)["data"].dump());
    return out;
  }
  // The stand-ins' calls of one program, each argv joined by blanks.
  std::vector<std::string> calls(const std::string& program = "jiv") {
    std::vector<std::string> out;
    std::istringstream in(t::read_file(t::tree() / "fake" / "calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto v = json_text::parse(line);
      if (!v || (*v)["program"] != program) continue;
      // Joining by blanks loses the argument borders: `["a b"]` and `["a", "b"]` both read `a b`.
      // Expected strings therefore prove the words and their order, not how they were split.
      std::string joined;
      for (const auto& a : (*v)["argv"]) joined += (joined.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(joined);
    }
    return out;
  }
  // Probes by taking the lock with no wait. The acquired lock is a temporary that dies at the end
  // of the statement, so a successful probe does not leave the agent locked for the next step.
  bool lock_free(const std::string& name) {
    return agent_lock::AgentLock::acquire(ctx.home, name, std::chrono::milliseconds(0)).has_value();
  }
  std::string registry_text() { return t::read_file(ctx.home.registry_json()); }
};

std::string error_of(const protocol::Response& r) { return r.error ? r.error->text : "(no error)"; }

TEST(ConvertRequest, BadRequestsAreAnsweredBeforeAnythingRuns) {
  Fleet f;
  auto unknown = pane_row("odd", "no-such-harness", 4242, "sid-odd");
  auto worker = pane_row("s1", "codex", 4243, "sid-s1");
  // With no mux reference and a short id, this row gives the `ab12cd34` case something to match by
  // mistake. The lookup must compare names and nothing else.
  worker.mux.reset();
  worker.short_id = "ab12cd34";
  f.rows({pane_row("w1", "codex", 4242), unknown, worker});
  struct Case {
    Json params;
    ErrorCode code;
    std::string message;
  };
  // The first three lack a usable name: missing, not a string, and params that are no object. The
  // last three name something close to a real row, namely the alias of w1, the short id of s1 and
  // w1 in another letter case, and must all miss.
  const std::vector<Case> cases = {
      {Json::object(), ErrorCode::invalid_params, "convert needs a name"},
      {Json{{"name", 5}}, ErrorCode::invalid_params, "convert needs a name"},
      {Json::array(), ErrorCode::invalid_params, "convert needs a name"},
      {Json{{"name", "alias-w1"}}, ErrorCode::invalid_params, "convert alias-w1: no such agent"},
      {Json{{"name", "ab12cd34"}}, ErrorCode::invalid_params, "convert ab12cd34: no such agent"},
      {Json{{"name", "W1"}}, ErrorCode::invalid_params, "convert W1: no such agent"},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.params);
    ASSERT_TRUE(r.error) << c.params.dump();
    EXPECT_EQ(r.error->code, c.code) << c.params.dump();
    EXPECT_EQ(r.error->text, c.message);
    EXPECT_EQ(r.id, 9u);
  }
  // The row is found here, so the request itself is sound; what fails is reading the declared
  // conversion of its harness. That is why the code is `internal` and not `invalid_params`.
  auto r = f.call(Json{{"name", "odd"}});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, ErrorCode::internal);
  EXPECT_EQ(r.error->text.rfind("convert odd: capability contract unreadable: ", 0), 0u) << r.error->text;
  EXPECT_NE(r.error->text.find("no-such-harness"), std::string::npos);
  EXPECT_TRUE(f.calls().empty()) << "nothing is listed for a request refused before classification";
  EXPECT_TRUE(f.phases().empty());
  // An early refusal must give the lock back as well, or the agent would stay blocked for later
  // conversions.
  EXPECT_TRUE(f.lock_free("w1"));
  EXPECT_TRUE(f.lock_free("odd"));
}

TEST(ConvertRequest, ABrokenRegistryIsAnInternalError) {
  Fleet f;
  // No `rows()` call precedes this, so the test makes the home directory itself before it plants
  // the unreadable file.
  fs::create_directories(f.home_dir);
  t::write_file(f.ctx.home.registry_json(), "not a store");
  auto r = f.call(Json{{"name", "w1"}});
  ASSERT_TRUE(r.error);
  // A registry that cannot be read must not pass for one without the row: that would answer "no
  // such agent" with `invalid_params` and send the caller looking for a typing error.
  EXPECT_EQ(r.error->code, ErrorCode::internal);
  EXPECT_EQ(r.error->text.rfind("convert w1: registry read failed: ", 0), 0u) << r.error->text;
  EXPECT_TRUE(f.lock_free("w1"));
}

TEST(ConvertRequest, ADryRunAnswersThePlanAndMovesNothing) {
  Fleet f;
  f.rows({pane_row("w1", "codex", 4242)});
  // Pane 3 with child 99 is listed first as a decoy. The plan has to settle on pane 7 with child
  // 4242, the pair the row records, and not on the first entry.
  f.panes("main", R"([{"pane_id":3,"child_pid":99},{"pane_id":7,"child_pid":4242}])");
  // This keeper names the same child 4242 but is marked stale. The expected host below is still
  // the server-hosted pane main:7, not keeper 500.
  f.keepers(R"([{"socket":"/k.sock","keeper_pid":500,"child_pid":4242,"stale":"gone"}])");
  // The registry is compared as raw text at the end, so a rewrite that touched any byte of it
  // would show, even one that left the row's meaning alone.
  const auto before = f.registry_text();
  // A flag that is not a JSON true counts as false; only a true makes the dry run.
  auto r = f.call(Json{{"name", "w1"}, {"dry_run", true}, {"allow_new_id", "yes"}});
  ASSERT_FALSE(r.error) << error_of(r);
  const std::string receipt =
      "convert w1 (codex)\n  strategy:     server-resume\n  host:         server-hosted pane main:7 (child 4242)\n"
      "  session id:   " + kSid + "\n  preserves id: yes\n"
      "  step 1: re-pin every claim this writer holds to the daemon, so none goes stale mid-move\n"
      "  step 2: stop pane child 4242 and confirm it is gone\n"
      "  step 3: resume session " + kSid + " through the shared app-server and host it on the thread lane\n"
      "  step 4: re-pin the claims to the new writer\n";
  // Built member by member in the promised order, because the two objects are compared as dumped
  // text and a member out of place fails the test.
  Json want = Json::object();
  want["outcome"] = "dry-run";
  want["name"] = "w1";
  want["harness"] = "codex";
  want["strategy"] = "server-resume";
  want["preserves_id"] = true;
  want["session_id"] = kSid;
  want["pane"] = Json{{"session", "main"}, {"pane_id", 7}};
  want["child_pid"] = 4242;
  want["steps"] = {"re-pin every claim this writer holds to the daemon, so none goes stale mid-move",
                   "stop pane child 4242 and confirm it is gone",
                   "resume session " + kSid + " through the shared app-server and host it on the thread lane",
                   "re-pin the claims to the new writer"};
  want["receipt"] = receipt;
  EXPECT_EQ(r.result->dump(), want.dump());
  // The row has a mux reference, so just session main is listed, and the panes come before the
  // keepers.
  EXPECT_EQ(f.calls(), (std::vector<std::string>{"mux pane ls --server main --json", "mux pane keeper list --json"}));
  EXPECT_EQ(f.phases(), (std::vector<std::string>{R"({"name":"w1","strategy":"server-resume","phase":"classified-dry-run"})"}));
  EXPECT_EQ(f.registry_text(), before);
  EXPECT_TRUE(f.lock_free("w1"));

  // A dry_run that is not a boolean is no dry run: the plan is handed on with its lock.
  protocol::Request req;
  req.params = Json{{"name", "w1"}, {"dry_run", "true"}};
  // The returned plan owns the agent's lock for as long as `run` lives, which is why the probe two
  // lines down has to fail. Letting go of the variable earlier would break that check.
  auto run = prepare_waiting(f.ctx, req, std::chrono::milliseconds(0));
  // The qualification is needed: inside a test body a bare `Run` finds the member function of
  // `testing::Test` first and not the struct of this namespace.
  EXPECT_TRUE(std::holds_alternative<convert::Run>(run));
  EXPECT_FALSE(f.lock_free("w1"));
  EXPECT_EQ(f.phases().back(), R"({"name":"w1","strategy":"server-resume","phase":"classified"})");
}

TEST(ConvertRequest, AHandedOffKeeperPlanHasNoPane) {
  Fleet f;
  auto row = pane_row("k1", "agy", 4242);
  row.mux.reset();
  f.rows({row});
  fs::create_directories(t::tree() / "mux");
  // The file names alone make the sessions known: `a.sock` and `b.sock` lead to listings of
  // servers a and b. Empty plain files are enough, since nothing connects to them here.
  t::write_file(t::tree() / "mux" / "a.sock", "");
  t::write_file(t::tree() / "mux" / "b.sock", "");
  f.panes("a", R"([{"pane_id":1,"child_pid":10}])");
  f.panes("b", "[]");
  // The first pid is 4294967296, one more than a 32-bit unsigned value can hold; cut to 32 bits it
  // would become 0. That sighting must not be chosen although its child matches, so the plan has
  // to name keeper 501 from the second entry.
  f.keepers(R"([{"socket":"/k.sock","keeper_pid":4294967296,"child_pid":4242,"lane":"thread"},
                {"socket":"/t/k1.sock","keeper_pid":501,"child_pid":4242,"lane":"thread"}])");
  auto r = f.call(Json{{"name", "k1"}, {"dry_run", true}});
  ASSERT_FALSE(r.error) << error_of(r);
  EXPECT_TRUE((*r.result)["pane"].is_null());
  EXPECT_EQ((*r.result)["child_pid"], 4242);
  EXPECT_EQ((*r.result)["steps"].size(), 2u);
  EXPECT_NE((*r.result)["receipt"].get<std::string>().find("handed-off keeper 501 at /t/k1.sock"), std::string::npos);
  // Without a mux reference every mux session's panes are listed.
  EXPECT_EQ(f.calls(), (std::vector<std::string>{"mux pane ls --server a --json", "mux pane ls --server b --json",
                                                 "mux pane keeper list --json"}));
}

TEST(ConvertRequest, RefusalsAndTheThreadAnswerJournalNothing) {
  Fleet f;
  auto thread = pane_row("t1", "codex", 4242);
  thread.substrate = "thread";
  thread.mux.reset();
  // Each row gets a different outcome from one registry: t1 is a thread already, g1 runs on a
  // harness that declares no conversion, and k1 would be rebound but has no keeper.
  f.rows({thread, pane_row("g1", "gemini", 4242, "sid-g1"), pane_row("k1", "agy", 4242, "sid-k1")});
  f.panes("main", R"([{"pane_id":7,"child_pid":4242}])");
  // A listing that prints no JSON array leaves no sightings: the rebind has no keeper.
  f.keepers("keepers: none");

  // Being a thread already counts as success, so repeating a finished conversion does no harm and
  // reports no error.
  auto done = f.call(Json{{"name", "t1"}});
  ASSERT_FALSE(done.error) << error_of(done);
  EXPECT_EQ(done.result->dump(),
            R"({"outcome":"already-a-thread","detail":"t1 is already a thread under session )" + kSid +
                R"(; nothing to do"})");
  auto gemini = f.call(Json{{"name", "g1"}});
  ASSERT_TRUE(gemini.error);
  EXPECT_EQ(gemini.error->code, ErrorCode::invalid_params);
  EXPECT_EQ(gemini.error->text.rfind("g1 runs on gemini, which declares no pane-to-thread conversion: ", 0), 0u);
  // The pane of k1 is listed with the right child, yet that is not enough: the rebind moves a
  // keeper, and the unreadable keeper listing yields none. The refusal has to say how to get one.
  auto rebind = f.call(Json{{"name", "k1"}});
  ASSERT_TRUE(rebind.error);
  EXPECT_EQ(rebind.error->text,
            "k1 runs the keeper-rebind strategy, which moves the keeper that holds the pane, but no live keeper holds "
            "child pid 4242. Relaunch it keeper-hosted first: jiv agents stop k1, then jiv agents resume k1, then "
            "convert.");
  EXPECT_TRUE(f.phases().empty());
  for (const char* n : {"t1", "g1", "k1"}) EXPECT_TRUE(f.lock_free(n)) << n;
}

TEST(ConvertRequest, AHeldAgentLockRefusesWithItsHolder) {
  Fleet f;
  f.rows({pane_row("w1", "codex", 4242)});
  // The test holds the lock from the same process, so the refusal shows that the lock also shuts
  // out a second holder within one process. It must stay in scope until the holder note has been
  // compared.
  auto held = agent_lock::AgentLock::acquire(f.ctx.home, "w1", std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  auto r = f.call(Json{{"name", "w1"}, {"dry_run", true}}, std::chrono::milliseconds(50));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, ErrorCode::internal);
  EXPECT_EQ(r.error->text,
            "convert w1: another writer holds the agent lock" + agent_lock::holder_note(f.ctx.home, "w1"));
  EXPECT_NE(r.error->text.find("(held by pid "), std::string::npos);
  // With no command recorded, the listings are known to come after the lock. Listing earlier would
  // classify from panes that the current holder may still be moving.
  EXPECT_TRUE(f.calls().empty());
}

// A second conversion of the same agent waits at the lock the first carries to its route.
TEST(ConvertRequest, ASecondConvertWaitsForTheFirstsLock) {
  Fleet f;
  f.rows({pane_row("w1", "codex", 4242)});
  f.panes("main", R"([{"pane_id":7,"child_pid":4242}])");
  protocol::Request req;
  req.id = 1;
  req.method = "agent.convert";
  req.params = Json{{"name", "w1"}};
  // The lock now lives inside this variant. No route is run, so the variable stands for a first
  // conversion that is still under way.
  auto first = prepare_waiting(f.ctx, req, std::chrono::milliseconds(0));
  ASSERT_TRUE(std::holds_alternative<convert::Run>(first));
  auto second = f.call(Json{{"name", "w1"}, {"dry_run", true}}, std::chrono::milliseconds(50));
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->text.rfind("convert w1: another writer holds the agent lock", 0), 0u);

  // Released by the first: a waiting second one is let through once it goes.
  protocol::Response third;
  // This one waits with the default `kLockWait`, so a lock that was not released would fail the
  // test after 30 seconds instead of hanging it. Whether the thread reaches the lock before or
  // after the release makes no difference to the result.
  std::thread waiter([&] { third = f.call(Json{{"name", "w1"}, {"dry_run", true}}); });
  // Assigning an `Answer` destroys the `Run` held by the variant and with it the lock. That
  // release is what lets the waiter through.
  first = Answer{};
  // `third` is written by the other thread, so it may be read after the join and not before.
  waiter.join();
  EXPECT_FALSE(third.error) << error_of(third);
  EXPECT_TRUE(f.lock_free("w1"));
}

TEST(ConvertHandOff, AStrategyWithNoRouteRunsNothingAndReleasesTheLock) {
  Fleet f;
  f.rows({pane_row("w1", "codex", 4242)});
  const auto before = f.registry_text();
  auto lock = agent_lock::AgentLock::acquire(f.ctx.home, "w1", std::chrono::milliseconds(0));
  ASSERT_TRUE(lock);
  // The plan is written by hand because classification would not yield this strategy. It is
  // otherwise complete, so the missing route is the one reason left to fail.
  ConvertPlan plan{"w1", "codex", "teleport", kSid, {"step"}, jiv::convert::ServerPane{"main", 7, 4242}, true};
  protocol::Request req;
  req.id = 4;
  // The lock is moved into the `Run` and is gone from this scope, so the later probe tests whether
  // `run_plan` released it and not whether this test did.
  auto r = run_plan(f.ctx, req, convert::Run{std::move(*lock), plan});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, ErrorCode::internal);
  EXPECT_EQ(r.error->text,
            "convert w1: the teleport strategy is not wired yet. The plan is sound - re-run with --dry-run to read it "
            "- but no step of it has run, and the row is untouched.");
  EXPECT_TRUE(f.lock_free("w1"));
  EXPECT_TRUE(f.calls().empty());
  EXPECT_EQ(f.registry_text(), before);
}


// A pane keeper's socket: every connection's hello is answered with `info`, or
// (silent) met with nothing at all.
class KeeperStandIn {
 public:
  // Binds and listens before the thread starts. A client that connects right after construction
  // therefore waits in the backlog instead of being refused, even if the first poll has not
  // happened yet.
  KeeperStandIn(const fs::path& sock, Json info, bool silent = false) : info_(std::move(info)), silent_(silent) {
    fs::create_directories(sock.parent_path());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated. A path
    // longer than the field would be cut short and bind somewhere else, so the test tree has to
    // stay shallow.
    std::strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
    ::unlink(sock.c_str());
    // The name must be free at this point, since bind fails on an existing file; the unlink just
    // above sees to that. In the second run of the half-done flip it clears the socket file that
    // the first keeper left at the target.
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << sock;
    EXPECT_EQ(::listen(listener_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // The order is stop, join, close. Closing the listener before the join would leave `serve`
  // polling a descriptor number that is closed or already given to something else.
  ~KeeperStandIn() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  int answered() const { return answered_; }

 private:
  void serve() {
    std::vector<int> open;
    while (!stop_) {
      // The 20 ms limit bounds how long the destructor waits: without it the poll would sleep
      // until a next connection and never look at `stop_`.
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      // One read of at most a frame header is made and its content is not looked at. The answer
      // follows whatever the client said.
      char hello[pane_keeper::kHeader];
      (void)!::read(c, hello, sizeof(hello));
      if (!silent_) {
        auto out = pane_keeper::encode(pane_keeper::kInfo, info_.dump());
        (void)!::write(c, out.data(), out.size());
        ++answered_;
      }
      open.push_back(c);
    }
    for (int c : open) ::close(c);
  }
  Json info_;
  bool silent_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  // Counted on the serving thread and read by the test thread, hence atomic.
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// A keeper-hosted agy row in pane main:7 and what the mux reports of it.
struct RebindFleet : Fleet {
  fs::path keeper_sock = t::tree() / "k" / "k1.sock";
  // Where the socket is expected after the hand-off: under the mux directory in `threads`, named
  // after the agent. The tests compare the whole command line, so a change of this layout shows up
  // in `hand_offs`.
  fs::path target = t::tree() / "mux" / "threads" / "k1.sock";
  // The test's own pid, because the flipped row records the start time of the keeper process and
  // that can be read just for a process that exists.
  const uint32_t keeper_pid = static_cast<uint32_t>(::getpid());
  // The keeper's answer has no field of its own for the session id; it is found in this argv. A
  // keeper that answers a bare `agy` is refused for having none.
  Json argv = Json::array({"agy", "--session-id", kSid});

  RebindFleet() {
    rows({pane_row("k1", "agy", 4242)});
    panes("main", R"([{"pane_id":7,"child_pid":4242}])");
    keepers(Json::array({keeper_json(keeper_sock, "pane")}).dump());
    t::write_file(answers / "mux-hand-off-from", keeper_sock.string());
  }
  Json keeper_json(const fs::path& sock, const char* lane) {
    return Json{{"socket", sock.string()}, {"keeper_pid", keeper_pid}, {"child_pid", 4242},
                {"cwd", "/work/p"},       {"argv", argv},             {"lane", lane}};
  }
  Json info(uint32_t child = 4242) { return Json{{"child_pid", child}, {"keeper_pid", keeper_pid}, {"argv", argv}}; }
  state::RegistryEntry row() {
    auto r = read_row(ctx.home.registry_json(), "k1");
    EXPECT_TRUE(r);
    return r ? *r : state::RegistryEntry{};
  }
  // Counts exact matches of the full command, target path included. A hand-off to another path or
  // of another pane would count as zero and not as one.
  long hand_offs() {
    auto c = calls();
    return std::count(c.begin(), c.end(), "mux pane kill --server main 7 --hand-off-to " + target.string());
  }
};

TEST(ConvertRebind, HandsTheSocketOffProvesTheKeeperAndFlipsTheRow) {
  RebindFleet f;
  // The keeper listens at the old path while the route probes the new one. That works because a
  // Unix socket keeps its listener when its file is renamed, which is also what lets a hand-off
  // move a keeper without stopping it.
  KeeperStandIn keeper(f.keeper_sock, f.info());
  auto before = f.row();
  auto r = f.call(Json{{"name", "k1"}});
  ASSERT_FALSE(r.error) << error_of(r);
  EXPECT_EQ(f.hand_offs(), 1);
  EXPECT_TRUE(fs::exists(f.target));
  EXPECT_FALSE(fs::exists(f.keeper_sock));
  const auto& res = *r.result;
  EXPECT_EQ(res["outcome"], "converted");
  EXPECT_EQ(res["strategy"], "keeper-rebind");
  EXPECT_EQ(res["socket"], f.target.string());
  EXPECT_EQ(res["keeper_pid"], f.keeper_pid);
  EXPECT_EQ(res["child_pid"], 4242);
  std::vector<std::string> keys;
  for (const auto& [k, v] : res.items()) keys.push_back(k);
  // The first ten members are the plan as a dry run prints it, with the outcome changed; the route
  // appends its own two at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"outcome", "name", "harness", "strategy", "preserves_id", "session_id",
                                            "pane", "child_pid", "steps", "receipt", "socket", "keeper_pid"}));

  // The wanted row is the old one put through the same flip function, so equality shows that the
  // route changed nothing beyond that flip. It cannot catch a mistake in the function itself,
  // which is why the substrate is checked on its own as well.
  auto want = before;
  jiv::convert::keeper_rebind::flipped_row(
      want, {process_proof::process_start_time(f.keeper_pid), f.target.string(), f.keeper_pid, 4242, kSid});
  EXPECT_EQ(f.row(), want);
  EXPECT_EQ(f.row().substrate, "thread");
  EXPECT_EQ(f.phases(),
            (std::vector<std::string>{
                R"({"name":"k1","strategy":"keeper-rebind","phase":"classified"})",
                R"({"name":"k1","strategy":"keeper-rebind","phase":"hand-off"})",
                R"({"name":"k1","strategy":"keeper-rebind","phase":"flipped","socket":")" + f.target.string() +
                    R"(","child_pid":4242})"}));
  EXPECT_TRUE(f.lock_free("k1"));
}

// Nothing is stopped, so nothing rolls back: the keeper stays at its new socket
// and the next run, finding it there, completes the flip without a second hand-off.
TEST(ConvertRebind, ASecondRunCompletesAHalfDoneFlip) {
  RebindFleet f;
  const auto before = f.row();
  {
    // This keeper lives in a block of its own so that its thread and listener are gone before the
    // second keeper binds to the moved path.
    KeeperStandIn silent(f.keeper_sock, Json::object(), true);
    auto r = f.call(Json{{"name", "k1"}});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, ErrorCode::internal);
    EXPECT_EQ(r.error->text, "convert k1: the keeper at " + f.target.string() +
                                 " accepted the probe and stayed silent. Silence never proves death, so the row is "
                                 "left as it was rather than flipped onto a keeper that cannot answer for itself.");
  }
  // The socket has moved by now but the row has not. This is the half-done state that the second
  // run has to recognise from the listings alone.
  EXPECT_EQ(f.row(), before);
  EXPECT_EQ(f.hand_offs(), 1);
  EXPECT_TRUE(f.lock_free("k1"));

  // The mux now lists no pane and the keeper on the thread lane at its new socket.
  f.panes("main", "[]");
  // The lane and the path both differ from the first listing: the keeper is now on `thread` at the
  // target. With the pane gone from the mux, this sighting is all that ties the row to child 4242.
  f.keepers(Json::array({f.keeper_json(f.target, "thread")}).dump());
  KeeperStandIn keeper(f.target, f.info());
  auto r = f.call(Json{{"name", "k1"}});
  ASSERT_FALSE(r.error) << error_of(r);
  EXPECT_EQ(f.hand_offs(), 1) << "the second run hands nothing off";
  // One answered connection means that the keeper was proven again before the flip. Skipping the
  // hand-off does not skip the proof.
  EXPECT_EQ(keeper.answered(), 1);
  EXPECT_TRUE((*r.result)["pane"].is_null());
  EXPECT_EQ(f.row().substrate, "thread");
  EXPECT_EQ(f.row().mux, std::nullopt);
  EXPECT_EQ(f.row().messaging_socket_path, f.target.string());
  EXPECT_EQ(f.row().keeper_child_pid, 4242u);
}

TEST(ConvertRebind, AFailedProofOrHandOffLeavesTheRowOnItsPane) {
  struct Case {
    const char* what;
    std::optional<std::string> refusal;  // the mux refuses the hand-off with this text
    std::optional<Json> info;            // none: nothing listens behind the moved socket
    std::string want;
  };
  // Worked out before any fleet exists, since one wanted message contains the path.
  const std::string target = (t::tree() / "mux" / "threads" / "k1.sock").string();
  const std::vector<Case> cases = {
      {"mux refuses", "  pane 7 has no keeper\n", Json::object(),
       "convert k1: hand-off refused, pane untouched: mux pane kill --hand-off-to refused: pane 7 has no keeper"},
      {"another child", std::nullopt, Json{{"child_pid", 99}, {"keeper_pid", 1}, {"argv", {"agy", "--session-id", kSid}}},
       "convert k1: the moved keeper holds child 99, but k1 was converted at child 4242; refusing to bind the row to "
       "another process; the row is untouched"},
      {"no session id", std::nullopt, Json{{"child_pid", 4242}, {"keeper_pid", 1}, {"argv", {"agy"}}},
       "convert k1: the moved keeper answers no session id; the row is untouched"},
      {"nothing listens", std::nullopt, std::nullopt,
       "convert k1: the socket moved to " + target +
           " but nothing answers behind it; the row is untouched. Read `jiv mux pane keeper list` before retrying."},
  };
  for (const auto& c : cases) {
    RebindFleet f;
    const auto before = f.row();
    // The refusal text is padded with blanks and a line break that the wanted message does not
    // have, so the route is also held to trimming what the mux says.
    if (c.refusal) t::write_file(f.answers / "mux-hand-off-refusal", *c.refusal);
    std::optional<KeeperStandIn> keeper;
    if (c.info)
      keeper.emplace(f.keeper_sock, *c.info);
    else
      t::write_file(f.keeper_sock, "");  // a plain file: the rename lands, no one accepts
    auto r = f.call(Json{{"name", "k1"}});
    ASSERT_TRUE(r.error) << c.what;
    EXPECT_EQ(r.error->code, ErrorCode::internal) << c.what;
    EXPECT_EQ(r.error->text, c.want) << c.what;
    EXPECT_EQ(f.row(), before) << c.what;
    EXPECT_TRUE(f.lock_free("k1")) << c.what;
    // The phase is journaled before the mux is asked, so even a refused hand-off ends on
    // `hand-off`. What matters is that no `flipped` follows it.
    EXPECT_EQ(f.phases().back(), R"({"name":"k1","strategy":"keeper-rebind","phase":"hand-off"})") << c.what;
    // The cases share one tree, so what a case leaves must go: a refusal file would make the next
    // hand-off fail, and a moved socket would already sit at the target. The keeper is stopped
    // first, while its directory still exists.
    keeper.reset();
    fs::remove_all(t::tree() / "fake");
    fs::remove_all(t::tree() / "agents");
    fs::remove_all(t::tree() / "mux");
    fs::remove_all(t::tree() / "k");
  }
}

// A Codex pane session: its child is a stand-in writer process that holds a
// claim, the mux kills it with its pane, and the app-server stand-in resumes it.
struct ServerFleet : Fleet {
  t::ChildProcesses kids;
  fakes::FakeAppServer app{t::tree() / "app" / "control.sock"};
  // A real process, because the stop has to be proven against a live pid that then goes away.
  // `kids` is declared before it, as the initialiser uses it.
  pid_t child = kids.sleeper();
  fs::path cwd = t::tree() / "w";
  ServerFleet() {
    // The resumed thread is registered in this table, and the tests look it up there by agent
    // name. The base fleet leaves it unset.
    ctx.thread_actors = std::make_shared<ThreadActorTable>();
    fs::create_directories(cwd);
    auto r = pane_row("c1", "codex", static_cast<uint32_t>(child), "thr-0123456789");
    r.cwd = cwd.string();
    // Starts busy, so that the later `Exited` after a rollback is a visible change and not the
    // state the row began with.
    r.status = state::AgentStatus::Busy;
    r.pid_start_time = process_proof::process_start_time(static_cast<uint32_t>(child));
    rows({r});
    panes("main", Json::array({Json{{"pane_id", 7}, {"child_pid", child}}}).dump());
    t::write_file(answers / "mux-pane-kill-7", std::to_string(child));
    claims::AcquireOpts opts;
    // The claim starts out pinned to the pane child. Once that process dies the claim would count
    // as abandoned, so the route has to move it to the daemon before the stop.
    opts.pid = child;
    EXPECT_TRUE(claims::acquire("lane:c1", "c1", opts).acquired());
    // Answers under the id of the request, as the client pairs replies by it. The resume returns
    // the very thread id the row holds, so the session id is preserved; other methods get an empty
    // result.
    app.set_script([](const std::string&, const std::string& method, const std::string& id) {
      if (method == "thread/resume")
        return std::vector<fakes::AppFrame>{fakes::AppFrame::of(
            R"({"id":)" + id + R"(,"result":{"thread":{"id":"thr-0123456789","path":"/r/rollout.jsonl"}}})")};
      return std::vector<fakes::AppFrame>{fakes::AppFrame::of(R"({"id":)" + id + R"(,"result":{}})")};
    });
  }
  // The body runs before any member or base is destroyed, so the context is settled while the
  // app-server and the thread table still exist.
  ~ServerFleet() { lane_testing::settle(ctx); }
  ServerResumeSeams seams() {
    return ServerResumeSeams{
        [](const state::RegistryEntry& row) { return pane_stop::stop_pane_process_confirmed(row); },
        [this](const Ctx& c, const state::RegistryEntry& row) {
          return lane_ask::internal::ensure_codex_thread_handle_with(c, row, [this](const fs::path& dir) {
            return lanes::LaneThread::connect(app.socket(), dir, std::nullopt);
          });
        }};
  }
  protocol::Response convert(const ServerResumeSeams& with) {
    protocol::Request req;
    req.id = 3;
    req.params = Json{{"name", "c1"}};
    auto p = prepare_waiting(ctx, req, std::chrono::milliseconds(0));
    if (auto* a = std::get_if<Answer>(&p)) return std::move(a->response);
    // The route gets the plan alone, and the lock stays in `p` until this function returns. That
    // keeps the agent locked for the whole route, as `run_plan` would.
    auto& run = std::get<convert::Run>(p);
    return run_server_resume_with(ctx, req, run.plan, with);
  }
  // Expects exactly one claim. The reply `none` covers a missing claim as well as one without a
  // pid, so a failed comparison still prints something readable.
  std::string claim_pin() {
    auto listed = claims::list(std::nullopt, std::nullopt, true);
    EXPECT_TRUE(listed && listed->size() == 1u);
    return listed && !listed->empty() && listed->front().pid ? std::to_string(*listed->front().pid) : "none";
  }
  state::RegistryEntry row() { return read_row(ctx.home.registry_json(), "c1").value_or(state::RegistryEntry{}); }
};

TEST(ConvertServerResume, StopsThePaneAndResumesTheSessionAsAThread) {
  ServerFleet f;
  const auto before = f.row();
  auto r = f.convert(f.seams());
  ASSERT_FALSE(r.error) << error_of(r);
  // The pid is checked directly and not taken from the response, so a route that merely reported
  // the stop would fail here.
  EXPECT_TRUE(agent_lock::pid_is_gone(static_cast<uint64_t>(f.child), std::nullopt));
  EXPECT_EQ(f.claim_pin(), std::to_string(::getpid())) << "the claim stays parked on the daemon";
  auto after = f.row();
  EXPECT_EQ(after.substrate, "thread");
  EXPECT_EQ(after.host_mode, "interactive");
  EXPECT_EQ(after.short_id, "");
  EXPECT_EQ(after.mux, std::nullopt);
  EXPECT_EQ(after.pid, std::nullopt);
  EXPECT_EQ(after.pid_start_time, std::nullopt);
  EXPECT_EQ(after.harness_session_id, before.harness_session_id);
  EXPECT_EQ(after.cwd, before.cwd);
  EXPECT_EQ(f.app.received().empty(), false);
  const auto& res = *r.result;
  EXPECT_EQ(res["outcome"], "converted");
  std::vector<std::string> keys;
  for (const auto& [k, v] : res.items()) keys.push_back(k);
  EXPECT_EQ(keys.back(), "stop_detail");
  // Ten members of the plan plus `stop_detail`.
  EXPECT_EQ(keys.size(), 11u);
  EXPECT_EQ(res["stop_detail"], fmt::format("pane main:7 (child {0}) killed; pid {0} gone", f.child));
  EXPECT_EQ(f.phases(), (std::vector<std::string>{
                            R"({"name":"c1","strategy":"server-resume","phase":"classified"})",
                            R"({"name":"c1","strategy":"server-resume","phase":"claims-held"})",
                            R"({"name":"c1","strategy":"server-resume","phase":"pane-stopped"})",
                            R"({"name":"c1","strategy":"server-resume","phase":"resumed"})",
                        }));
}

TEST(ConvertServerResume, ARefusedResumeRollsTheRowBackToItsPaneAndExited) {
  ServerFleet f;
  const auto before = f.row();
  fs::remove_all(f.cwd);  // the resume refuses a thread whose directory is gone
  auto r = f.convert(f.seams());
  ASSERT_TRUE(r.error);
  const std::string refusal = "codex thread 'c1' cwd " + f.cwd.string() + " no longer exists; resume refused";
  EXPECT_EQ(r.error->code, ErrorCode::internal);
  EXPECT_EQ(r.error->text, "convert c1: the pane stopped and the resume refused (" + refusal +
                               "). The row is back on its pane shape and reads exited. Bring the session back with: "
                               "jiv agents resume c1");
  // Rolling back restores the pane shape, pid included, though that process is dead. The status
  // says so: it reads `Exited`, where the row was `Busy` before the conversion.
  auto after = f.row();
  EXPECT_EQ(jiv::convert::server_resume::RowSnapshot::of(after).mux, before.mux);
  EXPECT_EQ(after.substrate, "pane");
  EXPECT_EQ(after.pid, before.pid);
  EXPECT_EQ(after.pid_start_time, before.pid_start_time);
  EXPECT_EQ(after.host_mode, before.host_mode);
  EXPECT_EQ(after.status, state::AgentStatus::Exited);
  EXPECT_EQ(f.phases().back(),
            Json({{"name", "c1"}, {"strategy", "server-resume"}, {"phase", "rolled-back"}, {"error", refusal}}).dump());
  // The old writer is gone and no new one came up, so the claim stays with the daemon, the one
  // live process left to hold it.
  EXPECT_EQ(f.claim_pin(), std::to_string(::getpid()));
}

TEST(ConvertServerResume, AStopThatLandsDuringTheResumeStandsAndItsThreadIsEnded) {
  ServerFleet f;
  lane_ask::install_codex_thread_ops();  // as the daemon does at start-up
  auto seams = f.seams();
  // Copied before the seam is replaced. Calling `seams.resume` from inside its own replacement
  // would call itself without end.
  auto real_resume = seams.resume;
  // A stop takes no agent lock: it marks the flipped row exited while the resume runs.
  seams.resume = [&](const Ctx& c, const state::RegistryEntry& row) {
    auto resumed = real_resume(c, row);
    EXPECT_TRUE(resumed) << (resumed ? "" : resumed.error());
    EXPECT_NE(c.thread_actors->find("c1"), nullptr) << "the resume hosts the thread";
    EXPECT_TRUE(state::update_registry(c.home.registry_json(), [](state::Registry& reg) {
      reg.agents[0].status = state::AgentStatus::Exited;
    }));
    return resumed;
  };
  auto r = f.convert(seams);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text,
            "convert c1: the agent was stopped while it moved onto its thread; the resumed thread was ended");
  EXPECT_EQ(f.ctx.thread_actors->find("c1"), nullptr) << "no thread is left behind the exited row";
  const auto after = f.row();
  // The stop wins over the conversion: the row stays `Exited` and is not rolled back, so it keeps
  // the thread shape it had when the stop arrived.
  EXPECT_EQ(after.status, state::AgentStatus::Exited);
  EXPECT_EQ(after.substrate, "thread");
  // Neither `resumed` nor `rolled-back` is journaled, since the thread came up and was then ended.
  EXPECT_EQ(f.phases().back(), R"({"name":"c1","strategy":"server-resume","phase":"pane-stopped"})");
}

TEST(ConvertServerResume, AStopWithoutProofRunsNoResumeAndKeepsThePane) {
  ServerFleet f;
  const auto before = f.row();
  int resumes = 0;
  auto seams = f.seams();
  // Reports failure without touching the process. The false means that the death is not proven,
  // and the route must then treat the session as still running.
  seams.stop = [](const state::RegistryEntry&) { return pane_stop::PaneStop{"pid still alive", false}; };
  seams.resume = [&](const Ctx&, const state::RegistryEntry&) -> Result<std::shared_ptr<lanes::CodexThreadActor>, std::string> {
    ++resumes;
    return Err(std::string("unreachable"));
  };
  auto r = f.convert(seams);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text, fmt::format("convert c1: the pane child {} could not be proven gone (pid still alive), so "
                                       "the resume never ran. The session is still on its pane.",
                                       f.child));
  // Resuming while the old process may be alive would put two writers on one session, so the
  // counter has to stay at zero.
  EXPECT_EQ(resumes, 0);
  EXPECT_EQ(f.row(), before);
  EXPECT_EQ(f.phases().back(), R"({"name":"c1","strategy":"server-resume","phase":"claims-held"})");
}

TEST(ConvertServerResume, ARowThatVanishesEndsTheRouteWithItsOwnMessage) {
  struct Case {
    const char* what;
    // Chooses when the row disappears: before the route reads it again, or right after the pane
    // has been stopped but before the flip is written.
    bool rename_before_stop;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"before the stop", true,
       "convert c1: the row vanished between classification and the stop; nothing was moved"},
      {"between the stop and the flip", false, "convert c1: the row vanished after the flip; the session is stopped"},
  };
  for (const auto& c : cases) {
    ServerFleet f;
    protocol::Request req;
    req.params = Json{{"name", "c1"}};
    // The plan is prepared under the old name first. Renaming any earlier would end in "no such
    // agent", and the route would not be reached.
    auto p = prepare_waiting(f.ctx, req, std::chrono::milliseconds(0));
    ASSERT_TRUE(std::holds_alternative<convert::Run>(p));
    auto rename = [&] {
      ASSERT_TRUE(state::update_registry(f.ctx.home.registry_json(), [](state::Registry& reg) {
        reg.agents[0].name = "c1-renamed";
        // The old name lives on as an alias. A lookup that followed aliases would find the renamed
        // row and flip it; the route must go by the exact name and treat the row as gone.
        reg.agents[0].aliases = {"c1"};
      }));
    };
    if (c.rename_before_stop) rename();
    int stops = 0;
    auto seams = f.seams();
    auto real_stop = seams.stop;
    seams.stop = [&](const state::RegistryEntry& row) {
      ++stops;
      // The real stop comes first and the rename after it, so the session is truly stopped when
      // the flip finds no row. The other case must not get here at all, which `stops` confirms.
      auto done = real_stop(row);
      if (!c.rename_before_stop) rename();
      return done;
    };
    auto r = run_server_resume_with(f.ctx, req, std::get<convert::Run>(p).plan, seams);
    ASSERT_TRUE(r.error) << c.what;
    EXPECT_EQ(r.error->text, c.want) << c.what;
    EXPECT_EQ(stops, c.rename_before_stop ? 0 : 1) << c.what;
    auto renamed = read_row(f.ctx.home.registry_json(), "c1-renamed");
    ASSERT_TRUE(renamed) << c.what;
    EXPECT_EQ(renamed->substrate, "pane") << c.what << ": the flip finds no row by the old name";
    // The claim is on the daemon in both cases, even where nothing was stopped, since parking
    // comes before the stop.
    EXPECT_EQ(f.claim_pin(), std::to_string(::getpid())) << c.what;
  }
}

// A Claude pane session: its child is a stand-in writer holding a claim, the mux
// kills it with its pane, and the claude stand-in's supervisor takes the relaunch.
struct ClaudeFleet : Fleet {
  // Each relaunched worker runs as a process of its own (and the roster lists its pid) unless told otherwise.
  bool worker_procs;
  // Reads `worker_procs`, so that flag has to stay declared ahead of it. The supervisor comes
  // later for a like reason: it is started with these directories already in the environment.
  t::EnvScope claude_env{{{"JIV_CLAUDE_BIN", t::fake_bin("claude").string()},
                          {"JIV_CLAUDE_PROJECTS_DIR", (t::tree() / "projects").string()},
                          {"JIV_CLAUDE_DAEMON_DIR", (t::tree() / "d").string()},
                          {"FAKE_CLAUDE_WORKER_PROCS", worker_procs ? std::optional<std::string>("1") : std::nullopt}}};
  claude_testing::FakeSupervisor sup{t::tree() / "d"};
  t::ChildProcesses kids;
  pid_t child = kids.sleeper();
  int settles = 0;

  explicit ClaudeFleet(std::optional<std::string> account = std::nullopt, bool procs = true) : worker_procs(procs) {
    EXPECT_TRUE(sup.up());
    fs::create_directories(t::tree() / "w");
    auto r = pane_row("cl1", "claude", static_cast<uint32_t>(child));
    r.cwd = (t::tree() / "w").string();
    r.pid_start_time = process_proof::process_start_time(static_cast<uint32_t>(child));
    // The account the session was launched under. Naming one that is not configured makes the
    // route refuse before it moves anything.
    r.launch_account = account;
    rows({r});
    panes("main", Json::array({Json{{"pane_id", 7}, {"child_pid", child}}}).dump());
    t::write_file(answers / "mux-pane-kill-7", std::to_string(child));
    claims::AcquireOpts opts;
    opts.pid = child;
    EXPECT_TRUE(claims::acquire("lane:cl1", "cl1", opts).acquired());
  }
  // The pane child's live argv is scripted; the roster settles on a clock that
  // moves only when it sleeps, so a session that never appears ends at once.
  ClientResumeSeams seams() {
    auto s = production_client_resume_seams();
    s.argv_of = [](uint32_t) {
      // Mixes what must be carried over with what must not. `--model=opus` is expected back as
      // `--model opus` and `--effort high` as it stands, while `-x` and the `--add-dir` without a
      // value are dropped from the relaunch.
      return std::vector<std::string>{"claude", "--model=opus", "--effort", "high", "-x", "--add-dir"};
    };
    s.settle = [this](const std::vector<std::string>& known, const std::string& sid) {
      ++settles;
      // One time point shared by both lambdas: the sleep pushes it forward and the clock reads it.
      // Waiting thus costs no real time, yet the deadline is still reached by the ordinary loop.
      auto at = std::make_shared<std::chrono::steady_clock::time_point>();
      return settle_roster_with(known, sid,
                                SettleSeams{claude_roster::read_all_agents_union, [at] { return *at; },
                                            [at](std::chrono::milliseconds d) { *at += d; }});
    };
    return s;
  }
  protocol::Response convert(bool allow_new_id) {
    protocol::Request req;
    req.id = 5;
    req.params = Json{{"name", "cl1"}};
    auto p = prepare_waiting(ctx, req, std::chrono::milliseconds(0));
    if (auto* a = std::get_if<Answer>(&p)) return std::move(a->response);
    // Calls the route directly, as `run_plan` takes no seams. The lock stays in `p` for the length
    // of the call.
    return run_client_resume_with(ctx, req, std::get<convert::Run>(p).plan, allow_new_id, seams());
  }
  std::vector<std::string> claude_calls() {
    std::vector<std::string> out;
    // The listings and the supervisor itself are the stand-in's plumbing, not the route's calls.
    for (auto& c : calls("claude"))
      if (c.rfind("agents", 0) != 0 && c.rfind("daemon", 0) != 0) out.push_back(std::move(c));
    return out;
  }
  // Gives none both for a claim without a pid and for any number of claims other than one, so a
  // comparison with a pid also proves that there is a single claim.
  std::optional<int32_t> claim_pid() {
    auto listed = claims::list(std::nullopt, std::nullopt, true);
    return listed && listed->size() == 1u ? listed->front().pid : std::nullopt;
  }
  state::RegistryEntry row() { return read_row(ctx.home.registry_json(), "cl1").value_or(state::RegistryEntry{}); }
};

TEST(ConvertClientResume, RelaunchesTheSameSessionInTheBackground) {
  ClaudeFleet f;
  auto r = f.convert(false);
  ASSERT_FALSE(r.error) << error_of(r);
  EXPECT_TRUE(agent_lock::pid_is_gone(static_cast<uint64_t>(f.child), std::nullopt));
  // A single call is expected, with the flags taken from the live argv of the pane child. It has
  // to be read while that process still exists, hence before the stop.
  EXPECT_EQ(f.claude_calls(), (std::vector<std::string>{"--bg --resume " + kSid + " --model opus --effort high"}));
  const auto& res = *r.result;
  const std::string short_id = res["short_id"];
  ASSERT_TRUE(res["writer_pid"].is_number());
  const auto writer = res["writer_pid"].get<uint32_t>();
  EXPECT_EQ(res["session_id"], kSid);
  EXPECT_FALSE(res.contains("id_changed"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : res.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"outcome", "name", "harness", "strategy", "preserves_id", "session_id",
                                            "pane", "child_pid", "steps", "receipt", "short_id", "writer_pid",
                                            "stop_detail"}));
  auto row = f.row();
  EXPECT_EQ(row.substrate, "thread");
  EXPECT_EQ(row.host_mode, "interactive");
  EXPECT_EQ(row.short_id, short_id);
  EXPECT_EQ(row.mux, std::nullopt);
  EXPECT_EQ(row.pid, writer);
  EXPECT_EQ(row.harness_session_id, kSid);
  // Unlike the server route, this one ends with a new process to hold the claim, so the claim goes
  // from the pane child to the daemon and then on to the writer.
  EXPECT_EQ(f.claim_pid(), static_cast<int32_t>(writer)) << "the claim follows the new writer";
  EXPECT_EQ(f.phases(), (std::vector<std::string>{
                            R"({"name":"cl1","strategy":"client-resume","phase":"classified"})",
                            R"({"name":"cl1","strategy":"client-resume","phase":"claims-held"})",
                            R"({"name":"cl1","strategy":"client-resume","phase":"pane-stopped"})",
                            R"({"name":"cl1","strategy":"client-resume","phase":"flipped","short_id":")" + short_id +
                                R"(","session_id":")" + kSid + R"("})",
                        }));
}

TEST(ConvertClientResume, ANewSessionIdIsRefusedAndItsSessionStopped) {
  // Makes the relaunch come back under a new session id instead of the one it was asked to resume.
  t::EnvScope mint("FAKE_CLAUDE_BG_NEW_ID", "1");
  {
    ClaudeFleet f;
    const auto before = f.row();
    auto r = f.convert(false);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text.rfind("convert cl1: the relaunch minted ", 0), 0u) << r.error->text;
    EXPECT_NE(r.error->text.find(" rather than " + kSid + ". Converting would change the session id, which no caller "
                                 "authorized; re-run with --allow-new-id to accept it. The row is back on its pane "
                                 "shape and reads exited. Bring the session back with: jiv agents resume cl1"),
              std::string::npos)
        << r.error->text;
    auto calls = f.claude_calls();
    // The relaunch and then a stop. The unwanted session is already running when its id becomes
    // known, so refusing it also means ending it, or it would go on with no row pointing to it.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].rfind("stop ", 0), 0u) << "the unwanted session is stopped";
    auto row = f.row();
    EXPECT_EQ(row.substrate, "pane");
    EXPECT_EQ(row.mux, before.mux);
    EXPECT_EQ(row.pid, before.pid);
    EXPECT_EQ(row.status, state::AgentStatus::Exited);
    EXPECT_EQ(f.claim_pid(), static_cast<int32_t>(::getpid())) << "the claim stays parked on the daemon";
    // Just the phase is compared, because the journaled error contains the minted id, which
    // differs from run to run.
    auto last = json_text::parse(f.phases().back());
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["phase"], "rolled-back");
  }
}

TEST(ConvertClientResume, ANewSessionIdIsTakenWhenAllowed) {
  t::EnvScope mint("FAKE_CLAUDE_BG_NEW_ID", "1");
  {
    ClaudeFleet f;
    auto r = f.convert(true);
    ASSERT_FALSE(r.error) << error_of(r);
    const auto& res = *r.result;
    const std::string minted = res["session_id"];
    EXPECT_NE(minted, kSid);
    EXPECT_EQ(res["id_changed"], true);
    EXPECT_EQ(res["previous_session_id"], kSid);
    const std::string receipt = res["receipt"];
    // Cuts the receipt from the second of two adjacent line breaks, so the comparison covers the
    // blank line, the note and the end of the text. Anything after the note would fail it.
    EXPECT_EQ(receipt.substr(receipt.find("\n\n") + 1),
              "\n  NOTE: the session id changed from " + kSid + " to " + minted + "; --allow-new-id authorized it.\n");
    // The row keeps the id in two fields, and both have to follow the new session; otherwise a
    // later resume could still pick up the old one.
    EXPECT_EQ(f.row().harness_session_id, minted);
    EXPECT_EQ(f.row().claude_session_uuid, minted);
  }
}

TEST(ConvertClientResume, ARelaunchThatNeverAppearsRollsBack) {
  // The relaunch itself succeeds here, but its session is kept off the roster, so the route has no
  // proof of what it started.
  t::EnvScope unlisted("FAKE_CLAUDE_BG_UNLISTED", "1");
  ClaudeFleet f;
  const auto before = f.row();
  auto r = f.convert(false);
  ASSERT_TRUE(r.error);
  const std::string cause =
      "the relaunched session never appeared on the claude roster, or more than one new session did and none could "
      "be proven to be this one";
  EXPECT_EQ(r.error->text, "convert cl1: " + cause +
                               ". The row is back on its pane shape and reads exited. Bring the session back with: "
                               "jiv agents resume cl1");
  // One settling round, and its failure is final: the route does not launch the session again,
  // which might start a second one.
  EXPECT_EQ(f.settles, 1);
  EXPECT_EQ(f.row().mux, before.mux);
  EXPECT_EQ(f.row().status, state::AgentStatus::Exited);
  EXPECT_EQ(f.phases().back(),
            Json({{"name", "cl1"}, {"strategy", "client-resume"}, {"phase", "rolled-back"}, {"error", cause}}).dump());
}

TEST(ConvertClientResume, AWriterWithoutAPidConvertsAndLeavesTheClaimsOnTheDaemon) {
  // The false keeps the relaunched worker from running as a process of its own, so the roster has
  // no pid to give.
  ClaudeFleet f(std::nullopt, false);
  auto r = f.convert(false);
  ASSERT_FALSE(r.error) << error_of(r);
  EXPECT_TRUE((*r.result)["writer_pid"].is_null());
  EXPECT_EQ(f.row().pid, std::nullopt);
  EXPECT_EQ(f.row().pid_start_time, std::nullopt);
  EXPECT_EQ(f.row().substrate, "thread");
  // Without a pid there is nothing to pin the claim to. It stays on the daemon, and the conversion
  // still counts as done.
  EXPECT_EQ(f.claim_pid(), static_cast<int32_t>(::getpid()));
}

// The account comes from the row alone and is proven before anything moves.
TEST(ConvertClientResume, AnUnprovenAccountIsRefusedBeforeThePaneStops) {
  ClaudeFleet f("work");
  const auto before = f.row();
  auto r = f.convert(false);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text,
            "convert cl1: the claude account root for this session could not be resolved (claude account root 'work' "
            "is not configured), so the relaunch never ran rather than landing on the wrong account. The session is "
            "still on its pane.");
  // The pane child is still alive, so the refusal came before the stop. The checks below add that
  // the relaunch was not tried and the claim not moved.
  EXPECT_FALSE(agent_lock::pid_is_gone(static_cast<uint64_t>(f.child), std::nullopt));
  EXPECT_EQ(f.row(), before);
  EXPECT_TRUE(f.claude_calls().empty());
  EXPECT_EQ(f.claim_pid(), static_cast<int32_t>(f.child)) << "nothing was parked";
  // Just the `classified` event from the preparation is there. The account is checked before the
  // claims are parked, so no later phase was reached.
  EXPECT_EQ(f.phases().size(), 1u);
}

}  // namespace
}  // namespace jiv::daemon::convert
