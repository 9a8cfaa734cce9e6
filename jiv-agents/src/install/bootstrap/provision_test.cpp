#include "install/bootstrap/provision.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/digest/sha256.h"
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

TEST(BootstrapCache, TheDirectoryFollowsXdgThenHomeThenTheWorkingDirectory) {
  struct Case {
    std::optional<std::string> xdg, home;
    fs::path want;
  } cases[] = {
      {"/x/cache", "/h", "/x/cache/jiv-bootstrap"},
      {"", "/h", "/h/.cache/jiv-bootstrap"},
      {std::nullopt, "/h", "/h/.cache/jiv-bootstrap"},
      {std::nullopt, "", ".cache/jiv-bootstrap"},
      {std::nullopt, std::nullopt, ".cache/jiv-bootstrap"},
  };
  for (const auto& c : cases) {
    t::EnvScope env({{"XDG_CACHE_HOME", c.xdg}, {"HOME", c.home}});
    EXPECT_EQ(sentinel_dir(), c.want) << c.xdg.value_or("-") << " " << c.home.value_or("-");
    EXPECT_EQ(sentinel_path(), c.want / "real-jiv");
    EXPECT_EQ(failure_stamp_path(), c.want / "provision-failed");
  }
}

TEST(BootstrapCache, TheSentinelIsReadByItsRule) {
  const std::string max128 = "340282366920938463463374607431768211455";
  struct Case {
    std::string bytes;
    std::optional<std::string> mtime, script;
  } cases[] = {
      {"123\n/opt/jiv-py", "123", "/opt/jiv-py"},
      {" +7 \n/a b\n", "7", "/a b\n"},
      {max128 + "\n/s", max128, "/s"},
      {"340282366920938463463374607431768211456\n/s", std::nullopt, std::nullopt},
      {"12\n", std::nullopt, std::nullopt},
      {"12", std::nullopt, std::nullopt},
      {"\n/s", std::nullopt, std::nullopt},
      {"-1\n/s", std::nullopt, std::nullopt},
      {"1x\n/s", std::nullopt, std::nullopt},
      {"1\xff\n/s", std::nullopt, std::nullopt},
      {"5\n\xff", "5", "\xff"},
  };
  for (const auto& c : cases) {
    auto got = parse_sentinel(c.bytes);
    if (!c.mtime) {
      EXPECT_FALSE(got) << c.bytes;
      continue;
    }
    ASSERT_TRUE(got) << c.bytes;
    EXPECT_EQ(decimal(got->mtime), *c.mtime);
    EXPECT_EQ(got->script.string(), *c.script);
  }
}

TEST(BootstrapCache, TheSentinelRoundTripsAndFileTimesAreNanoseconds) {
  t::EnvScope env({{"XDG_CACHE_HOME", (t::tree() / "cache").string()}});
  const fs::path script = t::tree() / "jiv-py";
  t::write_file(script, "x");
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, script.c_str(), times, 0), 0);
  auto mtime = file_mtime(script);
  ASSERT_TRUE(mtime);
  EXPECT_EQ(decimal(*mtime), "1700000000123456789");
  EXPECT_FALSE(file_mtime(t::tree() / "missing"));
  write_sentinel(*mtime, script);
  EXPECT_EQ(t::read_file(sentinel_path()), "1700000000123456789\n" + script.string());
  auto back = read_sentinel();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->script, script);
  EXPECT_EQ(t::mode_of(sentinel_dir()) & 0777, 0700u);
}

TEST(SourceKey, OneCheckoutHasOneKeyAndANameIsHashedAsWritten) {
  const fs::path checkout = t::tree() / "repo" / "cli";
  fs::create_directories(checkout);
  const fs::path cwd = fs::current_path();
  fs::current_path(t::tree());
  const std::string relative = source_key("repo/cli");
  const std::string dotted = source_key("./repo/../repo/cli");
  fs::current_path(cwd);
  EXPECT_EQ(relative, source_key(checkout.string()));
  EXPECT_EQ(dotted, relative);
  EXPECT_EQ(relative, digest::hex(digest::blake3(fs::canonical(checkout).string())));
  EXPECT_EQ(source_key("jiv"), digest::hex(digest::blake3("jiv")));
  EXPECT_EQ(source_key("jiv").size(), 64u);
  // A "/" naming nothing is hashed as written.
  EXPECT_EQ(source_key("no/such/dir"), digest::hex(digest::blake3("no/such/dir")));
}

