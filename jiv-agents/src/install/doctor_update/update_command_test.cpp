#include "install/doctor_update/update_command.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "install/doctor_update/paths.h"

namespace jiv::doctor_update {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;

struct UpdateRan {
  int code = 0;
  std::string out;
  std::string err;
};

// The role mail of an ended update goes through the `jiv` stand-in, never the
// default sender: that is this test program, which would run these tests again.
UpdateSeams safe_seams(UpdateSeams seams = {}) {
  // Replaces whatever sender the caller set, so no test can reach the default by accident.
  seams.mail_sender = [] { return std::optional<std::string>(testing::fake_bin("jiv").string()); };
  return seams;
}

// The command writes to string streams, so that both texts can be compared whole after it returns.
UpdateRan update_run(const std::vector<std::string>& args, const UpdateSeams& given = {}) {
  const UpdateSeams seams = safe_seams(given);
  std::ostringstream out, err;
  UpdateRan r;
  r.code = run(args, seams, Streams{out, err});
  r.out = out.str();
  r.err = err.str();
  return r;
}

// A clock that moves 75 s at every reading: the run it is handed took 75 s.
std::function<std::chrono::steady_clock::time_point()> clock_of_75s_runs() {
  // The time sits behind a shared pointer because `std::function` copies its target: copies of the
  // clock must go on from one another. `run` reads it twice, at 0 s and at 75 s, which puts it
  // over the 60 s budget.
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  return [t] {
    const auto at = *t;
    *t += std::chrono::seconds(75);
    return at;
  };
}

TEST(UpdateCommand, ClassifiesBothSpellings) {
  const std::vector<std::string> a = {"update", "--check"}, b = {"doctor", "update"}, c = {"doctor", "cost"};
  EXPECT_EQ(classify(a), (std::vector<std::string>{"--check"}));
  // An empty list, not nothing: the command matched and had no further arguments.
  EXPECT_EQ(classify(b), std::vector<std::string>{});
  EXPECT_EQ(classify(c), std::nullopt);
}

TEST(UpdateCommand, BadArgumentsExitTwoWithTheirTexts) {
  const std::string p = "jiv doctor update: ";
  struct Case {
    std::vector<std::string> args;
    // The whole error text, with the newline that `run` adds after the refusal's message.
    std::string err;
  } cases[] = {
      {{"--dry-run", std::string("\xff")}, p + "non-UTF-8 argument\n"},
      {{"-n"}, p + "unknown flag: -n\n"},
      {{"-f"}, p + "unknown flag: -f\n"},
      {{"somewhere"}, p + "unknown flag: somewhere\n"},
      {{""}, p + "unknown flag: \n"},
      {{"-x", "\xff"}, p + "unknown flag: -x\n"},  // the first bad word ends the parse
      {{"--dry-run", "--source"}, p + "--source requires a value\n"},
      {{"--check", "--dry-run"}, "--check cannot be combined with --dry-run, --rust, or --force\n"},
      {{"--check", "-F"}, "--check cannot be combined with --dry-run, --rust, or --force\n"},
      {{"--check", "--rust", "--no-rust"}, "--check cannot be combined with --dry-run, --rust, or --force\n"},
      {{"--rust", "--no-rust"}, p + "--rust and --no-rust are mutually exclusive\n"},
  };
  for (const auto& c : cases) {
    // No machine is set up here: a refused parse returns before the project, the pin or the claim
    // is looked at.
    const UpdateRan r = update_run(c.args);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(UpdateCommand, OptionsTheirSpellingsAndRepeats) {
  // The second --source swallows the last --dry-run as its value and replaces "/a"; `dry_run` is
  // true because of the two flags at the front.
  auto parsed = parse_options({"-N", "--dry-run", "-F", "--rust", "--source", "/a", "--source", "--dry-run"});
  ASSERT_TRUE(std::holds_alternative<UpdateOptions>(parsed));
  const auto o = std::get<UpdateOptions>(parsed);
  EXPECT_TRUE(o.dry_run);
  EXPECT_TRUE(o.force);
  EXPECT_TRUE(o.force_native_leg);
  EXPECT_FALSE(o.skip_native_leg);
  EXPECT_EQ(o.source, "--dry-run");
  // `--source --dry-run` takes the flag as the path: not a dry run.
  const auto only = std::get<UpdateOptions>(parse_options({"--source", "--dry-run"}));
  EXPECT_FALSE(only.dry_run);
  EXPECT_EQ(only.source, "--dry-run");
  // The one native-leg flag that --check tolerates.
  const auto check = std::get<UpdateOptions>(parse_options({"--check", "--no-rust", "--source", "/s"}));
  EXPECT_TRUE(check.check);
  EXPECT_TRUE(check.skip_native_leg);
}

TEST(UpdateCommand, TargetStateFrontMatter) {
  const fs::path root = testing::tree() / "project";
  const fs::path file = root / ".jiv/target-state.md";
  EXPECT_FALSE(target_state(root).in_progress);  // a missing file
  // The cases cover a status inside the front matter, one only in the body after it, a block that
  // never closes, and a text with no dashes at all. Only the first counts as in progress.
  struct Case {
    const char* text;
    bool in_progress;
  } cases[] = {
      {"---\nstatus: IN_PROGRESS\n---\nbody\n", true},
      {"---\nstatus: DONE\n---\nstatus: IN_PROGRESS\n", false},
      {"---\nstatus: IN_PROGRESS\n", false},
      {"no front matter status: IN_PROGRESS", false},
  };
  for (const auto& c : cases) {
    testing::write_file(file, c.text);
    const auto state = target_state(root);
    EXPECT_EQ(state.in_progress, c.in_progress) << c.text;
    EXPECT_FALSE(state.warning.has_value());
  }
  // A file that cannot be read counts as in progress, and says so.
  fs::remove(file);
  // A directory in the file's place exists but is not a regular file, so the read fails with
  // something other than "missing".
  fs::create_directories(file);
  const auto state = target_state(root);
  EXPECT_TRUE(state.in_progress);
  ASSERT_TRUE(state.warning.has_value());
  EXPECT_NE(state.warning->find("target-state.md at " + file.string() + " could not be read ("), std::string::npos);
  // Together with the check before it this pins both ends of the warning and leaves the system's
  // own reason in the middle open.
  EXPECT_TRUE(state.warning->ends_with("); assuming IN_PROGRESS for safety"));
}

// The machine of one update: the source pin's stand-in answering with a checkout,
// the real claim and journal verbs behind it, and a PATH of chosen tools.
struct UpdateMachine {
  fs::path fake = testing::tree() / "fake";
  fs::path checkout = testing::tree() / "repo/cli";
  fs::path bin = testing::tree() / "bin";
  // Builds the directories and returns the variables without setting them, so a test can alter the
  // map before handing it to `EnvScope`. It may be called more than once on the same machine.
  std::map<std::string, std::optional<std::string>> env(bool with_uv) {
    fs::create_directories(checkout);
    fs::create_directories(bin);
    testing::write_file(fake / "answers/source-pin-resolve",
                        R"({"decision": "allow", "path": ")" + checkout.string() + R"("})");
    // Link errors are ignored, since a second call finds the links already there. A link made
    // earlier is not removed either, even when `with_uv` is false.
    std::error_code ec;
    if (with_uv) fs::create_symlink(testing::fake_bin("uv-bin/uv"), bin / "uv", ec);
    // Only the tools chosen here: a pip of the machine must not stand in for the installer.
    fs::create_symlink("/usr/bin/git", bin / "git", ec);
    // PATH holds only the machine's own `bin`, and JIV_REPO_ROOT points into the test tree, so the
    // loop check does not read the state file of the project the tests are run from.
    return {{"JIV_AGENTS_BIN", testing::fake_bin("jiv-agents").string()},
            {"JIV_FAKE_DIR", fake.string()},
            {"FAKE_JIV_AGENTS_REAL", testing::bin("jiv-agents").string()},
            {"JIV_STATE_DIR", (testing::tree() / "state").string()},
            {"CARGO_HOME", (testing::tree() / "cargo").string()},
            {"JIV_REPO_ROOT", (testing::tree() / "project").string()},
            {"PATH", bin.string()},
            {"JIV_INSTALL_BUILD", std::nullopt},
            {"CI", std::nullopt}};
  }
  // Each logged call is a JSON array of words, which is why the tests look for neighbouring words
  // such as `"--type","started"`.
  std::string calls() const { return testing::read_file(fake / "calls.jsonl"); }
};

bool update_claim_is_free() {
  const std::string pid = std::to_string(::getppid());
  auto taken = testing::run(
      {testing::bin("jiv-agents").string(), "claim", "acquire", "update:jiv", "--holder", "probe", "--pid", pid, "--json"});
  if (taken.exit_code != 0) return false;
  // The probe gives the claim back at once, or it would block the next update of the same test.
  testing::run({testing::bin("jiv-agents").string(), "claim", "release", "update:jiv", "--holder", "probe"});
  return true;
}

TEST(UpdateCommand, ALoopInProgressRefusesEvenADryRunUnlessForced) {
  UpdateMachine m;
  EnvScope env(m.env(true));
  // This is the path `target_state` builds from the JIV_REPO_ROOT set above.
  testing::write_file(testing::tree() / "project/.jiv/target-state.md", "---\nstatus: IN_PROGRESS\n---\n");
  const UpdateRan refused = update_run({"--dry-run", "--no-rust"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "[jiv doctor update] refused: target-state.md shows status: IN_PROGRESS. Updating mid-loop risks binary "
            "skew across subprocesses. Pass --force to override.\n");
  EXPECT_EQ(m.calls().find("source-pin"), std::string::npos);
  const UpdateRan forced = update_run({"--dry-run", "--no-rust", "--force"});
  EXPECT_EQ(forced.code, 0) << forced.err;
}

TEST(UpdateCommand, ADryRunShowsTheInstallerAndChangesNothing) {
  UpdateMachine m;
  {
    // Scoped so that these variables are gone before the second half sets up a machine without an
    // installer.
    EnvScope env(m.env(true));
    int leg_runs = 0;
    UpdateSeams seams;
    seams.native_leg = [&](const fs::path& src, bool force, bool dry, std::vector<std::string>& failed, Streams) {
      ++leg_runs;
      EXPECT_EQ(src, m.checkout);
      // `--rust` reaches the leg as its force flag, and -N as its dry flag.
      EXPECT_TRUE(force);
      EXPECT_TRUE(dry);
      // A failed step reported by a dry leg must be dropped: the run below still ends with 0.
      failed.push_back("dropped");
      return std::string("partial");
    };
    const UpdateRan r = update_run({"-N", "--rust"}, seams);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(leg_runs, 1);
    EXPECT_NE(r.out.find("Reinstalling jiv from " + m.checkout.string() + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("Would run: uv tool install --reinstall-package jiv --refresh-package jiv --compile-bytecode " +
                         m.checkout.string()),
              std::string::npos)
        << r.out;
    // No claim, no journal, no marker.
    EXPECT_EQ(m.calls().find("claim"), std::string::npos);
    EXPECT_EQ(m.calls().find("update-journal"), std::string::npos);
    EXPECT_FALSE(fs::exists(installed_rev_file()));
  }
  // Removed by hand, because `env(false)` only refrains from making the link and would leave the
  // earlier one in place.
  fs::remove(m.bin / "uv");
  EnvScope env(m.env(false));
  const UpdateRan none = update_run({"--dry-run", "--no-rust"});
  // Having no installer is the one thing after the pin is accepted that makes a dry run end with
  // 1.
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("Neither `uv` nor `pip` is available on PATH.\n"), std::string::npos);
}

TEST(UpdateCommand, ASourcePinThatCannotAnswerStopsBeforeAnyClaim) {
  UpdateMachine m;
  auto vars = m.env(false);
  vars["FAKE_SOURCE_PIN_RESOLVE_EXIT"] = "3";
  EnvScope env(vars);
  const UpdateRan r = update_run({"--no-rust"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("the deployed jiv-agents could not answer source-pin (missing, pre-source-pin, or "
                                "malformed); re-run the update with an explicit --source"))
      << r.err;
  // The cause line tells this path from an answer that merely lacks its `path`.
  EXPECT_NE(r.err.find("\ncause: "), std::string::npos);
  EXPECT_EQ(m.calls().find("claim"), std::string::npos);
}

TEST(UpdateCommand, NoInstallerReleasesTheClaimAndJournalsFailed) {
  UpdateMachine m;
  EnvScope env(m.env(false));
  // The installer is looked for only after the claim and the "started" entry, so both have to be
  // closed again on this early return.
  const UpdateRan r = update_run({"--no-rust"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("Neither `uv` nor `pip` is available on PATH.\n"), std::string::npos);
  const std::string calls = m.calls();
  const auto started = calls.find(R"("--type","started")");
  const auto failed = calls.find(R"("--type","failed")");
  EXPECT_NE(started, std::string::npos) << calls;
  EXPECT_NE(failed, std::string::npos) << calls;
  // Order matters: the closing entry must follow the opening one.
  EXPECT_LT(started, failed);
  // With --no-rust the native leg is passed over, and its journal entry with it.
  EXPECT_EQ(calls.find(R"("--type","built")"), std::string::npos);
  EXPECT_TRUE(update_claim_is_free());
}

TEST(UpdateCommand, ALegThatThrowsStillReleasesTheClaim) {
  UpdateMachine m;
  EnvScope env(m.env(true));
  UpdateSeams seams;
  // Throws from inside the claimed part of the run, where only the destructor of `HeldClaim` can
  // let the claim go.
  seams.native_leg = [](const fs::path&, bool, bool, std::vector<std::string>&, Streams) -> std::string {
    throw std::runtime_error("leg broke");
  };
  std::ostringstream out, err;
  EXPECT_THROW(run({}, safe_seams(seams), Streams{out, err}), std::runtime_error);
  const std::string calls = m.calls();
  const auto acquired = calls.find(R"(["claim","acquire","update:jiv")");
  // Stops the test here if nothing was found, because the position is the starting point of the
  // next search. Searching from it shows that the release came after the acquire.
  ASSERT_NE(acquired, std::string::npos) << calls;
  EXPECT_NE(calls.find(R"(["claim","release","update:jiv")", acquired), std::string::npos) << calls;
  EXPECT_TRUE(update_claim_is_free());
}

// A failed front-end install skips the marker, the pin record and the post-install
// steps; a run that took 75 s (by the clock it is handed) is failed by its budget too.
TEST(UpdateCommand, AFailedInstallAndALongRunAreFailedSteps) {
  UpdateMachine m;
  auto vars = m.env(true);
  vars["FAKE_UV_INSTALL_EXIT"] = "1";
  EnvScope env(vars);
  UpdateSeams seams;
  seams.now = clock_of_75s_runs();
  // Returns at once, so waits made through this seam take no time in the test.
  seams.pause = [](std::chrono::milliseconds) {};
  seams.native_leg = [](const fs::path&, bool, bool dry, std::vector<std::string>&, Streams) {
    EXPECT_FALSE(dry);
    // A word that would allow the marker, so its absence below is due to the front-end failure
    // alone.
    return std::string("skipped-no-crate");
  };
  const UpdateRan r = update_run({}, seams);
  EXPECT_EQ(r.code, 1);
  // Labels appear in the order they were added: the installer's during the run, the budget's after
  // the closing journal entry.
  EXPECT_NE(r.err.find("jiv update: FAILED step(s): uv install, the 60s budget (took 75s); "), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(installed_rev_file()));
  const std::string calls = m.calls();
  // The pin is recorded only after a front end was installed.
  EXPECT_EQ(calls.find("source-pin\",\"record"), std::string::npos) << calls;
  const auto started = calls.find(R"("--type","started")");
  const auto built = calls.find(R"("--type","built")");
  const auto failed = calls.find(R"("--type","failed")");
  ASSERT_NE(started, std::string::npos) << calls;
  ASSERT_NE(built, std::string::npos) << calls;
  ASSERT_NE(failed, std::string::npos) << calls;
  EXPECT_LT(started, built);
  EXPECT_LT(built, failed);
  // The leg itself reported nothing wrong, and the "built" entry is written before the installer
  // gets its turn to fail.
  EXPECT_NE(calls.find(R"("--outcome","ok")"), std::string::npos) << calls;
  EXPECT_TRUE(update_claim_is_free());
}


// A machine where the whole update can end well: the checkout is a git work tree
// with one commit (its HEAD is the revision the marker records), the installer
// succeeds, no daemon runs, and the markers start at an older revision.
struct CleanMachine : UpdateMachine {
  // Filled in by `clean_env`, so it is empty until that has been called.
  std::string head;
  std::map<std::string, std::optional<std::string>> clean_env() {
    auto vars = env(true);
    // The checkout is the `cli` directory inside the work tree, so git runs one level above it.
    const fs::path top = checkout.parent_path();
    const auto git = [&](std::vector<std::string> words) {
      // The identity is given on the command line, so the commit does not depend on a git
      // configuration of the user.
      words.insert(words.begin(), {"/usr/bin/git", "-C", top.string(), "-c", "user.name=t", "-c", "user.email=t@t"});
      return testing::run(words);
    };
    // Makes the history once; a repeated call keeps the existing commit and with it the same HEAD.
    if (!fs::exists(top / ".git")) {
      git({"init", "-q", "-b", "main"});
      testing::write_file(checkout / "pyproject.toml", "[project]\nname = \"jiv\"\n");
      git({"add", "-A"});
      git({"commit", "-q", "-m", "first"});
    }
    // Git ends its output with a newline, which is trimmed next so that `head` can be compared
    // with a marker.
    head = git({"rev-parse", "HEAD"}).out;
    while (!head.empty() && (head.back() == '\n' || head.back() == ' ')) head.pop_back();
    testing::write_file(fake / "answers/status.out", "");
    // With this exit status the verdict reads "no daemon running", which does not fail the update.
    testing::write_file(fake / "answers/status.exit", "13");
    return vars;
  }
  void reset_markers() {
    // Removes a whole tree, since a test may have put a directory where the marker file belongs.
    fs::remove_all(installed_rev_file());
    testing::write_file(installed_rev_file(), "old\n");
    testing::write_file(retired_rust_marker_file(), "old-rust\n");
    // Starts the log afresh, so that each case sees the calls of its own run only.
    fs::remove(fake / "calls.jsonl");
  }
};

UpdateSeams leg_answering(const std::string& status) {
  UpdateSeams seams;
  seams.pause = [](std::chrono::milliseconds) {};
  // The word is captured by copy, because the leg is called long after this function has returned.
  seams.native_leg = [status](const fs::path&, bool, bool dry, std::vector<std::string>&, Streams) {
    EXPECT_FALSE(dry);
    return status;
  };
  return seams;
}

// The native leg's status word decides whether the marker may record the new
// revision, and a leg that installed nothing is a failed step; either way the
// retired native marker goes and the front end is reinstalled.
TEST(UpdateCommand, TheLegsStatusWordGatesTheMarker) {
  CleanMachine m;
  EnvScope env(m.clean_env());
  struct Case {
    // Ten words and the absent one are tried. "partial" stands apart: it withholds the marker yet
    // is no failed step, so that run still ends with 0.
    std::optional<std::string> status;  // nothing: --no-rust
    bool marker;
    std::string failed_label;
  } cases[] = {
      {std::nullopt, true, ""},
      {"fresh", true, ""},
      {"refreshed", true, ""},
      {"refreshed-no-marker", true, ""},
      {"skipped-no-rev", true, ""},
      {"skipped-no-crate", true, ""},
      {"skipped-no-binary", true, ""},
      {"partial", false, ""},
      {"waiting-ci", false, "rust bins installed nothing (waiting-ci)"},
      {"skipped-no-cargo", false, "rust bins installed nothing (skipped-no-cargo)"},
      {"skipped-no-origin", false, "rust bins installed nothing (skipped-no-origin)"},
  };
  for (const auto& c : cases) {
    const std::string word = c.status.value_or("--no-rust");
    m.reset_markers();
    // Without a status no leg is handed over at all; --no-rust keeps `run` from asking for one.
    const UpdateRan r = c.status ? update_run({}, leg_answering(*c.status)) : update_run({"--no-rust"});
    const std::string calls = m.calls();
    // When the marker is withheld the file keeps the "old" that `reset_markers` wrote, so the next
    // check still sees the earlier revision.
    EXPECT_EQ(read_marker(installed_rev_file()), c.marker ? m.head : "old") << word;
    // The retired file goes in every case, as its removal does not depend on the status word.
    EXPECT_FALSE(fs::exists(retired_rust_marker_file())) << word;
    EXPECT_EQ(calls.find(R"("--type","built")") != std::string::npos, c.status.has_value()) << word << calls;
    const bool not_written_line =
        r.err.find("jiv doctor update: marker not written: rust bins did not prove current (" + word + ")\n") !=
        std::string::npos;
    // The warning and the written marker exclude each other, so exactly one of them must show.
    EXPECT_EQ(not_written_line, !c.marker) << word << r.err;
    // The pin is recorded even where the marker is withheld: it depends on the front end, not on
    // the native leg.
    EXPECT_NE(calls.find(R"(["source-pin","record")"), std::string::npos) << word << calls;
    if (c.failed_label.empty()) {
      EXPECT_EQ(r.code, 0) << word << r.err;
      EXPECT_NE(r.out.find("jiv update: done; no daemon running; "), std::string::npos) << word << r.out << r.err;
      const auto started = calls.find(R"("--type","started")");
      const auto built = calls.find(R"("--type","built")");
      const auto installed = calls.find(R"("--type","installed")");
      // The position is used in the comparisons below, and a missing entry would make them pass by
      // chance, as `npos` is the largest value.
      ASSERT_NE(installed, std::string::npos) << word << calls;
      EXPECT_LT(started, installed) << word;
      if (c.status) {
        EXPECT_LT(started, built) << word;
        EXPECT_LT(built, installed) << word;
      }
      // The role mail went out through the sender the run was handed.
      EXPECT_NE(calls.find(R"(["agents","mail","team","--scope","leads","--subject","jiv-update","jiv doctor update installed )" +
                           m.head + " (was old).\"]"),
                std::string::npos)
          << word << calls;
    } else {
      EXPECT_EQ(r.code, 1) << word;
      // The status word appears in the label, so the reader learns why nothing was installed.
      EXPECT_NE(r.err.find("jiv update: FAILED step(s): " + c.failed_label + "; no daemon running; "), std::string::npos)
          << word << r.err;
      EXPECT_EQ(calls.find(R"("--type","installed")"), std::string::npos) << word << calls;
      EXPECT_NE(calls.find(R"("--type","failed")"), std::string::npos) << word << calls;
    }
    EXPECT_TRUE(update_claim_is_free()) << word;
  }
}

TEST(UpdateCommand, AMarkerThatCannotBeWrittenIsOnlyWarned) {
  CleanMachine m;
  EnvScope env(m.clean_env());
  m.reset_markers();
  // A directory that is not empty where the marker goes: the rename onto it fails.
  fs::remove(installed_rev_file());
  // Writing a file beneath the marker's path turns that path into a directory with something in
  // it.
  testing::write_file(installed_rev_file() / "in-the-way", "");
  const UpdateRan r = update_run({"--no-rust"});
  // The front end is installed and working, so a lost marker does not fail the update.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("jiv doctor update: WARNING: marker write failed: "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("jiv update: done; "), std::string::npos) << r.out;
  EXPECT_NE(m.calls().find(R"("--type","installed")"), std::string::npos);
  // The clean-up after the marker step still ran, so the failed write did not cut the run short.
  EXPECT_FALSE(fs::exists(retired_rust_marker_file()));
}

// An install that landed is still a failed update when the daemon needs the
// operator or the run overran its budget; it is journaled installed all the same.
TEST(UpdateCommand, InstalledButTheDaemonOrTheBudgetFailsTheUpdate) {
  CleanMachine m;
  EnvScope env(m.clean_env());
  {
    m.reset_markers();
    testing::write_file(m.fake / "answers/status.err", "status broke\n");
    // An exit status of 4 with a text on the error stream is a status read that failed, unlike the
    // 13 of a machine without a daemon.
    testing::write_file(m.fake / "answers/status.exit", "4");
    const UpdateRan r = update_run({"--no-rust"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("jiv update: FAILED: installed, but the daemon status read exited 4 (status broke).\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("jiv update: done"), std::string::npos) << r.out;
    // The verdict is read after the marker is written, so a daemon problem does not take the new
    // revision back.
    EXPECT_EQ(read_marker(installed_rev_file()), m.head);
    EXPECT_NE(m.calls().find(R"("--type","installed")"), std::string::npos);
    // Puts the answers back to "no daemon", so that the second half fails for its budget alone.
    fs::remove(m.fake / "answers/status.err");
    testing::write_file(m.fake / "answers/status.exit", "13");
  }
  m.reset_markers();
  UpdateSeams seams;
  seams.now = clock_of_75s_runs();
  // These seams carry no native leg, which is fine only because --no-rust keeps it from being
  // needed.
  const UpdateRan r = update_run({"--no-rust"}, seams);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("jiv update: FAILED step(s): the 60s budget (took 75s); no daemon running; "),
            std::string::npos)
      << r.err;
  const std::string calls = m.calls();
  // The closing entry is chosen before the budget is added to the failed steps: exit code 1, yet
  // journaled as installed.
  EXPECT_NE(calls.find(R"("--type","installed")"), std::string::npos) << calls;
  EXPECT_EQ(calls.find(R"("--type","failed")"), std::string::npos) << calls;
}

// A stream several threads may write and one may read while they do.
class SharedText : public std::streambuf {
 public:
  bool holds(const std::string& s) {
    std::lock_guard lock(mu_);
    return text_.find(s) != std::string::npos;
  }
  // Returns a copy made under the lock, so the caller's text cannot change while it is searched.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    // An end-of-file value carries no character to store; `not_eof` reports success without adding
    // one.
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    std::lock_guard lock(mu_);
    text_.push_back(traits_type::to_char_type(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // The whole block goes in under one lock, so a reader never sees part of a single write.
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Two updates at once: the first (another process) holds the claim inside its
// native leg until the second has said it joins; the second then waits for the
// first to end and answers with the first's outcome.
TEST(UpdateCommand, ASecondUpdateJoinsTheFirstAndReportsItsOutcome) {
  // `code` is expected from both runs, since the joiner answers with the outcome of the first;
  // `{pid}` is filled in once the first process exists.
  struct Case {
    std::string first_status;
    int code;
    std::string line;
  } cases[] = {
      {"fresh", 0, "the update (pid {pid}) installed; nothing left to do.\n"},
      {"waiting-ci", 1, "the update (pid {pid}) ended without an install (jiv_update_failed); re-run to retry.\n"},
  };
  CleanMachine m;
  EnvScope env(m.clean_env());
  for (const auto& c : cases) {
    m.reset_markers();
    // Two files serve as signals between the processes: the first run creates `started` inside its
    // leg, and the test creates `gate` to let it go on.
    const fs::path started = testing::tree() / "first-in-leg", gate = testing::tree() / "gate";
    // Files left by the previous case would release both sides at once.
    fs::remove(started);
    fs::remove(gate);
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::cout << std::flush;
    std::cerr << std::flush;
    // A real process is needed for the first update, because the joiner names it by its process
    // id.
    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
      UpdateSeams seams = leg_answering(c.first_status);
      // Replaces the leg from `leg_answering` with one that waits. Its loop allows 15000 naps of
      // 20 ms, so 300 s at the most.
      seams.native_leg = [&](const fs::path&, bool, bool, std::vector<std::string>&, Streams) {
        testing::write_file(started, "");
        // Bounded only so a parent that failed early cannot leave this process behind.
        for (int i = 0; i < 15000 && !fs::exists(gate); ++i) ::usleep(20000);
        return c.first_status;
      };
      // The child must never return into the test runner, which would run the
      // remaining tests a second time.
      int code = 99;
      // If `run` throws, the code stays at 99, which matches neither expected outcome and so fails
      // the parent's check.
      try {
        std::ostringstream out, err;
        code = run({}, safe_seams(seams), Streams{out, err});
      } catch (...) {
      }
      ::_exit(code);
    }
    const bool first_in_leg = testing::eventually([&] { return fs::exists(started); });
    // Opens the gate before the assertion below can leave the test, so that a child which is
    // merely late does not sit out its full wait.
    if (!first_in_leg) testing::write_file(gate, "");
    ASSERT_TRUE(first_in_leg);
    SharedText out_text, err_text;
    int code = -1;
    // The joiner blocks until the first update ends, so it needs a thread of its own while this
    // one opens the gate. It writes to locals by reference and must be joined before they are
    // read.
    std::thread second([&] {
      std::ostream out(&out_text), err(&err_text);
      code = run({"--no-rust"}, safe_seams(), Streams{out, err});
    });
    const std::string pid = std::to_string(first);
    const std::string joining = "jiv doctor update: joining the running update (pid " + pid + "); waiting for it to finish\n";
    // The second condition ends the wait early when the run printed a failure summary of its own
    // instead of joining.
    EXPECT_TRUE(testing::eventually([&] { return out_text.holds(joining) || err_text.holds("jiv update:"); }));
    // Opened whether or not the joining line was seen; otherwise neither run could finish.
    testing::write_file(gate, "");
    // Joined before the child is reaped, so the second run has to notice the end of the first
    // without the parent's help.
    second.join();
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    // The exit status has a meaning only if the child ended through `_exit` and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code) << c.first_status;
    std::string line = "jiv doctor update: " + c.line;
    // Replaces the five characters of "{pid}" with the id of the first process.
    line.replace(line.find("{pid}"), 5, pid);
    EXPECT_EQ(code, c.code) << c.first_status << out_text.text() << err_text.text();
    EXPECT_NE(out_text.text().find(joining), std::string::npos) << out_text.text() << err_text.text();
    // Success is reported on the output stream and a failed outcome on the error stream.
    EXPECT_NE((c.code == 0 ? out_text.text() : err_text.text()).find(line), std::string::npos)
        << out_text.text() << err_text.text();
    // The second never ran an update of its own.
    const std::string calls = m.calls();
    std::size_t starts = 0;
    // Counts the opening entries of both runs; stepping one past each hit keeps the search from
    // finding the same one again.
    for (auto at = calls.find(R"("--type","started")"); at != std::string::npos;
         at = calls.find(R"("--type","started")", at + 1))
      ++starts;
    EXPECT_EQ(starts, 1u) << calls;
    EXPECT_TRUE(update_claim_is_free());
  }
}

// A checkout that is behind its upstream and cannot fast-forward refuses the
// update after the claim was taken: the claim is let go and nothing is journaled.
TEST(UpdateCommand, ASyncRefusalReleasesTheClaim) {
  CleanMachine m;
  EnvScope env(m.clean_env());
  m.reset_markers();
  // `top` is the checkout's work tree, `bare` plays its upstream, and `other` is a second clone
  // that pushes to it.
  const fs::path top = m.checkout.parent_path(), bare = testing::tree() / "up.git", other = testing::tree() / "other";
  const auto git = [](const fs::path& dir, std::vector<std::string> words) {
    words.insert(words.begin(), {"/usr/bin/git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@t"});
    const auto ran = testing::run(words);
    // Checked at every step, so a broken setup is not mistaken for the refusal under test.
    EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  };
  git(testing::tree(), {"clone", "-q", "--bare", top.string(), bare.string()});
  git(top, {"remote", "add", "origin", bare.string()});
  git(top, {"fetch", "-q", "origin"});
  // Sets the upstream branch, against which the sync measures how far behind the checkout is.
  git(top, {"branch", "-q", "-u", "origin/main"});
  git(testing::tree(), {"clone", "-q", bare.string(), other.string()});
  testing::write_file(other / "theirs", "");
  git(other, {"add", "-A"});
  git(other, {"commit", "-q", "-m", "theirs"});
  // Upstream is now one commit ahead, which `top` has not fetched yet.
  git(other, {"push", "-q", "origin", "main"});
  testing::write_file(top / "ours", "");
  git(top, {"add", "-A"});
  // With a commit of its own as well, `top` has diverged: one behind and one ahead, so no
  // fast-forward is possible.
  git(top, {"commit", "-q", "-m", "ours"});
  // The dry run only names the fetch and merge, so it ends with 0 on the same checkout that the
  // real run refuses.
  const UpdateRan dry = update_run({"--no-rust", "--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  // The message holds the resolved path, so the expected one has to be resolved too in case the
  // test tree lies behind a symbolic link.
  EXPECT_NE(dry.out.find("Would run: git -C " + fs::canonical(top).string() + " fetch, then merge --ff-only origin/main\n"),
            std::string::npos)
      << dry.out;
  EXPECT_EQ(m.calls().find("claim"), std::string::npos);
  const UpdateRan r = update_run({"--no-rust"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("jiv doctor update: refused: " + fs::canonical(top).string() +
                       " is 1 commit(s) behind origin/main and cannot fast-forward ("),
            std::string::npos)
      << r.err;
  const std::string calls = m.calls();
  const auto acquired = calls.find(R"(["claim","acquire","update:jiv")");
  ASSERT_NE(acquired, std::string::npos) << calls;
  EXPECT_NE(calls.find(R"(["claim","release","update:jiv")", acquired), std::string::npos) << calls;
  // The sync comes before the "started" entry, so a refusal at this point leaves no journal entry
  // to close.
  EXPECT_EQ(calls.find("update-journal"), std::string::npos) << calls;
  EXPECT_EQ(read_marker(installed_rev_file()), "old");
  EXPECT_TRUE(update_claim_is_free());
}

// `--check` with `--no-rust` is the readiness report alone: one line of JSON.
TEST(UpdateCommand, TheCheckPrintsOneLineOfJson) {
  CleanMachine m;
  EnvScope env(m.clean_env());
  m.reset_markers();
  const UpdateRan r = update_run({"--check", "--no-rust"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
  // The first newline is also the last character, so the report is a single line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  const auto report = json_text::parse(r.out.substr(0, r.out.size() - 1));
  ASSERT_TRUE(report && report->is_object()) << r.out;
  // The report reads the marker that `reset_markers` wrote and leaves it as it is.
  EXPECT_EQ(json_text::str_member(*report, "installed_rev"), "old");
  // The check returns before the pin, the claim and the legs are reached.
  EXPECT_EQ(m.calls().find("claim"), std::string::npos);
}

// An empty JIV_REPO_ROOT is no root: the project is the git work tree the update runs in.
TEST(UpdateCommand, AnEmptyRepoRootFallsBackToTheWorkTree) {
  CleanMachine m;
  auto vars = m.clean_env();
  vars["JIV_REPO_ROOT"] = "";
  EnvScope env(vars);
  const fs::path top = m.checkout.parent_path();
  // Placed at the top of the work tree while the run starts in its `cli` directory, so it is found
  // only if git is asked for the top level.
  testing::write_file(top / ".jiv/target-state.md", "---\nstatus: IN_PROGRESS\n---\n");
  const fs::path was = fs::current_path();
  fs::current_path(m.checkout);
  const UpdateRan r = update_run({"--dry-run", "--no-rust"});
  // The working directory belongs to the whole process, so it is put back as soon as the run is
  // over, before later tests can depend on it.
  fs::current_path(was);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("refused: target-state.md shows status: IN_PROGRESS."), std::string::npos) << r.err;
}

}  // namespace
}  // namespace jiv::doctor_update
