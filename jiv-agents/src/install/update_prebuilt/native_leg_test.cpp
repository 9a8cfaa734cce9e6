#include "install/update_prebuilt/native_leg.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "fakes/static_files.h"
#include "install/update_prebuilt/testing/release_bases.h"

namespace jiv::update_prebuilt {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
namespace tk = jiv::testing;

// ASSERT_EQ needs a void function and returns only from this helper, so after a failed command the
// calling test still goes on.
void leg_sh(const fs::path& dir, const std::string& cmd) {
  // The appended redirection binds to the last command of a `&&` chain only. The path is put in
  // single quotes, so it must hold none itself.
  const std::string full = "cd '" + dir.string() + "' && " + cmd + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
}

// Returns a value, so it can only use EXPECT; a failed command yields whatever git printed before
// it stopped. The output file is one fixed path that each call overwrites.
std::string leg_git_out(const fs::path& dir, const std::string& args) {
  const fs::path out = tk::tree() / "git-out";
  const std::string cmd = "cd '" + dir.string() + "' && git " + args + " > '" + out.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string s = tk::read_file(out);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  // With the trailing newline gone, the hash can be compared and cut with substr directly.
  return s;
}

// A checkout whose repository holds crates/jiv-agents, committed, with a bare
// origin whose main holds the first commit; `local` adds a commit origin lacks.
struct Checkout {
  // The initialisers run in declaration order, and `src` is built from `root`, so `root` must stay
  // first.
  fs::path root = tk::tree() / "repo";
  fs::path src = root / "cli";
  fs::path origin = tk::tree() / "origin.git";
  std::string rev;

  // With `git` false the files exist but there is no repository, and `rev` stays empty; that is
  // how a test gets a checkout without a revision.
  explicit Checkout(bool git = true) {
    fs::create_directories(src);
    fs::create_directories(root / "crates/jiv-agents");
    tk::write_file(root / "crates/jiv-agents/lib.rs", "fn main() {}\n");
    tk::write_file(src / "pyproject.toml", "[project]\n");
    if (!git) return;
    // The identity is given on the command line, so the commit works on a machine without any git
    // configuration. The branch is named `main` because the ancestry check looks for origin/main.
    leg_sh(root,
           "git init -q -b main && git -c user.email=t@t -c user.name=t add -A && "
           "git -c user.email=t@t -c user.name=t commit -q -m one");
    leg_sh(tk::tree(), "git init -q --bare origin.git");
    // Push and fetch leave refs/remotes/origin/main at the first commit, which makes `rev` an
    // upstream revision.
    leg_sh(root, "git remote add origin '" + origin.string() + "' && git push -q origin main && git fetch -q origin");
    // The last commit that touched crates/, as a full hash; the tests compare its first 12
    // characters with what the leg prints.
    rev = leg_git_out(root, "log -1 --format=%H -- crates/");
  }

  // Changes a tracked file under crates/, so the newest crates/ commit moves to one that was never
  // pushed. `rev` is read again because the old value would still be on the upstream line.
  void local_commit() {
    tk::write_file(root / "crates/jiv-agents/lib.rs", "fn main() { println!(); }\n");
    leg_sh(root, "git -c user.email=t@t -c user.name=t commit -q -am two");
    rev = leg_git_out(root, "log -1 --format=%H -- crates/");
  }
};

fs::path leg_fake() { return tk::tree() / "fake"; }

void leg_answer(const std::string& name, const std::string& body) {
  tk::write_file(leg_fake() / "answers" / name, body);
}

// Gives the recorded argument lists of one program in call order, without the program name: a
// restart is {"restart", "--if-drifted"}. If nothing was ever run the file does not open, the loop
// reads no line and the list is empty.
std::vector<std::vector<std::string>> leg_calls(const std::string& program) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(leg_fake() / "calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    const auto rec = nlohmann::json::parse(line);
    if (rec["program"] == program) calls.push_back(rec["argv"].get<std::vector<std::string>>());
  }
  return calls;
}