TEST(RedactSource, UserInformationQueriesAndFragmentsAreHidden) {
  const std::pair<std::string, std::string> cases[] = {
      {"jiv", "jiv"},
      {"/home/me/repo/cli", "/home/me/repo/cli"},
      {"https://host.example:8443/w/jiv.whl", "https://host.example:8443/w/jiv.whl"},
      {"https://user:tok@host.example/w/jiv.whl", "https://<redacted>@host.example/w/jiv.whl"},
      {"https://a@b@host/x.whl", "https://<redacted>@host/x.whl"},
      {"https://host/x.whl?token=abc", "https://host/x.whl?<redacted>"},
      {"https://host/x.whl#sha256=ff", "https://host/x.whl?<redacted>"},
      {"https://u:p@host?q", "https://<redacted>@host?<redacted>"},
      {"git+ssh://git@host/repo", "git+ssh://<redacted>@host/repo"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_source(in), want) << in;
}

TEST(StripAnsi, EscapesAreRemovedCharacterByCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[1;36m/tools\x1b[0m", "/tools"},
      {"a\x1bxb", "axb"},
      {"a\x1b\x1b[2Kb", "ab"},
      {"tail\x1b", "tail"},
      {"cut\x1b[12;", "cut"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_ansi(in), want) << in;
}

TEST(DirectUrl, TheFirstRecordInByteOrderWithinTheDepth) {
  const fs::path lib = t::tree() / "lib";
  t::write_file(lib / "python3.12" / "site-packages" / "jiv-1.dist-info" / "direct_url.json", "{}");
  t::write_file(lib / "python3.11" / "site-packages" / "jiv-1.dist-info" / "direct_url.json", "{}");
  // A dist-info without the record is not looked into.
  fs::create_directories(lib / "python3.10" / "site-packages" / "a.dist-info" / "deeper.dist-info");
  t::write_file(lib / "python3.10" / "site-packages" / "a.dist-info" / "deeper.dist-info" / "direct_url.json", "{}");
  EXPECT_EQ(find_first_direct_url(lib, 4), lib / "python3.11" / "site-packages" / "jiv-1.dist-info" / "direct_url.json");
  EXPECT_EQ(find_first_direct_url(lib, 3), lib / "python3.11" / "site-packages" / "jiv-1.dist-info" / "direct_url.json");
  EXPECT_FALSE(find_first_direct_url(lib, 2));
  EXPECT_FALSE(find_first_direct_url(lib, 0));
  EXPECT_FALSE(find_first_direct_url(t::tree() / "missing", 4));
}

TEST(CountPyc, EveryDepthAndLinkedDirectoriesAndTheFirstError) {
  const fs::path lib = t::tree() / "lib";
  t::write_file(lib / "a.pyc", "");
  t::write_file(lib / "x" / "y" / "z" / "b.pyc", "");
  t::write_file(lib / "x" / "c.pyc.txt", "");
  t::write_file(lib / "x" / "pyc", "");
  t::write_file(t::tree() / "other" / "d.pyc", "");
  fs::create_directory_symlink(t::tree() / "other", lib / "linked");
  auto n = count_pyc(lib);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  auto missing = count_pyc(t::tree() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(InstallSource, TheOverrideThenTheCheckoutThenTheInstalledWheelThenTheName) {
  auto base = boot_env({"uv"});
  const fs::path home = t::tree() / "home";
  const fs::path checkout = home / "src" / "jiv";
  t::write_file(checkout / "cli" / "pyproject.toml", "[project]\n");
  const fs::path config = t::tree() / "config.toml";
  const fs::path record = tool_env() / "lib" / "python3.11" / "site-packages" / "jiv-1.dist-info" / "direct_url.json";
  struct Case {
    std::optional<std::string> wheel, dev, url, home;
    std::string want;
  } cases[] = {
      {"  https://h/x.whl \n", "~/src/jiv", "https://h/y.whl", home.string(), "https://h/x.whl"},
      {"\xff", std::nullopt, std::nullopt, home.string(), "jiv"},
      {"   ", "~/src/jiv", std::nullopt, home.string(), (checkout / "cli").string()},
      {std::nullopt, " " + checkout.string() + " ", std::nullopt, home.string(), (checkout / "cli").string()},
      {std::nullopt, std::nullopt, "https://h/jiv-0.4.0-py3-none-any.whl", home.string(),
       "https://h/jiv-0.4.0-py3-none-any.whl"},
      {std::nullopt, std::nullopt, "http://h/jiv.whl", home.string(), "jiv"},
      {std::nullopt, std::nullopt, "https://h/jiv.tar.gz", home.string(), "jiv"},
      {std::nullopt, "", std::nullopt, home.string(), "jiv"},
  };
  for (const auto& c : cases) {
    auto env = base;
    env["JIV_BOOTSTRAP_WHEEL"] = c.wheel;
    env["HOME"] = c.home;
    env["JIV_CONFIG"] = config.string();
    t::EnvScope scope(env);
    fs::remove(config);
    fs::remove(record);
    if (c.dev) t::write_file(config, "[dev]\nsource = \"" + *c.dev + "\"\n");
    if (c.url) t::write_file(record, "{\"url\": \"" + *c.url + "\"}");
    auto got = install_source();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want) << c.wheel.value_or("-") << " " << c.dev.value_or("-") << " " << c.url.value_or("-");
  }
}

TEST(InstallSource, ATildeWithoutHomeOrANonCheckoutIsRefused) {
  auto env = boot_env({"uv"});
  const fs::path config = t::tree() / "config.toml";
  env["JIV_CONFIG"] = config.string();
  for (const auto& [value, home] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"~", std::nullopt}, {"~/src", std::nullopt}, {"/nowhere/jiv", t::tree().string()}}) {
    env["HOME"] = home;
    t::EnvScope scope(env);
    t::write_file(config, "[dev]\nsource = \"" + value + "\"\n");
    auto got = install_source();
    ASSERT_FALSE(got) << value;
    EXPECT_EQ(got.error().code, 1);
    EXPECT_EQ(got.error().message,
              "config.dev.source points at '" + value +
                  "', which is not an jiv checkout (no cli/pyproject.toml). Fix it (`jiv config set config.dev.source "
                  "<checkout>`), clear it (`jiv config unset config.dev.source`), or bypass it once "
                  "(`JIV_BOOTSTRAP_WHEEL=jiv`).");
  }
  // A malformed file gives no development source, without a word.
  env["HOME"] = t::tree().string();
  t::EnvScope scope(env);
  t::write_file(config, "[dev\nsource = ");
  EXPECT_EQ(install_source().value_or("?"), "jiv");
}

TEST(FailureStamp, ItAppliesToItsSourceForSixHundredSeconds) {
  t::EnvScope env({{"XDG_CACHE_HOME", (t::tree() / "cache").string()}});
  write_failure_stamp("jiv", "uv reported success but the install does not verify: x");
  const std::string text = t::read_file(failure_stamp_path());
  const auto tab = text.find('\t');
  ASSERT_NE(tab, std::string::npos);
  const int64_t written = std::stoll(text.substr(0, tab));
  EXPECT_EQ(text.substr(tab + 1), source_key("jiv") + "\nuv reported success but the install does not verify: x");
  EXPECT_EQ(t::mode_of(failure_stamp_path()) & 0777, 0600u);
  EXPECT_EQ(t::mode_of(sentinel_dir()) & 0777, 0700u);
  auto at600 = check_failure_stamp("jiv", written + 600);
  ASSERT_TRUE(at600);
  EXPECT_EQ(at600->code, 1);
  EXPECT_EQ(at600->message,
            "uv reported success but the install does not verify: x\n\n(repeat of a provision failure 600s ago; jiv is "
            "deliberately not reinstalling on every call.\nForce a fresh attempt now: rm " +
                failure_stamp_path().string() + ")");
  EXPECT_FALSE(check_failure_stamp("jiv", written + 601));
  EXPECT_FALSE(check_failure_stamp("https://h/other.whl", written));
  EXPECT_FALSE(check_failure_stamp("jiv", written - 1));
}

TEST(FailureStamp, MalformedStampsAreAbsent) {
  t::EnvScope env({{"XDG_CACHE_HOME", (t::tree() / "cache").string()}});
  const std::string key = source_key("jiv");
  const std::string cases[] = {
      "100\t" + key + "\n  \n\t",       // a blank body
      "100\t" + key + "body",           // no line feed
      "100 " + key + "\nbody",          // no tab
      "-5\t" + key + "\nbody",          // not unsigned
      "1e2\t" + key + "\nbody",         // not decimal
      "100\t" + key + " \nbody",        // another key
      "100\t" + key + "\nbody\xff",     // not UTF-8
  };
  for (const auto& c : cases) {
    fs::create_directories(sentinel_dir());
    t::write_file(failure_stamp_path(), c);
    EXPECT_FALSE(check_failure_stamp("jiv", 200)) << c;
  }
  t::write_file(failure_stamp_path(), " +100 \t" + key + "\n body ");
  auto held = check_failure_stamp("jiv", 150);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->message.substr(0, 7), " body \n");
}

TEST(FindUv, PathThenTheTwoHomeLocations) {
  const fs::path home = t::tree() / "home";
  auto env = boot_env({"uv"});
  {
    t::EnvScope scope(env);
    EXPECT_EQ(find_uv(), std::optional<std::string>("uv"));
  }
  env["PATH"] = "/usr/bin:/bin";
  t::EnvScope scope(env);
  EXPECT_FALSE(find_uv());
  t::write_file(home / ".cargo" / "bin" / "uv", "");
  EXPECT_FALSE(find_uv()) << "no execute bit";
  fs::permissions(home / ".cargo" / "bin" / "uv", fs::perms::owner_all);
  EXPECT_EQ(find_uv(), (home / ".cargo" / "bin" / "uv").string());
  fs::create_directories(home / ".local" / "bin");
  fs::create_symlink(t::fake_bin("uv-bin/uv"), home / ".local" / "bin" / "uv");
  EXPECT_EQ(find_uv(), (home / ".local" / "bin" / "uv").string());
  // uv that does not answer --version is passed over.
  env["PATH"] = testing::tools_dir({"uv"}).string();
  env["FAKE_UV_VERSION_EXIT"] = "1";
  t::EnvScope failing(env);
  EXPECT_EQ(find_uv(), (home / ".local" / "bin" / "uv").string());
}

TEST(UvToolDir, ColourIsStrippedAndAFailureIsNothing) {
  auto env = boot_env({"uv"});
  env["FAKE_UV_TOOL_DIR_COLOR"] = "1";
  {
    t::EnvScope scope(env);
    EXPECT_EQ(uv_tool_dir("uv"), fake_dir() / "uv-tools");
  }
  env["FAKE_UV_TOOL_DIR_EXIT"] = "1";
  t::EnvScope scope(env);
  EXPECT_FALSE(uv_tool_dir("uv"));
}

TEST(UvInstall, ATextBusyStartIsRetried) {
  t::EnvScope scope(boot_env({"uv"}));
  RecordedWaits waits;
  int asked = 0;
  seams().uv_start_error = [&]() -> std::optional<int> {
    if (++asked == 1) return ETXTBSY;
    return std::nullopt;
  };
  ::testing::internal::CaptureStderr();
  auto failed = run_uv_install("uv", "jiv");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(failed) << failed->message;
  EXPECT_EQ(calls_of("uv", "install"), 1);
  EXPECT_EQ(waits.ms, std::vector<long>{300});
  EXPECT_EQ(err, "jiv: first run - provisioning the jiv CLI via uv (one time, may take a few seconds)...\n");
  // Any other start failure ends at once.
  asked = 0;
  seams().uv_start_error = [&]() -> std::optional<int> { return EACCES; };
  ::testing::internal::CaptureStderr();
  auto denied = run_uv_install("uv", "jiv");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->code, 1);
  EXPECT_EQ(denied->message, std::string("could not run uv to install the jiv wheel: ") + std::strerror(EACCES));
}

