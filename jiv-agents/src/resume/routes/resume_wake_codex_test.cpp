#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "fakes/codex_app_server.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "registry/row/registry_doc.h"
#include "registry/row/registry_entry.h"
#include "registry/state/read_only.h"
#include "registry/state/update.h"
#include "resume/routes/resume_wake.h"
#include "resume/routes/testing/captured_io.h"
#include "resume/routes/testing/registry_seed.h"

namespace jiv::resume_wake::codex_wake_test {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using testing_io::capture;
using W = std::vector<std::string>;

const std::string kThread = "019a0000-0000-7000-8000-00000000c0de";

fs::path home() { return paths::AgentsHome::from_env().path(); }

state::RegistryEntry codex_row(std::optional<uint64_t> pane) {
  state::RegistryEntry r;
  r.name = "cx";
  r.harness = "codex";
  r.harness_session_id = kThread;
  r.cwd = "/w";
  r.status = state::AgentStatus::Live;
  r.host_mode = "interactive";
  if (pane) {
    r.substrate = "pane";
    r.mux = state::MuxRef{"s1", *pane};
    r.pid = 4242;
    r.pid_start_time = 1'700'000'000'000'000;
  } else {
    r.substrate = "thread";
  }
  return r;
}

void seed(const std::vector<state::RegistryEntry>& rows) { resume_route::seed_testing::seed_entries(rows); }

state::RegistryEntry stored(const std::string& name = "cx") { return resume_route::seed_testing::stored_row(name); }

CodexInputs inputs(const state::RegistryEntry& row, std::optional<std::string> message = "hello") {
  CodexInputs in;
  in.row = state::encode_entry(row);
  in.handle = "cx";
  in.thread_id = kThread;
  in.message = std::move(message);
  in.cwd = "/w";
  in.agent_name = "cx";
  in.identity = {"JIV_AGENT_SELF=cx", "JIV_AGENT_HARNESS=codex"};
  in.agents_home = home();
  return in;
}

std::string resumed_events() { return event_store::journal_text(events_journal(home()), {"agent_resumed"}); }

// The viewport's mux side as a test scripts it, with what it was asked.
struct ScriptedViewport : ViewportIo {
  Result<std::string, std::string> launched = std::string("12");
  std::vector<std::string> screens;  ///< one per read; blank once they run out
  std::function<void()> on_launch;
  std::vector<W> launches;
  std::vector<std::pair<std::string, std::string>> reads;
  Result<std::string, std::string> launch(const W& words) override {
    launches.push_back(words);
    if (on_launch) on_launch();
    return launched;
  }
  std::string screen(const std::string& session, const std::string& pane) override {
    reads.emplace_back(session, pane);
    return reads.size() <= screens.size() ? screens[reads.size() - 1] : std::string();
  }
};

// Seams that reach nothing outside the test: deliveries and daemon checks are
// counted and answered as the test says.
struct Scripted {
  std::vector<int> deliveries{0};  ///< one code per delivery; the last repeats
  bool daemon = true;
  lane_heal::PaneLiveness pane = lane_heal::PaneLiveness::dead;
  lane_heal::LoadedThreads loaded = std::vector<std::string>{kThread};
  std::shared_ptr<ScriptedViewport> viewport = std::make_shared<ScriptedViewport>();
  std::vector<std::optional<std::string>> delivered;
  int daemon_checks = 0;
  int sleeps = 0;

