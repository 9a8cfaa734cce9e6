/*
 * Runs the search for a front end and the identity probe against a made-up tool environment,
 * without a real uv or Python package. The usual pattern is a table of cases: a row sets
 * environment knobs that the fake interpreter or fake uv answers from, an EnvScope holds them for
 * that row, and the result is compared down to the exact message. Waiting goes through the shared
 * seams, so the tests can compare the number and length of the pauses. Files live under the test
 * tree and outlast a loop pass, which is why some loops clear them first.
 */
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "install/bootstrap/front_end.h"
#include "install/bootstrap/testing/tools.h"

namespace jiv::bootstrap {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using testing::boot_env;
using testing::calls_of;
using testing::RecordedWaits;
using testing::tool_env;

// A tool environment's interpreter (the python3 stand-in) answering from knobs.
fs::path probe_python() {
  const fs::path bin = t::tree() / "venv" / "bin";
  fs::create_directories(bin);
  // The link is made once, since create_symlink fails on a name already taken. Asking
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present.
  if (!fs::exists(fs::symlink_status(bin / "python"))) fs::create_symlink(t::fake_bin("venv/python3"), bin / "python");
  // The script's shebang names the interpreter beside it, which is what the sibling lookup reads;
  // verify_ours goes by the directory alone.
  t::write_file(bin / "jiv-py", "#!" + (bin / "python").string() + "\n");
  fs::permissions(bin / "jiv-py", fs::perms::owner_all);
  return bin / "python";
}

// A failure is definitive when name, author and version were all readable and one of them is
// foreign. A name or version of "None", an empty author, or an author that is a mere beginning of
// the expected one may come from an install still being written, so those rows expect a failure
// that can be asked again.
TEST(IdentityProbe, TheNameAuthorAndDefinitiveRules) {
  const std::string ours = expected_author();
  // The expected author less its last two characters: it must fail, as a cut-off value does, yet
  // not be definitive.
  const std::string prefix = ours.substr(0, ours.size() - 2);
  struct Case {
    std::optional<std::string> name, author, version;
    bool no_version_line;
    std::optional<std::string> failure;  // none: a pass
    bool definitive;
    std::string verified_line;
  } cases[] = {
      {"JIV", ours + " <dev@example.org>", "0.4.0", false, std::nullopt, false, "jiv: verified jiv 0.4.0 (this project's package).\n"},
      {"jiv", ours, "", false, std::nullopt, false, "jiv: verified jiv (version unreadable) (this project's package).\n"},
      {"jiv", ours, "1", true, std::nullopt, false, "jiv: verified jiv (version unreadable) (this project's package).\n"},
      {"None", ours, "1", false, "name=None", false, ""},
      {"jiv", "Somebody Else", "1", false, "author=Somebody Else", true, ""},
      {"jiv", prefix, "1", false, "author=" + prefix, false, ""},
      {"other", ours, "1", false, "name=other", true, ""},
      {"jiv", "Somebody Else", "None", false, "author=Somebody Else", false, ""},
      {"jiv", "", "1", false, "author=", false, ""},
  };
  const fs::path python = probe_python();
  for (const auto& c : cases) {
    auto env = boot_env({});
    env["FAKE_PYTHON_JIV_NAME"] = c.name;
    env["FAKE_PYTHON_JIV_AUTHOR"] = c.author;
    // An empty optional leaves the variable unset, whereas an empty string sets it to nothing; the
    // rows use both forms.
    env["FAKE_PYTHON_JIV_VERSION"] = c.version;
    if (c.no_version_line) env["FAKE_PYTHON_NO_VERSION_LINE"] = "1";
    t::EnvScope scope(env);
    ::testing::internal::CaptureStderr();
    auto got = verify_ours_with_python(python);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Failing rows carry an empty verified_line, so this also checks that a refused front end
    // prints nothing to stderr.
    EXPECT_EQ(err, c.verified_line) << c.name.value_or("-");
    if (!c.failure) {
      EXPECT_TRUE(got) << got.error().message;
      continue;
    }
    ASSERT_FALSE(got) << c.name.value_or("-");
    EXPECT_EQ(got.error().message,
              "the installed `jiv` is not this project's package (" + *c.failure + "); refusing to run a foreign jiv.");
    EXPECT_EQ(got.error().code, 1);
    EXPECT_EQ(got.error().definitive, c.definitive) << *c.failure;
  }
}

// Three ways of getting no answer: the probe exits with 1, the interpreter does not exist, or it
// never finishes. The first and last are checked to be not definitive, so the caller may ask
// again.
TEST(IdentityProbe, NoMetadataAMissingInterpreterAndAHungOne) {
  const fs::path python = probe_python();
  {
    auto env = boot_env({});
    env["FAKE_PYTHON_PROBE_EXIT"] = "1";
    t::EnvScope scope(env);
    auto got = verify_ours_with_python(python);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "the installed jiv has no readable package metadata; refusing to run an unverified jiv.");
    EXPECT_FALSE(got.error().definitive);
    auto missing = verify_ours_with_python(t::tree() / "no-python");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message.rfind("could not run the identity probe: ", 0), 0u) << missing.error().message;
  }
  {
    t::EnvScope scope(boot_env({}));
    // verify_ours looks for the interpreter in the script's own directory. Nothing exists there,
    // so it fails with its own message instead of trying to start anything.
    auto got = verify_ours(t::tree() / "elsewhere" / "jiv-py");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message,
              "cannot verify the installed jiv: its tool venv python is missing; refusing to run an unverified jiv.");
  }
  // A hung interpreter is killed at the bound and counts as not run.
  auto env = boot_env({});
  env["FAKE_PYTHON_HANG"] = "probe";
  t::EnvScope scope(env);
  // The seams are shared by the whole process, so they are copied and put back before the
  // assertions: a failing ASSERT leaves the function at once, and the one-second bound would stay
  // in force for later tests.
  Seams saved = seams();
  seams().probe_timeout_secs = 1;
  auto hung = verify_ours_with_python(python);
  seams() = saved;
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message, "could not run the identity probe: timed out after 1s");
  EXPECT_FALSE(hung.error().definitive);
}

