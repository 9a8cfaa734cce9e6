#include "install/bootstrap/forward.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "install/bootstrap/testing/tools.h"

namespace jiv::bootstrap {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using testing::boot_env;
using testing::calls_of;
using testing::fake_dir;
using testing::RecordedWaits;
using testing::tool_env;
using Words = std::vector<std::string>;

// Holds the sentinel `real-jiv` and the stamp `provision-failed`, which the tests look for by
// path.
fs::path cache() { return t::tree() / "home" / ".cache" / "jiv-bootstrap"; }

// The front end's stand-in calls, in order.
std::vector<nlohmann::json> front_end_calls() {
  std::vector<nlohmann::json> out;
  std::ifstream in(fake_dir() / "calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    if (j["program"] == "jiv-py") out.push_back(j);
  }
  return out;
}

t::ProcResult jiv(const Words& words, std::map<std::string, std::optional<std::string>> env) {
  t::RunOptions o;
  o.env = std::move(env);
  o.env["JIV_FAKE_LOG_ENV"] = "PYTHONDONTWRITEBYTECODE,JIV_AGENTS_RUNTIME";
  o.timeout_ms = 120000;
  Words argv = {t::bin("jiv").string()};
  argv.insert(argv.end(), words.begin(), words.end());
  return t::run(argv, o);
}

// Provisioning is refused by a stand-in step so the run ends in process.
std::optional<int> stop_here(std::span<const std::string>) { return 7; }

// A pinned front end is started without asking uv for its version, and leaves no sentinel behind.
TEST(BootstrapRun, ThePinStartsAtOnceWithoutAProbe) {
  auto env = boot_env({"uv"});
  env["JIV_PY"] = t::fake_bin("jiv-py").string();
  auto r = jiv({"whoami", "--json"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto calls = front_end_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], nlohmann::json({"whoami", "--json"}));
  EXPECT_EQ(calls[0]["env"]["PYTHONDONTWRITEBYTECODE"], "1");
  EXPECT_EQ(calls[0]["env"]["JIV_AGENTS_RUNTIME"], "python");
  EXPECT_EQ(calls_of("uv", "--version"), 0);
  EXPECT_FALSE(fs::exists(cache() / "real-jiv"));
}

// Follows one installation through three calls: provisioned and proven, started from the sentinel,
// then proven again after its time changed. The install count stays at 1 throughout.
TEST(BootstrapRun, AFirstRunProvisionsProvesAndRemembersTheFrontEnd) {
  auto env = boot_env({"uv"});
  auto first = jiv({"whoami", "--json"}, env);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err,
            "jiv: first run - provisioning the jiv CLI via uv (one time, may take a few seconds)...\n"
            "jiv: verified jiv 0.4.0 (this project's package).\n");
  EXPECT_EQ(first.out.rfind("Installed 1 executable: jiv-py\n", 0), 0u) << first.out;
  EXPECT_EQ(calls_of("uv", "install"), 1);
  ASSERT_EQ(front_end_calls().size(), 1u);
  EXPECT_EQ(front_end_calls()[0]["argv"], nlohmann::json({"whoami", "--json"}));
  EXPECT_EQ(front_end_calls()[0]["env"]["PYTHONDONTWRITEBYTECODE"], "1");
  const fs::path script = tool_env() / "bin" / "jiv-py";
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // The sentinel holds the modification time in whole nanoseconds, then the script path on a
  // second line, with no newline at the end.
  const std::string ns = std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
  EXPECT_EQ(t::read_file(cache() / "real-jiv"), ns + "\n" + script.string());

  // The remembered front end starts without a probe while its script is unchanged.
  const fs::path python = tool_env() / "bin" / "python";
  // Counted before the second call, so the comparisons below measure only the probes that later
  // calls add.
  const int probes = calls_of(python.string(), "-c");
  auto second = jiv({"whoami", "--json"}, env);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(calls_of(python.string(), "-c"), probes);