// Builds a component verdict in which the three triad programs share one status. An empty
// `jiv_status` leaves the `jiv` entry out altogether, as for a machine where it is missing.
// `converged` is taken as given and not worked out from the statuses, so a case must pass a value
// that fits them.
std::string verdict_of(const std::string& status, const std::string& jiv_status, bool converged,
                       const std::string& observed = "abcdef0123456789") {
  std::string c;
  for (const char* n : {"jiv-agents", "jiv-agents-daemon", "jiv-agents-worker"})
    c += std::string(c.empty() ? "" : ",") + R"({"component": ")" + n + R"(", "status": ")" + status +
         R"(", "observed_rev": ")" + observed + R"(", "line": ")" + n + " " + status + R"("})";
  if (!jiv_status.empty())
    c += R"(,{"component": "jiv", "status": ")" + jiv_status + R"(", "line": "jiv )" + jiv_status + R"("})";
  return R"({"components": [)" + c + R"(], "converged": )" + (converged ? "true" : "false") + "}";
}

// The machine: a cargo home (with the installed jiv-agents stand-in or not), a
// release server with nothing published, PATH without cargo unless asked.
struct Machine {
  // Member order matters: the server needs `served`, and `bases` needs the server's address.
  // Destruction runs backwards, so the environment is restored first, then the release addresses,
  // and the server goes last.
  fs::path cargo = tk::tree() / "cargo";
  fs::path served = tk::tree() / "served";
  fakes::StaticFileServer server{served};
  testing::ScopedReleaseBases bases{server.base_url(), server.base_url() + "/api"};
  std::unique_ptr<EnvScope> env;

  // `installed` decides whether the cargo home already holds a jiv-agents; `cargo_on_path` decides
  // whether a cargo can be found at all.
  Machine(bool installed, bool cargo_on_path) {
    fs::create_directories(cargo / "bin");
    fs::create_directories(served);
    // This form of copy_file throws when the target exists, so a second Machine with an installed
    // program needs the cargo directory removed first.
    if (installed) fs::copy_file(tk::fake_bin("jiv-agents"), cargo / "bin/jiv-agents");
    // The system directories stay on PATH because the leg runs real tools such as git, curl and
    // tar.
    const std::string path =
        (cargo_on_path ? tk::fake_bin("cargo-bin/cargo").parent_path().string() + ":" : std::string()) +
        "/usr/bin:/bin";
    env = std::make_unique<EnvScope>(std::map<std::string, std::optional<std::string>>{
        {"PATH", path},
        {"CARGO_HOME", cargo.string()},
        {"JIV_FAKE_DIR", leg_fake().string()},
        {"JIV_STATE_DIR", (tk::tree() / "state").string()},
        {"JIV_RELEASE_REPO", "o/r"},
        {"FAKE_JIV_AGENTS_REAL", std::nullopt},
        {"RUSTC_WRAPPER", std::nullopt},
        {"FAKE_CARGO_INSTALL_BINS", tk::fake_bin("jiv-agents").string()}});
  }
};

struct Leg {
  std::string status, out, err;
  std::vector<std::string> failed;
};

// The streams are local and copied into the result after the run, so each call's text can be
// checked by itself.
Leg leg(const fs::path& src, bool force, bool dry = false) {
  Leg l;
  std::ostringstream out, err;
  l.status = refresh_rust_bins(src, force, dry, l.failed, {out, err});
  l.out = out.str();
  l.err = err.str();
  return l;
}

// Tries the root directory, which is its own parent, as well as an ordinary directory with no
// crates/ beside it. The result is the same with and without `force`.
TEST(NativeLeg, NoCrateSkipsWhateverRustSays) {
  Machine m(true, true);
  const fs::path bare = tk::tree() / "plain/cli";
  fs::create_directories(bare);
  for (const bool force : {false, true})
    for (const fs::path& src : {fs::path("/"), bare}) {
      const auto l = leg(src, force);
      EXPECT_EQ(l.status, "skipped-no-crate");
      EXPECT_EQ(l.out, "jiv doctor update: no crates/jiv-agents directory found; skipping rust leg\n");
    }
  // The missing crate is noticed before the installed program is asked for a verdict.
  EXPECT_TRUE(leg_calls("jiv-agents").empty());
}