  CodexSeams seams() {
    CodexSeams s;
    s.daemon_check = [this] {
      ++daemon_checks;
      return daemon;
    };
    s.pane_probe = [this](const std::string&, uint64_t) { return pane; };
    s.loaded_threads = [this] { return loaded; };
    s.deliver = [this](const std::string&, const std::string& thread, const std::optional<std::string>& message,
                       const std::string&, const fs::path&) {
      EXPECT_EQ(thread, kThread);
      delivered.push_back(message);
      return deliveries[std::min(delivered.size(), deliveries.size()) - 1];
    };
    s.viewport = viewport;
    s.sleep = [this](std::chrono::milliseconds) { ++sleeps; };
    return s;
  }
};

// ---- The route ------------------------------------------------------------

TEST(CodexRoute, OnlyARowWhoseHarnessIsCodexIsTaken) {
  Scripted s;
  auto row = codex_row(std::nullopt);
  auto in = inputs(row);
  in.row.erase("harness");
  in.row["provider"] = "codex";
  EXPECT_FALSE(codex_resume_wake_route_with(in, s.seams()).handled);
  in.row["harness"] = "claude";
  EXPECT_FALSE(codex_resume_wake_route_with(in, s.seams()).handled);
  EXPECT_TRUE(s.delivered.empty());
}

TEST(CodexRoute, AThreadRowIsDeliveredOnceMoreOnlyWhenTheDaemonAnswers) {
  struct Case {
    const char* what;
    std::vector<int> codes;
    bool daemon;
    size_t deliveries;
    int code;
  } cases[] = {
      {"first delivery lands", {0}, true, 1, 0},
      {"daemon answers after a failure", {16, 0}, true, 2, 0},
      {"second delivery fails too", {16, 16}, true, 2, 16},
      {"daemon cannot be had", {16}, false, 1, 16},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.deliveries = c.codes;
    s.daemon = c.daemon;
    auto out = codex_resume_wake_route_with(inputs(codex_row(std::nullopt)), s.seams());
    EXPECT_TRUE(out.handled) << c.what;
    EXPECT_EQ(out.code, c.code) << c.what;
    EXPECT_EQ(s.delivered.size(), c.deliveries) << c.what;
    EXPECT_EQ(s.daemon_checks, c.codes.front() == 0 ? 0 : 1) << c.what;
  }
}

TEST(CodexRoute, APaneRowIsWokenOnlyWhenItsPaneIsDeadAndItsThreadCanBeReached) {
  using L = lane_heal::PaneLiveness;
  struct Case {
    const char* what;
    L pane;
    lane_heal::LoadedThreads loaded;
    bool daemon;
    bool handled;
  } cases[] = {
      {"live pane", L::live, W{kThread}, true, false},
      {"undecided pane", L::unknown, W{kThread}, true, false},
      {"dead pane, thread loaded", L::dead, W{kThread}, false, true},
      {"dead pane, thread not loaded, daemon answers", L::dead, W{"other"}, true, true},
      {"dead pane, thread not loaded, no daemon", L::dead, W{"other"}, false, false},
      {"dead pane, loaded list unreadable", L::dead, std::string("io-error"), true, false},
  };
  for (const auto& c : cases) {
    seed({codex_row(7)});
    Scripted s;
    s.pane = c.pane;
    s.loaded = c.loaded;
    s.daemon = c.daemon;
    auto out = capture([&] {
      auto r = codex_resume_wake_route_with(inputs(codex_row(7)), s.seams());
      EXPECT_EQ(r.handled, c.handled) << c.what;
      return r.code;
    });
    EXPECT_EQ(out.code, 0) << c.what;
    EXPECT_EQ(s.delivered.size(), c.handled ? 1u : 0u) << c.what;
    // Asking lane heal for its verdict never moves the row.
    if (!c.handled) {
      EXPECT_EQ(stored().mux, (state::MuxRef{"s1", 7})) << c.what;
    }
  }
}

// ---- Thread delivery over the app-server ----------------------------------

struct AppServerHome {
  t::EnvScope env{{{"CODEX_HOME", (t::tree() / "codex").string()},
                   {"JIV_CODEX_BIN", t::fake_bin("codex").string()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                   {"FAKE_CODEX_DAEMON_LIFETIME_MS", "60000"},
                   {"JIV_TEST_HERMETIC", "1"}}};
  fs::path socket = t::tree() / "codex" / "app-server-control" / "app-server-control.sock";
  AppServerHome() { fs::create_directories(t::tree() / "fake"); }
  ~AppServerHome() { t::run({t::fake_bin("codex").string(), "app-server", "daemon", "stop"}); }
  // The turn/start texts the stand-in daemon recorded.
  std::vector<std::string> turns(size_t want) {
    std::vector<std::string> out;
    for (int i = 0; i < 400 && out.size() < want; ++i) {
      out.clear();
      std::ifstream in(t::tree() / "fake" / "app-server-requests.jsonl");
      for (std::string line; std::getline(in, line);) {
        auto doc = Json::parse(line, nullptr, false);
        if (doc.is_object() && doc.value("method", "") == "turn/start")
          out.push_back(doc["params"]["input"][0]["text"].get<std::string>());
      }
      if (out.size() < want) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
};

TEST(CodexRoute, ADaemonThatIsDownIsStartedAndTheSecondDeliveryDecides) {
  AppServerHome codex;
  seed({codex_row(std::nullopt)});
  auto out = capture([&] {
    auto r = codex_resume_wake_route(inputs(codex_row(std::nullopt), "wake up"));
    EXPECT_TRUE(r.handled);
    return r.code;
  });
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.err,
            "jiv agents resume: not delivered: no-daemon\n"
            "delivered to cx over the codex daemon\n");
  EXPECT_EQ(codex.turns(1), W{"wake up"});
  EXPECT_NE(resumed_events().find("\"provider\":\"codex\",\"session_id\":\"" + kThread + "\""), std::string::npos);
}

TEST(CodexRoute, AFailedDeliveryIsTriedOnceMoreWhileTheDaemonAnswersAndABareResumeSaysContinue) {
  t::EnvScope env("CODEX_HOME", (t::tree() / "codex").string());
  fakes::FakeAppServer server(t::tree() / "codex" / "app-server-control" / "app-server-control.sock");
  std::atomic<int> starts{0};
  server.set_script([&](const std::string&, const std::string& method, const std::string& id) {
    if (method == "initialize")
      return std::vector<fakes::AppFrame>{fakes::AppFrame::of(
          "{\"id\":" + id + ",\"result\":{\"userAgent\":\"codex/1\",\"serverInfo\":{\"name\":\"codex\"}}}")};
    if (method == "turn/start" && starts++ == 0)
      return std::vector<fakes::AppFrame>{
          fakes::AppFrame::of("{\"id\":" + id + ",\"error\":{\"message\":\"turn already running\"}}")};
    if (method == "turn/start")
      return std::vector<fakes::AppFrame>{
          fakes::AppFrame::of("{\"id\":" + id + ",\"result\":{\"turn\":{\"id\":\"t2\"}}}")};
    return std::vector<fakes::AppFrame>{fakes::AppFrame::of("{\"id\":" + id + ",\"result\":{}}")};
  });
  seed({codex_row(std::nullopt)});
  auto out = capture([&] { return codex_resume_wake_route(inputs(codex_row(std::nullopt), std::nullopt)).code; });
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.err,
            "jiv agents resume: not delivered: server-error: turn already running\n"
            "delivered to cx over the codex daemon\n");
  std::vector<std::string> texts;
  for (const auto& m : server.received()) {
    auto doc = Json::parse(m, nullptr, false);
    if (doc.is_object() && doc.value("method", "") == "turn/start")
      texts.push_back(doc["params"]["input"][0]["text"].get<std::string>());
  }
  EXPECT_EQ(texts, (W{"continue", "continue"}));
}

// ---- The viewport wake ----------------------------------------------------

TEST(ViewportWake, ABareNumberIsTheNewPaneAndTheRowIsRebound) {
  seed({codex_row(7)});
  Scripted s;
  s.viewport->launched = std::string("+12");
  auto out = capture([&] { return wake_loaded_thread_with(inputs(codex_row(7)), {"s1", 7}, s.seams()); });
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.out,
            "jiv agents resume: cx delivered over the codex daemon; viewport pane 12 attached with --remote unix://\n");
  ASSERT_EQ(s.viewport->launches.size(), 1u);
  const W& words = s.viewport->launches[0];
  const W head{"mux",
               "pane",
               "run",
               "--server",
               "s1",
               "--cwd",
               "/w",
               "--worker",
               "cx",
               "--",
               "env",
               "JIV_AGENT_SELF=cx",
               "JIV_AGENT_HARNESS=codex"};
  ASSERT_GT(words.size(), head.size());
  EXPECT_EQ(W(words.begin(), words.begin() + static_cast<long>(head.size())), head);
  // The attach form with its daemon start in front, naming the thread.
  EXPECT_EQ(W(words.begin() + static_cast<long>(head.size()), words.end()),
            (W{"sh", "-c",
               "'codex' 'app-server' 'daemon' 'start'; exec 'codex' 'resume' '" + kThread + "' '--remote' 'unix://'"}));
  // Ten reads of the new pane, each after its pause.
  EXPECT_EQ(s.viewport->reads.size(), 10u);
  EXPECT_EQ(s.sleeps, 10);
  EXPECT_EQ(s.viewport->reads.front(), (std::pair<std::string, std::string>{"s1", "12"}));
  auto row = stored();
  EXPECT_EQ(row.mux, (state::MuxRef{"s1", 12}));
  EXPECT_EQ(row.pid, std::nullopt);
  EXPECT_EQ(row.pid_start_time, std::nullopt);
  EXPECT_NE(resumed_events().find("\"name\":\"cx\""), std::string::npos);
}

TEST(ViewportWake, EveryViewportThatCannotBeHadMovesTheRowToTheThreadLane) {
  struct Case {
    const char* what;
    Result<std::string, std::string> launched;
    std::vector<std::string> screens;
    const char* out;
    const char* err;
  } cases[] = {
      {"launch fails",
       Err(std::string("pane run exited exit status: 1")),
       {},
       "",
       "jiv agents resume: cx: delivered over the codex daemon, but the viewport pane launch failed (pane run exited "
       "exit status: 1); the row rebinds to the thread lane so sends still land\n"},
      {"words around the number",
       std::string("pane 12 ready"),
       {},
       "",
       "jiv agents resume: cx: delivered over the codex daemon, but the viewport launch printed \"pane 12 ready\", not "
       "a pane id; the row rebinds to the thread lane so sends still land\n"},
      {"a minus",
       std::string("-3"),
       {},
       "",
       "jiv agents resume: cx: delivered over the codex daemon, but the viewport launch printed \"-3\", not a pane "
       "id; the row rebinds to the thread lane so sends still land\n"},
      {"past 64 bits",
       std::string("18446744073709551616"),
       {},
       "",
       "jiv agents resume: cx: delivered over the codex daemon, but the viewport launch printed "
       "\"18446744073709551616\", not a pane id; the row rebinds to the thread lane so sends still land\n"},
      {"locked by another app on the third read",
       std::string("12"),
       {"", "starting", "codex: this thread is open in another app. press enter"},
       "jiv agents resume: cx: the message was delivered, but codex says the viewport is locked by another app (pane "
       "12); the row rebinds to the thread lane so sends still land\n",
       ""},
  };
  for (const auto& c : cases) {
    seed({codex_row(7)});
    Scripted s;
    s.viewport->launched = c.launched;
    s.viewport->screens = c.screens;
    auto out = capture([&] { return wake_loaded_thread_with(inputs(codex_row(7)), {"s1", 7}, s.seams()); });
    EXPECT_EQ(out.code, 0) << c.what;
    EXPECT_EQ(out.out, c.out) << c.what;
    // Lane heal's "rebound-thread" adds nothing to the failure's own line.
    EXPECT_EQ(out.err, c.err) << c.what;
    auto row = stored();
    EXPECT_EQ(row.substrate, "thread") << c.what;
    EXPECT_EQ(row.mux, std::nullopt) << c.what;
  }
}

TEST(ViewportWake, ARowRepointedDuringTheWakeIsNotReboundToTheViewport) {
  seed({codex_row(7)});
  Scripted s;
  s.viewport->on_launch = [] {
    auto done = state::update_registry(paths::AgentsHome::from_env().registry_json(), [](state::Registry& r) {
      r.agents[0].mux = state::MuxRef{"s1", 30};
    });
    ASSERT_TRUE(done.has_value());
  };
  auto out = capture([&] { return wake_loaded_thread_with(inputs(codex_row(7)), {"s1", 7}, s.seams()); });
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err,
            "jiv agents resume: cx: delivered over the codex daemon, but the row changed under this resume; it rebinds "
            "to the thread lane\n");
  EXPECT_NE(stored().mux, (state::MuxRef{"s1", 12}));
}