// The cut-off author is asked once and then again after each of 15 waits, 16 probes in all, and 15
// times 200 ms gives the 3000ms in the message. A foreign author or a pass stops after the first
// probe, with no wait.
TEST(IdentityProbe, OnlyFailuresThatAreNotDefinitiveAreReasked) {
  const std::string ours = expected_author();
  const fs::path script = probe_python().parent_path() / "jiv-py";
  struct Case {
    std::string author;
    std::size_t waits;
    std::string suffix;
  } cases[] = {
      {ours.substr(0, 3), 15, " (still failing after re-asking for 3000ms)"},
      {"Somebody Else", 0, ""},
      {ours, 0, ""},
  };
  for (const auto& c : cases) {
    auto env = boot_env({});
    env["FAKE_PYTHON_JIV_NAME"] = "jiv";
    env["FAKE_PYTHON_JIV_AUTHOR"] = c.author;
    env["FAKE_PYTHON_JIV_VERSION"] = "1.0";
    t::EnvScope scope(env);
    // The call log grows from row to row; removing it lets the count below start from zero.
    fs::remove(testing::fake_dir() / "calls.jsonl");
    RecordedWaits waits;
    ::testing::internal::CaptureStderr();
    auto got = verify_ours_within(script);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(waits.ms, std::vector<long>(c.waits, 200)) << c.author;
    EXPECT_EQ(calls_of((script.parent_path() / "python").string(), "-c"), static_cast<int>(c.waits + 1));
    // Rows without a suffix have nothing more to check: one passes, and the foreign one has its
    // message covered by the rule table.
    if (c.suffix.empty()) continue;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "the installed `jiv` is not this project's package (author=" + c.author +
                                       "); refusing to run a foreign jiv." + c.suffix);
    EXPECT_FALSE(got.error().definitive);
  }
}

// The interpreter is the first word after "#!": leading blanks, a trailing argument such as -E and
// a carriage return are dropped, and the final newline may be missing. A script without an execute
// bit, an interpreter that does not exist, and a body holding a byte that is not UTF-8 all give
// nothing.
TEST(Sibling, AShebangNamingAnExecutableInterpreterOtherThanEnv) {
  const fs::path dir = t::tree() / "bin";
  const fs::path python = probe_python();
  struct Case {
    std::string script;
    bool executable;
    bool found;
  } cases[] = {
      {"#!" + python.string() + " -E\nbody\n", true, true},
      {"#!" + python.string() + "\r\nbody\n", true, true},
      {"#!  " + python.string(), true, true},
      {"#!/usr/bin/env python3\n", true, false},
      {"#!" + python.string() + "\n", false, false},
      {"#!\n", true, false},
      {"no shebang\n", true, false},
      {"#!" + (t::tree() / "missing").string() + "\n", true, false},
      {"#!" + python.string() + "\n\xff", true, false},
  };
  for (const auto& c : cases) {
    t::write_file(dir / "jiv-py", c.script);
    fs::permissions(dir / "jiv-py", c.executable ? fs::perms::owner_all : fs::perms::owner_read);
    auto got = resolve_via_sibling(dir / "jiv");
    EXPECT_EQ(got.has_value(), c.found) << c.script;
    if (got && c.found) {
      EXPECT_EQ(got->first, dir / "jiv-py");
      EXPECT_EQ(got->second, python);
    }
  }
  // A bare program name carries no directory, and no sibling is reported for it.
  EXPECT_FALSE(resolve_via_sibling("jiv"));
}