// The checkout lacks a revision in both halves, so the first half also shows that the missing
// program is reported ahead of the missing revision.
TEST(NativeLeg, NoBinaryOrNoRevisionSkipsWithoutRust) {
  Checkout c(false);  // no git: no revision
  {
    // The inner scope ends this Machine, and with it its environment and release addresses, before
    // the next one sets its own.
    Machine m(false, true);
    const auto l = leg(c.src, false);
    EXPECT_EQ(l.status, "skipped-no-binary");
    EXPECT_EQ(l.out,
              "jiv doctor update: no cargo-installed jiv-agents binary; skipping rust leg (pass --rust to install)\n");
  }
  Machine m(true, true);
  const auto l = leg(c.src, false);
  EXPECT_EQ(l.status, "skipped-no-rev");
  EXPECT_EQ(l.out, "jiv doctor update: could not determine crates/ subtree rev; skipping rust leg\n");
  // With --rust and no revision: nothing can be proven CI-built, and nothing is compiled.
  const auto forced = leg(c.src, true);
  EXPECT_EQ(forced.status, "skipped-no-origin");
  EXPECT_EQ(forced.out, "jiv doctor update: no CI build to install (the crates/ rev is unknown)\n");
  EXPECT_EQ(forced.err.rfind("jiv doctor update: cannot prove the crates rev is CI-built (origin line unreadable); NOT "
                             "compiling; the bins stay as installed; force a local build by hand with `cargo install "
                             "--path <src>/crates/jiv-agents`\n",
                             0),
            0u)
      << forced.err;
  // A cargo was on PATH throughout, so the empty record shows a decision not to compile rather
  // than a missing tool.
  EXPECT_TRUE(leg_calls("cargo").empty());
}

TEST(Ancestry, OriginMainElseOriginHead) {
  Checkout c;
  EXPECT_EQ(upstream_ancestry(c.root, c.rev), Ancestry::OnUpstream);
  c.local_commit();
  // The second commit exists only in the checkout, so origin/main does not contain it.
  EXPECT_EQ(upstream_ancestry(c.root, c.rev), Ancestry::Local);
  // No origin/main, but origin/HEAD answers.
  leg_sh(c.root,
         "git update-ref refs/remotes/origin/trunk refs/remotes/origin/main && "
         "git update-ref -d refs/remotes/origin/main && "
         "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/trunk");
  // origin/HEAD now leads to trunk, which still stands at the first commit; the answer is a real
  // "no" and not Unknown.
  EXPECT_EQ(upstream_ancestry(c.root, c.rev), Ancestry::Local);
  // Moves trunk to the local commit itself. A commit counts as its own ancestor, so the same
  // revision is now upstream.
  leg_sh(c.root, "git update-ref refs/remotes/origin/trunk HEAD");
  EXPECT_EQ(upstream_ancestry(c.root, c.rev), Ancestry::OnUpstream);
  leg_sh(c.root, "git symbolic-ref -d refs/remotes/origin/HEAD");
  // With neither reference left there is nothing to compare with, and that must not be mistaken
  // for Local, the answer that permits compiling.
  EXPECT_EQ(upstream_ancestry(c.root, c.rev), Ancestry::Unknown);
  EXPECT_EQ(upstream_ancestry(tk::tree() / "nowhere", c.rev), Ancestry::Unknown);
}

// Both `fresh` and `updated` count as current, for the triad and for `jiv` alike: the first
// verdicts mix the two words and both take the same route. Only the check afterwards separates
// `fresh` from `partial`.
TEST(NativeLeg, TheFreshRoute) {
  Checkout c;
  struct Case {
    const char* name;
    std::string first, after;
    std::string status;
  };
  const Case cases[] = {
      {"all current", verdict_of("fresh", "updated", true), verdict_of("fresh", "fresh", true), "fresh"},
      {"after-check not converged", verdict_of("updated", "fresh", true), verdict_of("fresh", "stale", false),
       "partial"},
  };
  for (const auto& k : cases) {
    // Removes the answers and call records of the previous case; otherwise the count of three
    // calls below would include the earlier ones.
    fs::remove_all(leg_fake());
    fs::remove_all(tk::tree() / "cargo");
    Machine m(true, false);
    leg_answer("component-verdict", k.first);
    leg_answer("component-verdict-attempted", k.after);
    const auto l = leg(c.src, false);
    EXPECT_EQ(l.status, k.status) << k.name;
    // The revision shown is the verdict's observed one, abcdef0123456789, cut to 12 characters,
    // and not the checkout's own.
    std::string want = "jiv doctor update: rust bins fresh (rev abcdef012345 from binary); skipping cargo install\n";
    if (k.status == "partial") want += "jiv doctor update: jiv stale\n";
    EXPECT_EQ(l.out, want) << k.name;
    const auto calls = leg_calls("jiv-agents");
    ASSERT_EQ(calls.size(), 3u) << k.name;                // verdict, after-check, restart
    EXPECT_EQ(calls[0][7], "--include-mux") << k.name;    // Always, though the checkout has no crates/jiv
    EXPECT_EQ(calls[1].back(), "--attempted") << k.name;  // WhenPresent: no --include-mux
    EXPECT_EQ(calls[2], (std::vector<std::string>{"restart", "--if-drifted"})) << k.name;
  }
}