TEST(UvInstall, TheDirectoryRaceIsRetriedTwiceThenReported) {
  const std::string failed_install =
      "`uv tool install https://<redacted>@h/x.whl?<redacted>` failed; uv's own error is printed above. Re-run it "
      "manually to reproduce it (re-supplying any credential your JIV_BOOTSTRAP_WHEEL carries).";
  struct Case {
    std::map<std::string, std::string> knobs;
    std::optional<int> code;
    int runs;
    std::string message;
  } cases[] = {
      {{{"FAKE_UV_RACE", "2"}}, std::nullopt, 3, ""},
      {{{"FAKE_UV_RACE", "3"}},
       2,
       3,
       "uv tool install hit the directory race (os error 66) three times. A concurrent jiv process is rewriting "
       "bytecode into the venv mid-removal. Stop jiv processes and re-run.\n" +
           failed_install},
      {{{"FAKE_UV_INSTALL_EXIT", "2"}, {"FAKE_UV_INSTALL_STDERR", "error: index unreachable"}}, 2, 1, failed_install},
  };
  for (const auto& c : cases) {
    fs::remove_all(fake_dir());
    auto env = boot_env({"uv"});
    for (const auto& [k, v] : c.knobs) env[k] = v;
    t::EnvScope scope(env);
    RecordedWaits waits;
    ::testing::internal::CaptureStderr();
    auto failed = run_uv_install("uv", "https://me:secret@h/x.whl?token=t");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls_of("uv", "install"), c.runs);
    EXPECT_EQ(waits.ms, std::vector<long>(static_cast<std::size_t>(c.runs - 1), 300));
    if (!c.code) {
      EXPECT_FALSE(failed) << failed->message;
      continue;
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, *c.code);
    EXPECT_EQ(failed->message, c.message);
    // uv's own error reaches the operator; the secret never does from us.
    EXPECT_NE(err.find(c.runs == 1 ? "error: index unreachable" : "os error 66"), std::string::npos) << err;
    EXPECT_EQ(failed->message.find("secret"), std::string::npos);
  }
}

