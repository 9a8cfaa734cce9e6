// The backlog drive inside the real daemon, and its children through the real
// `jiv`: a status sink's fan-out work keeps an idle daemon serving and runs its
// ticks in the project's directory; without the Python front end the fan-out
// lookup and the deferral of a parked node fail as the drive reads a failure.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "daemon/active_backlog/drive.h"
#include "daemon/active_backlog/supervisor.h"
#include "daemon_support.h"
#include "journal/event_store/journal_text.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
namespace ds = daemon_support;
namespace ab = active_backlog::drive;
using ojson = nlohmann::ordered_json;

std::vector<ojson> lines_of(const std::string& text) {
  std::vector<ojson> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto j = ojson::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

TEST(ActiveBacklogDrive, FanOutWorkKeepsAnIdleDaemonServing) {
  ds::DaemonReaper reaper;
  const fs::path fake = tree() / "fake";
  const fs::path project = tree() / "project";
  fs::create_directories(project);
  write_file(fake / "answers" / "status-sinks",
             ojson::array({{{"project", "proj"}, {"cwd", project.string()}, {"interval_seconds", 1}}}).dump());
  auto o = ds::ticking_every(ds::daemon_env(/*idle_secs=*/1), 100);
  o.env["JIV_BIN"] = fake_bin("jiv").string();
  o.env["JIV_FAKE_DIR"] = fake.string();
  pid_t pid = ds::start_daemon_directly(o);
  ASSERT_GT(pid, 0);
  // Ticks of the one project run again and again in its directory.
  const auto ticks = [&] {
    int n = 0;
    for (const auto& c : lines_of(read_file(fake / "calls.jsonl")))
      if (c["argv"] == ojson::array({"doctor", "event", "fanout", "tick"})) {
        EXPECT_EQ(fs::path(c["cwd"].get<std::string>()), project);
        ++n;
      }
    return n;
  };
  ASSERT_TRUE(ds::wait_for([&] { return ticks() >= 3; }, std::chrono::seconds(60)));
  // Past its idle time (1 s) the daemon still serves: the drive has work.
  EXPECT_TRUE(ds::alive(pid));
  // The work goes: the loop ends at its next turn and the next supervisor pass clears busy.
  write_file(fake / "answers" / "status-sinks", "[]");
  EXPECT_TRUE(ds::wait_for([&] { return !ds::alive(pid); }, std::chrono::seconds(120)));
}

TEST(ActiveBacklogDrive, WithoutTheFrontEndTheLookupsAndTheDeferralFail) {
  // The real jiv, located beside the built programs; the front end is absent.
  EnvScope env({{"JIV_BIN", std::nullopt}, {"JIV_PY", std::nullopt}});
  const std::string jiv = bin("jiv").string();
  EXPECT_TRUE(ab::resolve_fanout_targets(jiv).empty());

  const fs::path repo = tree() / "repo";
  fs::create_directories(repo);
  ab::DrainConfig config;
  config.cwd = repo.string();
  config.jiv_program = jiv;
  config.mission_label = "ep-1";
  config.failure_limit = 1;
  auto breaker = ab::CircuitBreaker::with_limit(1);
  const auto journal = ab::journal_for(repo);
  ::testing::internal::CaptureStderr();
  ab::resolve_crash(config, breaker, journal, "ab-1f2e");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("active-backlog: defer of ab-1f2e failed (exit Some("), std::string::npos) << err;
  auto parked = lines_of(event_store::journal_text(journal.project, {"active_backlog_parked"}));
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked[0]["data"]["deferred"], false);
  EXPECT_EQ(parked[0]["data"]["node_id"], "ab-1f2e");
}

}  // namespace
}  // namespace jiv::testing