  // A rewritten script is proven once more, and remembered with its new time.
  struct timespec times[2] = {{1800000000, 5}, {1800000000, 5}};
  // 1800000000 seconds and 5 nanoseconds must come back as 1800000000000000005. The odd 5 shows
  // that the nanoseconds are kept and not rounded away.
  ASSERT_EQ(::utimensat(AT_FDCWD, script.c_str(), times, 0), 0);
  auto third = jiv({"whoami", "--json"}, env);
  EXPECT_EQ(third.exit_code, 0) << third.err;
  EXPECT_EQ(third.err, "jiv: verified jiv 0.4.0 (this project's package).\n");
  EXPECT_EQ(calls_of(python.string(), "-c"), probes + 1);
  EXPECT_EQ(t::read_file(cache() / "real-jiv"), "1800000000000000005\n" + script.string());
  EXPECT_EQ(calls_of("uv", "install"), 1);
  EXPECT_EQ(front_end_calls().size(), 3u);
}

// uv's exit status and error text reach the user, and no stamp is left, so the next call may try
// the install again.
TEST(BootstrapRun, AFailedInstallShowsUvsErrorWithUvsCode) {
  auto env = boot_env({"uv"});
  env["FAKE_UV_INSTALL_EXIT"] = "2";
  env["FAKE_UV_INSTALL_STDERR"] = "error: Failed to fetch: `https://pypi.org/simple/jiv/`";
  auto r = jiv({"whoami", "--json"}, env);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("error: Failed to fetch"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("jiv: `uv tool install jiv` failed; uv's own error is printed above."), std::string::npos)
      << r.err;
  EXPECT_EQ(calls_of("uv", "install"), 1);
  EXPECT_FALSE(fs::exists(cache() / "provision-failed"));
}

TEST(BootstrapRun, WithoutUvAndWithoutADigestNothingIsDownloaded) {
  auto r = jiv({"whoami", "--json"}, boot_env({"curl"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "jiv: whoami needs the Python front end (jiv-py), which is not installed\n"
            "jiv: could not install uv (network unreachable or the installer failed). Install uv from "
            "https://docs.astral.sh/uv/getting-started/installation/ and re-run.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(fake_dir() / "calls.jsonl"));
}

// The install succeeds but its script does not turn up, which writes the stamp. The second call
// must then fail from the stamp alone, so the install count is still 1.
TEST(BootstrapRun, AMissingArtifactIsStampedAndNotRetriedAtOnce) {
  auto env = boot_env({"uv"});
  env["FAKE_UV_LATE"] = "1000";
  auto first = jiv({"whoami", "--json"}, env);
  EXPECT_EQ(first.exit_code, 1);
  const std::string stamp = (cache() / "provision-failed").string();
  EXPECT_EQ(t::mode_of(stamp) & 0777, 0600u);
  auto again = jiv({"whoami", "--json"}, env);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("s ago; jiv is deliberately not reinstalling on every call.\nForce a fresh attempt now: rm " +
                           stamp + ")\n"),
            std::string::npos)
      << again.err;
  // Still 1 after two calls: the second one was stopped before it reached uv.
  EXPECT_EQ(calls_of("uv", "install"), 1);
  // Another source is not held by the stamp.
  env["JIV_BOOTSTRAP_WHEEL"] = "https://h/jiv-0.4.0-py3-none-any.whl";
  // Lets the script appear normally this time, so the new source can be proven and started, and
  // `record_and_exec` clears the stamp.
  env["FAKE_UV_LATE"] = std::nullopt;
  auto other = jiv({"whoami", "--json"}, env);
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(calls_of("uv", "install"), 2);
  EXPECT_FALSE(fs::exists(stamp)) << "a start removes the stamp";
}

// The foreign package is installed first, outside `run`, so the one install counted below is the
// test's own. Had the search gone on past the tool directory, `stop_here` would have answered 7.
TEST(BootstrapRun, AForeignFrontEndInTheToolDirectoryIsNeverInstalledOver) {
  auto env = boot_env({"uv"});
  env["FAKE_UV_FOREIGN"] = "1";
  t::EnvScope scope(env);
  ::testing::internal::CaptureStderr();
  // `run_uv_install` returns the failure if there is one, so false means that the install worked.
  ASSERT_FALSE(run_uv_install("uv", "jiv"));
  ::testing::internal::GetCapturedStderr();
  RecordedWaits waits;
  auto r = run(Words{"config", "get"}, stop_here);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "the installed `jiv` is not this project's package (author=Somebody Else <else@example.org>); refusing to "
            "run a foreign jiv.");
  EXPECT_TRUE(r.error().definitive);
  EXPECT_EQ(calls_of("uv", "install"), 1);
  // A definitive answer is not asked for again, hence no pauses.
  EXPECT_TRUE(waits.ms.empty());
}

// The recorded time of 5 does not matter here, since the script is missing and its time is never
// compared.
TEST(BootstrapRun, AGoneSentinelScriptCostsOneWaitAndIsForgotten) {
  t::EnvScope scope(boot_env({"uv"}));
  write_sentinel(5, t::tree() / "gone" / "jiv-py");
  RecordedWaits waits;
  auto r = run(Words{"config"}, stop_here);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 7);
  // Exactly one full wait, 15 pauses of 200 ms. Step 4 would add more if it did not honour the
  // wait already spent on the sentinel.
  EXPECT_EQ(waits.ms, std::vector<long>(15, 200));
  EXPECT_FALSE(fs::exists(sentinel_path()));
}