TEST(Artifacts, LateArtifactsAreWaitedForAndMissingOnesStamped) {
  struct Case {
    std::map<std::string, std::string> knobs;
    std::size_t waits;
    std::optional<std::string> message;
    bool stamped;
  } cases[] = {
      {{{"FAKE_UV_LATE", "3"}}, 3, std::nullopt, false},
      {{{"FAKE_UV_NO_BYTECODE", "1"}},
       15,
       "uv reported success but the install does not verify: no compiled bytecode under " +
           (tool_env() / "lib").string() +
           " (--compile-bytecode install ships it) (still failing after waiting 3000ms for uv's own artifact)",
       true},
      {{{"FAKE_UV_LATE", "40"}},
       15,
       "uv reported success but the install does not verify: no console script at " +
           (tool_env() / "bin" / "jiv-py").string() + " (still failing after waiting 3000ms for uv's own artifact)",
       true},
      {{{"FAKE_UV_TOOL_DIR_EXIT", "1"}},
       15,
       "uv reported success but the install does not verify: uv tool dir unreadable (still failing after waiting "
       "3000ms for uv's own artifact)",
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(fake_dir());
    fs::remove_all(t::tree() / "home");
    auto env = boot_env({"uv"});
    for (const auto& [k, v] : c.knobs)
      if (k != "FAKE_UV_TOOL_DIR_EXIT") env[k] = v;
    t::EnvScope scope(env);
    {
      ::testing::internal::CaptureStderr();
      ASSERT_FALSE(run_uv_install("uv", "jiv"));
      ::testing::internal::GetCapturedStderr();
    }
    if (c.knobs.count("FAKE_UV_TOOL_DIR_EXIT")) ::setenv("FAKE_UV_TOOL_DIR_EXIT", "1", 1);
    RecordedWaits waits;
    auto failed = wait_for_artifacts("uv", "jiv");
    ::unsetenv("FAKE_UV_TOOL_DIR_EXIT");
    EXPECT_EQ(waits.ms, std::vector<long>(c.waits, 200));
    if (!c.message) {
      EXPECT_FALSE(failed) << failed->message;
    } else {
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->code, 1);
      EXPECT_EQ(failed->message, *c.message);
    }
    EXPECT_EQ(fs::exists(failure_stamp_path()), c.stamped) << c.message.value_or("");
  }
}