TEST(ViewportWake, AFailedDeliveryEndsTheWakeBeforeAnyPane) {
  seed({codex_row(7)});
  Scripted s;
  s.deliveries = {16};
  auto out = capture([&] { return wake_loaded_thread_with(inputs(codex_row(7)), {"s1", 7}, s.seams()); });
  EXPECT_EQ(out.code, 16);
  EXPECT_TRUE(s.viewport->launches.empty());
  EXPECT_EQ(stored().mux, (state::MuxRef{"s1", 7}));
}

TEST(ViewportWake, ALaneHealVerdictOtherThanReboundIsPrintedAndTheRowLeft) {
  seed({codex_row(7)});
  Scripted s;
  s.pane = lane_heal::PaneLiveness::live;
  auto out = capture([&] {
    finish_on_the_thread_lane_with(home(), kThread, s.seams());
    return 0;
  });
  EXPECT_EQ(out.err, "jiv agents resume: thread-lane rebind read live-pane (None); the row is left as it stands\n");
  s.pane = lane_heal::PaneLiveness::unknown;
  out = capture([&] {
    finish_on_the_thread_lane_with(home(), kThread, s.seams());
    return 0;
  });
  EXPECT_EQ(out.err,
            "jiv agents resume: thread-lane rebind read unmeasurable (mux-probe-unknown); the row is left as it "
            "stands\n");
  EXPECT_EQ(stored().mux, (state::MuxRef{"s1", 7}));
}