// The in-process step gets the complete list, and its status 0 ends the run before any install.
TEST(BootstrapRun, WhatThisJivServesGoesAheadOfProvisioning) {
  t::EnvScope scope(boot_env({"uv"}));
  RecordedWaits waits;
  Words seen;
  auto r = run(Words{"agents", "spawn", "w1"}, [&](std::span<const std::string> a) -> std::optional<int> {
    seen.assign(a.begin(), a.end());
    return 0;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, (Words{"agents", "spawn", "w1"}));
  EXPECT_EQ(calls_of("uv", "install"), 0);
  // A list it does not serve goes on to the install (here: no uv to be had).
  t::EnvScope no_uv("PATH", "/usr/bin:/bin");
  // An empty optional means "not mine", so the run goes on to look for uv. The "D" turns up in the
  // message as the place to install from.
  auto installed = run(Words{"config"}, [](std::span<const std::string>) -> std::optional<int> { return std::nullopt; },
                       {"", "", "D"});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message,
            "config needs the Python front end (jiv-py), which is not installed\njiv: could not install uv (network "
            "unreachable or the installer failed). Install uv from D and re-run.");
}

// The file has its execute bits but is neither a binary nor a script with a shebang. execve
// reports that as a format error and does not fall back to a shell, so the call returns to the
// test.
TEST(BootstrapRun, AnUnexecutableFrontEndFails) {
  t::EnvScope scope(boot_env({}));
  const fs::path script = t::tree() / "plain";
  t::write_file(script, "not a program");
  fs::permissions(script, fs::perms::owner_all);
  auto e = exec_real(script, Words{"x"});
  EXPECT_EQ(e.code, 126);
  EXPECT_EQ(e.message, "failed to exec the provisioned jiv at " + script.string() + ": Exec format error");
}

// Both callers share one message and differ only in the label. The configured path contains a
// slash, so the PATH search is skipped and execve itself reports the missing file.
TEST(ForwardAgents, AnUnrunnableJivAgentsPointsAtTheBuild) {
  for (const auto& [label, call] :
       std::vector<std::pair<std::string, std::function<int()>>>{
           {"jiv doctor lint style", [] { return forward_agents(Words{"style-check"}, "jiv doctor lint style"); }},
           {"jiv backlog", [] { return forward_backlog(Words{"backlog", "x"}); }}}) {
    t::EnvScope env("JIV_AGENTS_BIN", (t::tree() / "no-such-jiv-agents").string());
    ::testing::internal::CaptureStderr();
    const int code = call();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 2);
    EXPECT_EQ(err, label +
                       ": the sibling Rust binary could not be exec'd: No such file or directory\n"
                       "       run `make build` in the checkout, or set JIV_AGENTS_BIN.\n");
  }
}

// The logged argv leaves out the program name, so "backlog" at index 0 shows that the verb is
// passed on and not stripped.
TEST(ForwardAgents, TheBacklogVerbsReachJivAgentsWithTheirWholeList) {
  auto env = boot_env({});
  env["JIV_AGENTS_BIN"] = t::fake_bin("jiv-agents").string();
  auto r = jiv({"backlog", "frobnicate", "n1"}, env);
  std::ifstream in(fake_dir() / "calls.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << r.err;
  auto call = nlohmann::json::parse(line);
  EXPECT_EQ(call["argv"][0], "backlog") << line;
}

}  // namespace
}  // namespace jiv::bootstrap