TEST(InstallVerified, AScriptWithoutItsExecuteBit) {
  t::EnvScope scope(boot_env({"uv"}));
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(run_uv_install("uv", "jiv"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(install_verified("uv").state, Verified::verified);
  fs::permissions(tool_env() / "bin" / "jiv-py", fs::perms::owner_read | fs::perms::owner_write);
  auto answer = install_verified("uv");
  EXPECT_EQ(answer.state, Verified::missing);
  EXPECT_EQ(answer.message, "the console script at " + (tool_env() / "bin" / "jiv-py").string() + " is not executable");
}

TEST(InstallUv, AnEmptyDigestNeverDownloads) {
  auto env = boot_env({"curl"});
  t::EnvScope scope(env);
  ::testing::internal::CaptureStderr();
  auto got = find_or_install_uv({"https://installer.example/uv.sh", "", "https://docs.example/uv"}, "config");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, 1);
  EXPECT_EQ(got.error().message,
            "config needs the Python front end (jiv-py), which is not installed\njiv: could not install uv (network "
            "unreachable or the installer failed). Install uv from https://docs.example/uv and re-run.");
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fs::exists(fake_dir() / "calls.jsonl"));
}

TEST(InstallUv, TheInstallerRunsOnlyWhenItsDigestMatches) {
  const fs::path home = t::tree() / "home";
  const fs::path marker = t::tree() / "installer-ran";
  const std::string installer = "mkdir -p \"$HOME/.local/bin\"\nln -sf '" + t::fake_bin("uv-bin/uv").string() +
                                "' \"$HOME/.local/bin/uv\"\ntouch '" + marker.string() + "'\n";
  t::write_file(fake_dir() / "curl" / "body", installer);
  const std::string digest = digest::hex(digest::sha256(installer));
  const std::string upper = [&] {
    std::string u = digest;
    for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return u;
  }();
  struct Case {
    std::string sha;
    bool ran;
  } cases[] = {{std::string(64, '0'), false}, {upper, true}};
  for (const auto& c : cases) {
    fs::remove_all(home);
    fs::remove(marker);
    t::EnvScope scope(boot_env({"curl"}));
    ::testing::internal::CaptureStderr();
    auto got = find_or_install_uv({"https://installer.example/uv.sh", c.sha, "https://docs.example/uv"}, "config");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("jiv: uv not found - installing the standalone uv (one time)...\n", 0), 0u) << err;
    EXPECT_EQ(fs::exists(marker), c.ran);
    if (c.ran) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, (home / ".local" / "bin" / "uv").string());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message,
                "could not install uv (network unreachable or the installer failed). Install uv from "
                "https://docs.example/uv and re-run.");
    }
  }
  // The download was asked for over https alone.
  const std::string log = t::read_file(fake_dir() / "calls.jsonl");
  EXPECT_NE(log.find("[\"-LsSf\",\"--proto\",\"=https\",\"--proto-redir\",\"=https\",\"-o\""), std::string::npos) << log;
}

TEST(InstallUv, AnInstallerThatLeavesNoUvOnPath) {
  t::write_file(fake_dir() / "curl" / "body", "exit 0\n");
  t::EnvScope scope(boot_env({"curl"}));
  ::testing::internal::CaptureStderr();
  auto got = find_or_install_uv({"https://i.example/uv.sh", digest::hex(digest::sha256("exit 0\n")), "D"}, "config");
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "uv installed but is not on PATH; add ~/.local/bin to PATH and re-run, or install uv from D.");
}

}  // namespace
}  // namespace jiv::bootstrap
