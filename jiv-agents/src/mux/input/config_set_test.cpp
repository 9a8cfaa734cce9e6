#include "mux/input/config_set.h"

#include <gtest/gtest.h>
#include <signal.h>


#include "base/testkit/test_env.h"
#include "mux/input/testing/stand_in_calls.h"

namespace jiv::client::config_set {
namespace {

namespace t = jiv::testing;

// The stand-in's logged argv lines, as written.
std::vector<std::string> calls() { return client::testing::stand_in_calls("\"config\""); }

TEST(ConfigSet, CommandLineEndsWithLocalUnlessAFileIsPinned) {
  {
    t::EnvScope env("JIV_CONFIG", std::nullopt);
    EXPECT_EQ(command_line("jiv", "mux.status_row", "false"),
              (std::vector<std::string>{"jiv", "config", "set", "mux.status_row", "false", "--local"}));
  }
  {
    // Set but empty counts as not set, so the write still gets `--local`.
    t::EnvScope env("JIV_CONFIG", "");
    EXPECT_EQ(command_line("jiv", "k", "v").back(), "--local");
  }
  {
    t::EnvScope env("JIV_CONFIG", "/tmp/pinned.toml");
    EXPECT_EQ(command_line("jiv", "k", "v").back(), "v");
  }
}

TEST(ConfigSet, OutcomesOfTheChild) {
  t::EnvScope pinned("JIV_CONFIG", std::nullopt);
  {
    t::JivStandIn fake;
    EXPECT_EQ(spawn_config_set("mux.status_row", "false"), std::nullopt);
    const auto logged = calls();
    ASSERT_FALSE(logged.empty());
    // The closing bracket in the pattern shows that `--local` is the last argument.
    EXPECT_NE(logged.back().find("\"set\",\"mux.status_row\",\"false\",\"--local\"]"), std::string::npos)
        << logged.back();
  }
  {
    t::JivStandIn fake(std::map<std::string, std::optional<std::string>>{{"FAKE_EXIT", "1"}});
    EXPECT_EQ(spawn_config_set("mux.status_row", "false"), "jiv config set mux.status_row false failed");
  }
  {
    // Points at a program that doesn't exist, so the start itself fails. The system's reason
    // follows the fixed prefix; its wording varies, so only its presence is checked.
    t::EnvScope missing("JIV_BIN", (t::tree() / "no-such-jiv").string());
    auto err = spawn_config_set("k", "v");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("jiv config set spawn failed: ", 0), 0u) << *err;
    EXPECT_GT(err->size(), std::string("jiv config set spawn failed: ").size());
  }
}

// A child that outlives the limit is killed and reaped: nothing of it is left.
TEST(ConfigSet, HungChildTimesOutAndIsGone) {
  t::EnvScope pinned("JIV_CONFIG", std::nullopt);
  // The child would sleep 30 seconds against a limit of 3, so this test takes about three seconds.
  t::JivStandIn fake(std::map<std::string, std::optional<std::string>>{{"FAKE_SLEEP", "30"}});
  EXPECT_EQ(spawn_config_set("mux.status_row", "true"), "jiv config set timed out");
  const auto logged = client::testing::stand_in_calls();
  const std::string last = logged.empty() ? std::string() : logged.back();
  const auto at = last.find("\"pid\":");
  ASSERT_NE(at, std::string::npos) << last;
  // Skips the six characters of `"pid":` to reach the number.
  const int pid = std::atoi(last.c_str() + at + 6);
  // Must hold before the kill below, since a pid of 0 would address the test's own process group.
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still counts as
  // existing, so a failure here also shows that the child was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the stand-in is still there (running or a zombie)";
}

TEST(ConfigSet, WriterRunsWritesInOrderOffTheCaller) {
  // Declared before the Writer's block, because its thread uses these locals until the destructor
  // has joined it.
  std::mutex mu;
  std::vector<std::string> ran, errors;
  std::condition_variable cv;
  bool go = false;
  {
    // Both lambdas run on the writer thread and lock the same mutex. That can't deadlock, as the
    // run lambda has returned and let go of it before the error is reported.
    Writer w([&](std::string e) { std::lock_guard<std::mutex> h(mu); errors.push_back(std::move(e)); },
             [&](std::string k, std::string v) -> std::optional<std::string> {
               std::unique_lock<std::mutex> h(mu);
               cv.wait(h, [&] { return go; });  // the first write holds until released
               ran.push_back(k + "=" + v);
               if (v == "bad") return std::string("failed ") + k;
               return std::nullopt;
             });
    w.write("a", "false");
    // The same key twice shows that queued writes aren't merged: both run, in order.
    w.write("a", "true");
    w.write("mux.status_row", "bad");
    w.write("split.opens", "bad");
    {
      std::lock_guard<std::mutex> h(mu);
      EXPECT_TRUE(ran.empty()) << "write returns before the child runs";
      go = true;
    }
    cv.notify_all();
  }  // the writer finishes its queue before it goes
  // Read without the lock, since the destructor has joined the only other thread.
  EXPECT_EQ(ran, (std::vector<std::string>{"a=false", "a=true", "mux.status_row=bad", "split.opens=bad"}));
  // Two failures, one plain notice: the first, in words, never the child's error text.
  EXPECT_EQ(errors,
            (std::vector<std::string>{"status row holds for this session only: settings could not be saved"}));
}

}  // namespace
}  // namespace jiv::client::config_set