// The empty `jiv_status` leaves `jiv` out of the verdict, and the added crates/jiv directory gives
// the leg something to build it from.
TEST(NativeLeg, TheFreshRouteWithJivMissingCompilesTheFrontDoorWhenNothingIsPublished) {
  Checkout c;
  fs::create_directories(c.root / "crates/jiv");
  Machine m(true, true);
  leg_answer("component-verdict", verdict_of("fresh", "", true, "abc"));
  const auto l = leg(c.src, false);
  EXPECT_EQ(l.status, "fresh");
  // An observed revision shorter than 12 characters is printed whole.
  EXPECT_NE(l.out.find("rust bins fresh (rev abc from binary)"), std::string::npos) << l.out;
  // 22 is curl's exit code for an HTTP error under `-f`; the server has no file for this revision.
  EXPECT_NE(l.out.find("jiv doctor update: no CI build to install (curl exited 22 for "), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("); compiling the front door\n"), std::string::npos) << l.out;
  const auto cargo = leg_calls("cargo");
  ASSERT_EQ(cargo.size(), 1u);
  // Argument 2 is the value after `install --path`. With the single call above, this shows that
  // the front door was built and the triad was not.
  EXPECT_EQ(cargo[0][2], (c.root / "crates/jiv").string());
}

TEST(NativeLeg, TheVerdictLostAfterTheFreshRouteFails) {
  Checkout c;
  Machine m(true, false);
  leg_answer("component-verdict", verdict_of("fresh", "fresh", true));
  // `components` is an object here instead of an array, so the second answer parses as JSON but
  // holds no verdict.
  leg_answer("component-verdict-attempted", R"({"components": {}})");
  const auto l = leg(c.src, false);
  EXPECT_EQ(l.status, "failed");
  EXPECT_EQ(l.failed, std::vector<std::string>{"rust bins verdict"});
  EXPECT_EQ(l.err.rfind("jiv doctor update: ERROR: install-exec-dead " + (m.cargo / "bin/jiv-agents").string(), 0), 0u)
      << l.err;
}

// The cases follow the route in order: cargo missing, cargo failing, then the verdict after the
// install. A missing cargo is a skip and adds no failed step, while a failing build and a failed
// proof each add their own label.
TEST(NativeLeg, ALocalRevisionIsCompiledAndProven) {
  Checkout c;
  c.local_commit();
  struct Case {
    const char* name;
    bool cargo_on_path;
    std::optional<std::string> cargo_exit;
    std::string proof;
    std::string status;
    std::vector<std::string> failed;
  };
  const Case cases[] = {
      {"refreshed", true, std::nullopt, verdict_of("updated", "updated", true), "refreshed", {}},
      {"not converged", true, std::nullopt, verdict_of("updated", "stale", false), "partial", {}},
      {"no cargo", false, std::nullopt, "", "skipped-no-cargo", {}},
      {"cargo fails", true, "101", "", "failed", {"rust bins refresh"}},
      {"not proven",
       true,
       std::nullopt,
       verdict_of("stale", "stale", false),
       "failed",
       {"rust bins post-deploy verify"}},
  };
  for (const auto& k : cases) {
    fs::remove_all(leg_fake());
    fs::remove_all(tk::tree() / "cargo");
    Machine m(true, k.cargo_on_path);
    EnvScope exit("FAKE_CARGO_INSTALL_EXIT", k.cargo_exit);
    leg_answer("component-verdict", verdict_of("stale", "stale", false));
    // The cases that end before the proof give none, so no answer is written for them.
    if (!k.proof.empty()) leg_answer("component-verdict-attempted", k.proof);
    const auto l = leg(c.src, false);
    EXPECT_EQ(l.status, k.status) << k.name << "\n" << l.out << l.err;
    EXPECT_EQ(l.failed, k.failed) << k.name;
    const auto cargo = leg_calls("cargo");
    if (!k.cargo_on_path) {
      EXPECT_TRUE(cargo.empty()) << k.name;
      EXPECT_NE(l.err.find("WARNING: rust bins need refresh but cargo is not on PATH; skipping\n"), std::string::npos);
      continue;
    }
    // ASSERT stops the test here, because the next check indexes the first call.
    ASSERT_FALSE(cargo.empty()) << k.name;
    EXPECT_EQ(cargo[0], (std::vector<std::string>{"install", "--path", (c.root / "crates/jiv-agents").string(),
                                                  "--bins", "--root", m.cargo.string()}))
        << k.name;
    if (k.status == "refreshed") {
      EXPECT_NE(l.out.find("jiv doctor update: rust bins refreshed (rev " + c.rev.substr(0, 12) + ")\n"),
                std::string::npos)
          << l.out;
    }
    // `name` is a plain character pointer; the std::string makes this a comparison of text and not
    // of addresses.
    if (k.name == std::string("not proven")) {
      EXPECT_NE(l.err.find("ERROR: post-deploy verify FAILED - the deployed jiv-agents did not prove current"),
                std::string::npos);
    }
  }
}