// The same fake uv serves the first two blocks, so the second shows that the first had a tool
// directory to fall back on and that the bad pin alone kept it from being used.
TEST(ResolvedScript, ABadPinGivesNothingAndTheToolDirectoryIsTheLastPlace) {
  auto env = boot_env({"uv"});
  env["JIV_PY"] = (t::tree() / "missing").string();
  {
    t::EnvScope scope(env);
    EXPECT_FALSE(resolved_python_script());
  }
  env["JIV_PY"] = std::nullopt;
  {
    t::EnvScope scope(env);
    EXPECT_EQ(resolved_python_script(), tool_env() / "bin" / "jiv-py");
  }
  // With this PATH the lookup is expected to find no uv, so there is no tool directory to build a
  // path from.
  env["PATH"] = "/usr/bin:/bin";
  t::EnvScope scope(env);
  EXPECT_FALSE(resolved_python_script());
}

// Covers the three outcomes: never there (15 waits), there after some waits, and there at once,
// where waited stays false.
TEST(Waiting, AScriptThatNeverAppearsCostsFifteenWaits) {
  RecordedWaits waits;
  const fs::path script = t::tree() / "jiv-py";
  auto absent = executable_within_reporting(script);
  EXPECT_FALSE(absent.executable);
  EXPECT_TRUE(absent.waited);
  EXPECT_EQ(waits.ms, std::vector<long>(15, 200));
  // A script that appears during the wait ends it.
  int asked = 0;
  // The sleep seam doubles as the clock: the script comes into being inside the fourth pause, so
  // the check after it succeeds and exactly four pauses are counted.
  seams().sleep = [&](std::chrono::milliseconds) {
    if (++asked == 4) {
      t::write_file(script, "");
      fs::permissions(script, fs::perms::owner_all);
    }
  };
  auto late = executable_within_reporting(script);
  EXPECT_TRUE(late.executable);
  EXPECT_TRUE(late.waited);
  EXPECT_EQ(asked, 4);
  auto now = executable_within_reporting(script);
  EXPECT_TRUE(now.executable);
  EXPECT_FALSE(now.waited);
}

// A bin/jiv without a jiv-py marks an old package whatever its version. Without that file the
// version decides: 0.2.9 and 0.0.1 count as too old, while 0.3.1 or an unreadable version gives no
// diagnosis, leaving the failure a plain one.
TEST(LocateFailure, TheDiagnosisOfAnOldPackage) {
  struct Case {
    bool old_script;
    std::optional<std::string> version;
    std::optional<std::string> detail;
  } cases[] = {
      {true, "0.3.1", "the published jiv wheel (0.3.1) predates this shim"},
      {true, std::nullopt, "the published jiv wheel predates this shim"},
      {false, "0.2.9", "the published jiv wheel (0.2.9) predates this shim"},
      {false, "0.0.1", "the published jiv wheel (0.0.1) predates this shim"},
      {false, "0.3.1", std::nullopt},
      {false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The environment is rebuilt for each row; a bin/jiv left from an earlier row would make the
    // later ones look like the old package.
    fs::remove_all(tool_env());
    const fs::path bin = tool_env() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(t::fake_bin("venv/python3"), bin / "python");
    if (c.old_script) t::write_file(bin / "jiv", "");
    auto env = boot_env({"uv"});
    env["FAKE_PYTHON_JIV_NAME"] = "jiv";
    env["FAKE_PYTHON_JIV_VERSION"] = c.version;
    // A row without a version makes the probe itself fail, so there is no metadata to read.
    if (!c.version) env["FAKE_PYTHON_PROBE_EXIT"] = "1";
    t::EnvScope scope(env);
    auto got = diagnose_locate_failure();
    if (!c.detail) {
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *c.detail +
                        " - it has no jiv-py script.\nA newer jiv release must be published; meanwhile install from "
                        "source:\nuv tool install --force --compile-bytecode --from <repo>/cli jiv");
  }
}

// An explanation takes the place of the advice to install by hand, so the second message ends with
// "why" and the other two with the manual commands.
TEST(LocateFailure, TheMessageForEachFinding) {
  const std::string head =
      "provisioned the wheel but could not locate the installed jiv.\n  installed from: https://<redacted>@h/x.whl";
  const std::string manual =
      "\nInstall it manually to see uv's own error: `uv tool install --force --compile-bytecode jiv`, or from a "
      "checkout: `uv tool install --force --compile-bytecode --from <repo>/cli jiv`";
  // The user and password in this source must not reach the message: the expected head shows a
  // mark in their place and keeps host and path.
  const std::string source = "https://u:p@h/x.whl";
  EXPECT_EQ(locate_failure_message(fs::path("/t/jiv/bin/jiv-py"), true, source, std::nullopt),
            head + "\n  looked for: /t/jiv/bin/jiv-py\n  rejected because: something is there but it is not an "
                   "executable file" + manual);
  EXPECT_EQ(locate_failure_message(fs::path("/t/jiv/bin/jiv-py"), false, source, std::string("why")),
            head + "\n  looked for: /t/jiv/bin/jiv-py\n  rejected because: nothing exists at that path\nwhy");
  EXPECT_EQ(locate_failure_message(std::nullopt, false, source, std::nullopt),
            head + "\n  looked for: (no path built - `uv tool dir` failed or printed nothing)" + manual);
}

}  // namespace
}  // namespace jiv::bootstrap