// ---- The mux through jiv --------------------------------------------------

struct FakeMux {
  fs::path dir = t::tree() / "fake-jiv";
  t::EnvScope env{{{"JIV_BIN", t::fake_bin("jiv").string()}, {"JIV_FAKE_DIR", dir.string()}}};
  void answer(const std::string& name, const std::string& text) { t::write_file(dir / "answers" / name, text); }
  std::string calls() { return t::read_file(dir / "calls.jsonl"); }
};

TEST(ShellViewport, TheLaunchGivesTheTrimmedOutputOrWhyItFailed) {
  FakeMux mux;
  ShellViewportIo io;
  auto refused = io.launch({"mux", "pane", "run", "--server", "s1", "--cwd", "/w", "--", "codex"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "pane run exited exit status: 1");
  mux.answer("mux-pane-run", "  12\n");
  auto launched = io.launch({"mux", "pane", "run", "--server", "s1", "--cwd", "/w", "--", "codex"});
  ASSERT_TRUE(launched.has_value()) << launched.error();
  EXPECT_EQ(*launched, "12");
  EXPECT_NE(mux.calls().find(R"(["mux","pane","run","--server","s1","--cwd","/w","--","codex"])"), std::string::npos);
  t::EnvScope gone("JIV_BIN", (t::tree() / "no-jiv").string());
  EXPECT_FALSE(io.launch({"mux", "pane", "run"}).has_value());
}

TEST(ShellViewport, TheScreenIsReadLowerCasedWithItsErrorsAfterIt) {
  FakeMux mux;
  ShellViewportIo io;
  mux.answer("mux-pane-read-12", "Codex: this thread is OPEN IN Another App\n");
  std::string screen = io.screen("s1", "12");
  EXPECT_NE(screen.find("open in another app"), std::string::npos) << screen;
  EXPECT_NE(mux.calls().find(R"(["mux","pane","read","--server","s1","--lines","40","12"])"), std::string::npos);
  // A pane the mux cannot read still gives its words, lower-cased.
  EXPECT_EQ(io.screen("s1", "13"), "jiv (stand-in): no pane 13\n");
  t::EnvScope gone("JIV_BIN", (t::tree() / "no-jiv").string());
  EXPECT_EQ(io.screen("s1", "12"), "");
}

}  // namespace
}  // namespace jiv::resume_wake::codex_wake_test