// One server is marked stale and one is not, so the note has to be chosen by the flag.
TEST(NativeLeg, TheStaleMuxServersAreNoted) {
  Checkout c;
  c.local_commit();
  Machine m(true, true);
  fs::copy_file(tk::fake_bin("jiv"), m.cargo / "bin/jiv");
  leg_answer("component-verdict", verdict_of("stale", "stale", false));
  leg_answer("component-verdict-attempted", verdict_of("updated", "updated", true));
  leg_answer("mux-ls", R"([{"session": "old", "state": "live", "stale": true},
    {"session": "new", "state": "live", "stale": false}])");
  const auto l = leg(c.src, false);
  EXPECT_EQ(l.status, "refreshed") << l.err;
  EXPECT_NE(l.err.find("jiv doctor update: note: mux server 'old' speaks an OLD wire version (a new client can't "
                       "attach it); run 'jiv agents restart' to heal pane-less servers, or use 'jiv agents restart "
                       "--mux' to force-kill and end live panes\n"),
            std::string::npos)
      << l.err;
  // The quotes matter: the note itself contains the words "a new client", which a search without
  // them would find.
  EXPECT_EQ(l.err.find("'new'"), std::string::npos);
}

TEST(NativeLeg, TheDryRunOfTheRefreshRouteSaysWhatItWouldDownload) {
  Checkout c;
  Machine m(true, true);
  leg_answer("component-verdict", verdict_of("stale", "stale", false));
  const auto l = leg(c.src, false, true);
  EXPECT_EQ(l.status, "dry-run");
  EXPECT_EQ(l.out.rfind("Would download: ", 0), 0u) << l.out;
  // The address is only printed; not even a listing is asked for.
  EXPECT_TRUE(m.server.requests().empty());
  EXPECT_TRUE(leg_calls("cargo").empty());
}

// The revision is on origin/main and its own archive is not served, so the leg moves on to the
// release listing.
TEST(NativeLeg, AnUpstreamRevisionTakesTheNewestPublishedRouteAndNeverCompiles) {
  Checkout c;
  Machine m(true, true);
  leg_answer("component-verdict", verdict_of("stale", "stale", false));
  // An empty assets array is a valid listing with no build in it, which newest_published reports
  // as "none" and not as an error.
  tk::write_file(m.served / "api/repos/o/r/releases/tags/bin-cache", R"({"assets": []})");
  const auto l = leg(c.src, false);
  EXPECT_EQ(l.status, "waiting-ci");
  EXPECT_NE(l.err.find("no published build for macos-x64 at all"), std::string::npos) << l.err;
  EXPECT_TRUE(leg_calls("cargo").empty());
}

// Publishes the build of `rev` whose jiv-agents proves `rev` and hands every other verb to the stand-in.
void publish_leg_build(const fs::path& served, const std::string& rev) {
  // The archive is packed from a separate directory with the program names at its top level, where
  // swap_into looks for them.
  const fs::path pack = tk::tree() / "pack";
  fs::create_directories(pack);
  tk::write_file(pack / "jiv-agents", "#!/bin/sh\nif [ \"$1\" = version ]; then printf '{\"crates_rev\": \"" + rev +
                                          "\", \"dirty\": false}'; exit 0; fi\nexec '" +
                                          tk::fake_bin("jiv-agents").string() + "' \"$@\"\n");
  // Each of these files holds just its own name, which lets a test recognise the published copy
  // after the install.
  for (const char* n : {"jiv-agents-daemon", "jiv-agents-worker", "jiv"}) tk::write_file(pack / n, n);
  // tar keeps the mode, and the program is run straight from the unpacked directory before
  // swap_into sets any permissions.
  fs::permissions(pack / "jiv-agents", fs::perms(0755));
  const fs::path dir = served / "o/r/releases/download/bin-cache";
  fs::create_directories(dir);
  const fs::path archive = dir / ("jiv-bin-" + rev + "-macos-x64.tar.gz");
  // The parentheses keep the digest's redirection apart from the `>/dev/null` that leg_sh appends;
  // without them the later one would win and the .sha256 file would be empty.
  leg_sh(pack, "tar -czf '" + archive.string() +
                   "' jiv-agents jiv-agents-daemon jiv-agents-worker jiv && "
                   "(sha256sum '" +
                   archive.string() + "' > '" + archive.string() + ".sha256')");
}

TEST(NativeLeg, TheRefreshRouteInstallsThePublishedBuild) {
  Checkout c;
  Machine m(true, true);
  publish_leg_build(m.served, c.rev);
  leg_answer("component-verdict", verdict_of("stale", "stale", false));
  leg_answer("component-verdict-attempted", verdict_of("updated", "updated", true));
  const auto l = leg(c.src, false);
  EXPECT_EQ(l.status, "refreshed") << l.err;
  EXPECT_TRUE(l.failed.empty());
  EXPECT_NE(l.out.find("jiv doctor update: installed the CI build for crates rev " + c.rev.substr(0, 12) + " into " +
                       (m.cargo / "bin").string() + "\n"),
            std::string::npos)
      << l.out;
  EXPECT_NE(l.out.find("jiv doctor update: rust bins refreshed (rev " + c.rev.substr(0, 12) + ")\n"),
            std::string::npos);
  // The content is the published file's own name, so `jiv` came out of the archive along with the
  // triad.
  EXPECT_EQ(tk::read_file(m.cargo / "bin/jiv"), "jiv");
  EXPECT_TRUE(leg_calls("cargo").empty());  // neither the triad nor the front door compiled
}

// Without an installed program there is nobody to ask for a first verdict, so `force` leads
// directly to the build and only the proof is asked for.
TEST(NativeLeg, RustWithoutAnInstalledProgramGoesStraightToTheRefresh) {
  Checkout c;
  c.local_commit();
  Machine m(false, true);
  leg_answer("component-verdict-attempted", verdict_of("updated", "updated", true));
  const auto l = leg(c.src, true);
  EXPECT_EQ(l.status, "refreshed") << l.out << l.err;
  const auto verdicts = leg_calls("jiv-agents");
  ASSERT_FALSE(verdicts.empty());
  EXPECT_EQ(verdicts[0].back(), "--attempted");  // no first verdict was asked
  EXPECT_EQ(leg_calls("cargo").size(), 1u);
}

// The owner is changed after Machine has filled the directory, and cargo is on PATH, so the
// ownership alone has to stop the build.
TEST(NativeLeg, ACargoHomeOfAnotherUserIsNeverCompiledInto) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand a directory to another user";
  Checkout c;
  c.local_commit();
  Machine m(true, true);
  ASSERT_EQ(::chown(m.cargo.c_str(), 65534, 65534), 0);
  leg_answer("component-verdict", verdict_of("stale", "stale", false));
  const auto l = leg(c.src, false);
  EXPECT_EQ(l.status, "failed");
  EXPECT_EQ(l.failed, std::vector<std::string>{"rust bins refresh"});
  EXPECT_NE(l.err.find("jiv doctor update: WARNING: cargo install failed; rust bins NOT refreshed; continuing"),
            std::string::npos);
  EXPECT_TRUE(leg_calls("cargo").empty());
}

}  // namespace
}  // namespace jiv::update_prebuilt
