// `jiv mux doctor`: each row's verdicts as tables, the companion rows and their
// JSON, the report's two forms byte for byte, and the verb through the built
// program against real and scripted servers in the test's own tree.

#include "mux/cli/doctor.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "mux/cli/testing/cli_run.h"

namespace jiv::mux_cli::doctor {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;
using testing::jiv_run;
// The short names let expected rows be written as brace lists. The verdict is the last field of
// Check, so it comes fourth, after name, detail and the optional remedy.
constexpr auto na = CheckVerdict::na;
constexpr auto ok = CheckVerdict::ok;
constexpr auto warn = CheckVerdict::warn;
constexpr auto fail = CheckVerdict::fail;

// Each outcome has its own path in one scratch tree, and whole rows are compared, so a change to a
// detail or remedy text fails here as surely as a wrong verdict.
TEST(MuxDoctorRows, TheSocketDirectory) {
  const fs::path root = t::tree() / "sd";
  // create_directories is subject to the process umask, so each directory gets its exact mode from
  // a chmod afterwards.
  fs::create_directories(root / "private");
  ::chmod((root / "private").c_str(), 0700);
  fs::create_directories(root / "open");
  ::chmod((root / "open").c_str(), 02755);  // the set-group bit is not compared
  // One plain file serves two cases. Passed itself, it exists but is no directory. Used as the
  // parent of "m", it makes the lookup fail with "Not a directory" instead of "no such file", so
  // that row is a fail and not the n/a of a path that is merely absent.
  t::write_file(root / "file", "x");
  const std::string r = root.string();
  struct Case {
    fs::path dir;
    Check want;
  };
  const std::vector<Case> cases = {
      {root / "private", {"socket-dir", r + "/private (0700)", std::nullopt, ok}},
      {root / "open", {"socket-dir", r + "/open has mode 755 (want 0700)", "chmod 700 " + r + "/open", warn}},
      {root / "file",
       {"socket-dir", r + "/file exists but is not a directory", "remove " + r + "/file (must be the mux socket dir)", fail}},
      {root / "absent", {"socket-dir", r + "/absent absent (no sessions started yet)", std::nullopt, na}},
      {root / "file" / "m",
       {"socket-dir", r + "/file/m: Not a directory", "check permissions on the parent directory", fail}},
  };
  for (const auto& c : cases) EXPECT_EQ(socket_dir_check(c.dir), c.want) << c.dir;
}

// Both checks take the variable's value as an argument, so no environment has to be set up here.
TEST(MuxDoctorRows, TheTerminalAndItsColours) {
  EXPECT_EQ(terminal_check("xterm-256color"), (Check{"terminal", "TERM=xterm-256color", std::nullopt, ok}));
  const std::string remedy = "run inside a real terminal (xterm/tmux/alacritty/...)";
  EXPECT_EQ(terminal_check(""), (Check{"terminal", "TERM=\"\" (no mouse/color support)", remedy, warn}));
  EXPECT_EQ(terminal_check("dumb"), (Check{"terminal", "TERM=\"dumb\" (no mouse/color support)", remedy, warn}));
  // The input is an escape sequence that sets a terminal's title. Echoed raw in the detail, it
  // would act on the terminal of whoever reads the report.
  EXPECT_EQ(terminal_check("x\x1b]0;t\x07").detail.find('\x1b'), std::string::npos) << "controls are made visible";
  // The match is exact and case-sensitive: "truecolor" passes while "TrueColor" and "24BIT" warn.
  for (const char* good : {"24bit", "truecolor"}) EXPECT_EQ(truecolor_check(good).verdict, ok) << good;
  for (const char* bad : {"24BIT", "TrueColor", ""}) EXPECT_EQ(truecolor_check(bad).verdict, warn) << bad;
  EXPECT_EQ(truecolor_check("TrueColor").detail, "COLORTERM=\"TrueColor\" (24-bit not advertised)");
}

// Both tools are present and xsel is written first, yet xclip is expected. The choice follows the
// check's own preference order, not the order in which the files were made.
TEST(MuxDoctorRows, TheClipboardToolIsTheFirstOnPath) {
  const fs::path with = t::tree() / "clip", without = t::tree() / "noclip";
  fs::create_directories(without);
  for (const char* tool : {"xsel", "xclip"}) {
    t::write_file(with / tool, "#!/bin/sh\n");
    // A file on PATH can be run as a program only with its execute bit set, so the mode is given
    // explicitly.
    fs::permissions(with / tool, fs::perms::owner_all);
  }
  {
    t::EnvScope path({{"PATH", with.string()}});
    EXPECT_EQ(copy_check(), (Check{"copy", "local clipboard tool `xclip` on PATH", std::nullopt, ok}));
  }
  // This directory exists but is empty, so the lookup finds nothing and falls through to the OSC
  // 52 warning.
  t::EnvScope path({{"PATH", without.string()}});
  EXPECT_EQ(copy_check(), (Check{"copy", "no clipboard tool on PATH; OSC 52 fallback only (unverifiable)",
                                 "install pbcopy/wl-copy/xclip/xsel, or use an OSC 52 terminal", warn}));
}

// The verdict is a pure function of two counts. A total of 0 is n/a, no orphans is ok, and any
// orphan warns. With 3 workspaces and 2 orphans, the detail gives only the 2.
TEST(MuxDoctorRows, TheWorkspaceStoreVerdict) {
  EXPECT_EQ(squad_store_verdict(0, 0), (Check{"workspace store (squads.json)", "no workspaces persisted", std::nullopt, na}));
  EXPECT_EQ(squad_store_verdict(3, 0), (Check{"workspace store (squads.json)", "3 workspace(s), none orphaned", std::nullopt, ok}));
  EXPECT_EQ(squad_store_verdict(3, 2),
            (Check{"workspace store (squads.json)", "2 orphaned workspace(s) (no surviving origin, no live member)",
                   "jiv mux workspace prune", warn}));
}

// The scope comes from JIV_BOARD_SCOPE when that is set and not blank, else from mux.board_scope,
// else from the project id. A detail opens with the source that decided it, so the table pins the
// precedence as well as the verdict.
TEST(MuxDoctorRows, TheBoardScope) {
  const fs::path repo = t::tree() / "repo";
  fs::create_directories(repo / ".git");
  const fs::path config = t::tree() / "scope.toml";
  // The variable is cleared for the whole test, so a value in the developer's own shell cannot
  // override the configuration under test.
  t::EnvScope env({{"JIV_CONFIG", config.string()}, {"JIV_BOARD_SCOPE", std::nullopt}});
  struct Case {
    std::string toml;
    // nullopt leaves the variable unset. That differs from the blank "  " in the last row, which
    // is set but still falls back to the project id.
    std::optional<std::string> latched;
    CheckVerdict verdict;
    std::string detail;
  };
  // Values are trimmed and empty list items dropped: "x, ,y" gives x and y, " all " gives all, and
  // "," names nothing and warns. Workspace projects are listed sorted, so b and a print as "a, b",
  // and they must come from the JSON form, since the plain string "b, a" names no project. The
  // TOML escape in "bad\tone" becomes a real tab, which the detail prints as a visible \t again.
  const std::vector<Case> cases = {
      {"", std::nullopt, warn,
       "no config.project.id here, so nothing scopes the board and it shows EVERY project; set project.id, or "
       "mux.board_scope=all to mean it on purpose"},
      {"[mux]\nboard_scope = \"all\"\n", std::nullopt, ok, "mux.board_scope=all: all projects"},
      {"[project]\nid = \" jiv \"\n", std::nullopt, ok, "repo project jiv: jiv + unscoped"},
      {"[mux]\nboard_scope = \"repo\"\n[project]\nid = \"jiv\"\n", std::nullopt, ok, "repo project jiv: jiv + unscoped"},
      {"[mux]\nboard_scope = \"repo\"\n[project]\nid = \"  \"\n", std::nullopt, warn,
       "no config.project.id here, so nothing scopes the board and it shows EVERY project; set project.id, or "
       "mux.board_scope=all to mean it on purpose"},
      {"[mux]\nboard_scope = \"nope\"\n", std::nullopt, warn,
       "mux.board_scope=\"nope\" is not one of repo|all|workspace:<name>, so nothing scopes the board and it shows EVERY "
       "project"},
      {"[mux]\nboard_scope = \"bad\\tone\"\n", std::nullopt, warn,
       "mux.board_scope=\"bad\\tone\" is not one of repo|all|workspace:<name>, so nothing scopes the board and it shows "
       "EVERY project"},
      {"[mux]\nboard_scope = \"workspace: w \"\n[work.workspaces]\nw = '{\"projects\":[{\"name\":\"b\"},{\"name\":\"a\"}]}'\n",
       std::nullopt, ok, "mux.board_scope=workspace:w: a, b + unscoped"},
      {"[mux]\nboard_scope = \"workspace:w\"\n[work.workspaces]\nw = \"b, a\"\n", std::nullopt, warn,
       "mux.board_scope=workspace:w: work.workspaces.w names no project, so nothing scopes the board and it shows "
       "EVERY project; name a project in that workspace, or set mux.board_scope=repo|all"},
      {"[mux]\nboard_scope = \"workspace:none\"\n", std::nullopt, warn,
       "mux.board_scope=workspace:none: work.workspaces.none names no project, so nothing scopes the board and it "
       "shows EVERY project; name a project in that workspace, or set mux.board_scope=repo|all"},
      {"", "x, ,y", ok, "JIV_BOARD_SCOPE=x, ,y: x, y + unscoped"},
      {"[mux]\nboard_scope = \"nope\"\n", " all ", ok, "JIV_BOARD_SCOPE=all: all projects"},
      {"[project]\nid = \"jiv\"\n", ",", warn, "JIV_BOARD_SCOPE=,: unscoped cards only (the scope names no project)"},
      {"[project]\nid = \"jiv\"\n", "  ", ok, "repo project jiv: jiv + unscoped"},
  };
  for (const auto& c : cases) {
    // The same file is rewritten for each row, so the check must read the configuration afresh on
    // every call for the table to hold.
    t::write_file(config, c.toml);
    t::EnvScope latched({{"JIV_BOARD_SCOPE", c.latched}});
    const Check got = board_scope_check(repo);
    EXPECT_EQ(got.verdict, c.verdict) << c.toml;
    EXPECT_EQ(got.detail, c.detail) << c.toml;
    // The remedy's wording is not pinned, only its presence: a warning carries one and an ok row
    // does not.
    EXPECT_EQ(got.remedy.has_value(), c.verdict == warn);
  }
}

// The test grows one bin directory step by step: absent, then only acceptable scripts, then one
// offender, then more offenders than the detail will name.
TEST(MuxDoctorRows, TheCanonicalVenvNamesInterpretersOutsideTheRoot) {
  const fs::path root = t::tree() / "checkout";
  fs::create_directories(root / ".git");
  // Only the path is built here. The directory appears with the first script, so the check that
  // follows still sees no venv and returns n/a.
  const fs::path bin = root / "cli" / ".venv" / "bin";
  EXPECT_EQ(canonical_venv_check(root), (Check{"canonical cli venv", "no cli/.venv under " + root.string(), std::nullopt, na}));
  // The head becomes the script's first line, the only place where a shebang counts.
  const auto script = [&](const std::string& name, const std::string& head) {
    t::write_file(bin / name, head + "\necho\n");
  };
  // These four must all pass. Only the first names an interpreter under the root; the others go
  // through env, name a relative interpreter, or have no shebang at all.
  script("inside", "#!" + root.string() + "/cli/.venv/bin/python3");
  script("env", "#!/usr/bin/env python3");
  script("relative", "#!python3");
  script("plain", "echo no shebang");
  fs::create_symlink("/usr/bin/python3", bin / "python3");  // links are never followed
  EXPECT_EQ(canonical_venv_check(root),
            (Check{"canonical cli venv", "every script shebang in " + bin.string() + " sits inside " + root.string(),
                   std::nullopt, ok}));
  // A sibling whose name starts like the root is outside it.
  script("sibling", "#!" + root.string() + "-old/bin/python3 -u");
  // A plain string prefix test would accept "checkout-old" as lying inside "checkout", so the
  // comparison has to respect path component boundaries. The detail also drops the shebang's "-u"
  // and keeps just the interpreter.
  auto one = canonical_venv_check(root);
  EXPECT_EQ(one.verdict, fail);
  EXPECT_EQ(one.detail, "venv script(s) name an interpreter outside " + root.string() + ": sibling -> " + root.string() +
                            "-old/bin/python3");
  EXPECT_EQ(one.remedy, "cd " + root.string() + "/cli && uv sync");
  // Four more offenders join "sibling", making five in all.
  for (int i = 0; i < 4; ++i) script("o" + std::to_string(i), "#!/opt/py" + std::to_string(i) + "/bin/python");
  auto many = canonical_venv_check(root);
  // Three semicolons separate four named scripts, and the fifth is folded into "and 1 more", which
  // keeps the row short however many scripts are wrong.
  EXPECT_EQ(std::count(many.detail.begin(), many.detail.end(), ';'), 3) << many.detail;
  EXPECT_TRUE(many.detail.ends_with(" and 1 more")) << many.detail;
}

// The result has two kinds of nothing: an empty set means no agent is live, while nullopt means it
// cannot be known. Callers must not treat the second as the first.
TEST(MuxDoctorRows, AnUnreadableRegistryMakesTheLiveSetUnknown) {
  const fs::path home = t::tree() / "agents-live";
  // Both locations are pointed into the test tree, so agents running on the developer's machine
  // cannot enter the set.
  t::EnvScope env({{"JIV_AGENTS_HOME", home.string()}, {"JIV_CLAUDE_DAEMON_DIR", (t::tree() / "daemon").string()}});
  EXPECT_EQ(live_set_or_unknown(), std::set<std::string>{}) << "no registry and no roster: nothing is live";
  t::write_file(home / "registry.json", "{not json");
  EXPECT_EQ(live_set_or_unknown(), std::nullopt);
  // With the broken registry gone, only the roster can cause the next nullopt, which shows that
  // either file alone is enough.
  fs::remove(home / "registry.json");
  fs::create_directories(t::tree() / "daemon" / "roster.json");  // exists, cannot be read as a file
  EXPECT_EQ(live_set_or_unknown(), std::nullopt);
}

// The first half feeds single observations to row(); the second runs dependency_rows() against a
// controlled PATH and configuration.
TEST(MuxDoctorRows, CompanionRowsAndTheirJson) {
  using product_boundary::Availability;
  struct Case {
    std::string_view component;
    Availability a;
    CheckVerdict v;
    std::optional<std::string> remedy;
  };
  // Availability picks the verdict. The remedy for an unavailable component depends on its name,
  // with a generic text for unknown names, while an incompatible one gets the restart advice.
  // Available and unmeasured carry no remedy.
  const std::vector<Case> cases = {
      {"jiv-agents", Availability::available, ok, std::nullopt},
      {"jiv-agents", Availability::unavailable, warn, "set JIV_AGENTS_BIN or install the runtime"},
      {"jiv-agents-worker", Availability::unavailable, warn, "set JIV_AGENTS_WORKER or install the runtime"},
      {"other", Availability::unavailable, warn, "install the component"},
      {"other", Availability::incompatible, warn, "restart the mux server so both sides re-resolve the component"},
      {"other", Availability::unmeasured, na, std::nullopt},
  };
  for (const auto& c : cases) {
    product_boundary::ComponentObservation o{"why", c.component, "needed for x", 42, c.a};
    const auto r = doctor_boundary::row(o);
    EXPECT_EQ(r.check, (Check{"optional component " + std::string(c.component), "why", c.remedy, c.v}));
    // The JSON is compared as text, which also fixes the key order, the compact spacing, and an
    // explicit null where there is no remedy.
    EXPECT_EQ(r.json, R"({"component":")" + std::string(c.component) + R"(","requirement":"needed for x","availability":")" +
                          std::string(product_boundary::word(c.a)) + R"(","reason":"why","observed_at":42,"remedy":)" +
                          (c.remedy ? "\"" + *c.remedy + "\"" : std::string("null")) + "}");
  }
  // The four rows; an agents program that resolves nowhere warns in two of them.
  const fs::path cwd = t::tree() / "deps";
  // This empty directory is also the whole PATH below, so the bare name "jiv-agents" resolves
  // nowhere.
  fs::create_directories(cwd);
  t::EnvScope env({{"JIV_CONFIG", (t::tree() / "deps.toml").string()}, {"PATH", cwd.string()}});
  t::write_file(t::tree() / "deps.toml", "");
  auto rows = doctor_boundary::dependency_rows(cwd, {"jiv-agents", std::nullopt});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].check.verdict, warn);
  EXPECT_EQ(rows[0].check.detail, "jiv-agents not found");
  EXPECT_EQ(rows[1].check.remedy, "set JIV_AGENTS_WORKER or install the runtime");
  EXPECT_EQ(rows[2].check.name, "optional component python3 (jiv cli)");
  // The PATH holds no python3 either, yet the row is n/a and not a warning, because this component
  // is reported as unmeasured.
  EXPECT_EQ(rows[2].check.verdict, na);
  EXPECT_EQ(Json::parse(rows[2].json)["availability"], "unmeasured");
  EXPECT_EQ(rows[3].check, (Check{"digest backend (jiv-agents)", "the digest is enabled but jiv-agents could not be resolved",
                                  "set JIV_AGENTS_BIN or install the runtime", warn}));
  // The digest row has its own machine form: it reports a "state" where the other rows report
  // "availability".
  const Json digest = Json::parse(rows[3].json);
  EXPECT_EQ(digest["state"], "backend_unavailable");
  EXPECT_FALSE(digest.contains("availability"));
  // Switched off by configuration; a word that is no boolean leaves it on.
  t::write_file(t::tree() / "deps.toml", "[mux]\nattach_digest = \"off\"\n");
  // A full path to the built program now resolves, so the agents row turns ok. The digest is n/a
  // all the same, because being switched off takes precedence over whether its backend can be
  // found.
  rows = doctor_boundary::dependency_rows(cwd, {t::bin("jiv-agents").string(), t::bin("jiv-agents")});
  EXPECT_EQ(rows[0].check.verdict, ok);
  EXPECT_EQ(rows[3].check, (Check{"digest backend (jiv-agents)", "config.mux.attach_digest=false: the digest is off by choice",
                                  std::nullopt, na}));
  EXPECT_EQ(Json::parse(rows[3].json)["state"], "disabled_by_config");
  t::write_file(t::tree() / "deps.toml", "[mux]\nattach_digest = \"maybe\"\n");
  rows = doctor_boundary::dependency_rows(cwd, {t::bin("jiv-agents").string(), std::nullopt});
  EXPECT_EQ(rows[3].check.verdict, ok);
}

// The text form puts the remedy in brackets and leaves them out when there is none; the JSON form
// writes null instead.
TEST(MuxDoctorReport, BothFormsByteForByte) {
  const std::vector<Check> checks = {{"socket-dir", "/m (0700)", std::nullopt, ok},
                                     {"copy", "none", "install one", warn}};
  const std::vector<DependencyRow> deps = {{{"optional component x", "why", std::nullopt, na}, R"({"component":"x"})"}};
  EXPECT_EQ(render_doctor(checks, deps, false),
            "socket-dir: ok - /m (0700)\ncopy: warn - none [install one]\noptional component x: n/a - why\n");
  // A warning and an n/a row still leave "ok" true. The dependency's own JSON is spliced in as it
  // stands, so the text row's name and detail do not show up there.
  EXPECT_EQ(render_doctor(checks, deps, true),
            R"~({"ok":true,"checks":[{"check":"socket-dir","verdict":"ok","detail":"/m (0700)","remedy":null},)~"
            R"~({"check":"copy","verdict":"warn","detail":"none","remedy":"install one"}],)~"
            R"~("dependencies":[{"component":"x"}]})~"
            "\n");
  // One fail row is added to the same list, so it alone accounts for "ok" turning false.
  auto failing = checks;
  failing.push_back({"sessions", "cannot list", "fix", fail});
  EXPECT_TRUE(render_doctor(failing, deps, true).starts_with(R"({"ok":false,)"));
}

// ---- Through the built program --------------------------------------------------

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The match includes the ": " after the name, so a name that merely begins like another does not
// match it. A missing row yields an empty string, which then fails the caller's comparison.
std::string line_of(const std::string& out, const std::string& name) {
  for (const auto& l : lines(out))
    if (l.rfind(name + ": ", 0) == 0) return l;
  return "";
}

TEST(MuxDoctorVerb, SessionsLegacyRootsAndStoresFromAFreshProcess) {
  // Declared before anything is started, so its destructor runs after those of the later locals,
  // and also when an ASSERT returns early.
  testing::StartedServer cleanup;
  const fs::path home = t::tree() / "home";
  const fs::path state = t::tree() / "state";
  fs::create_directories(home / ".jiv" / "mux");
  // The files are empty and no server listens on them, so the count of 2 rests on the names: the
  // two ending in .sock count and notes.txt does not.
  for (const char* s : {"old1.sock", "old2.sock", "notes.txt"}) t::write_file(home / ".jiv" / "mux" / s, "");
  fs::create_directories(home / ".jiv" / "agents");
  t::write_file(home / ".jiv" / "agents" / "squads.json", "{}");
  // The sockets resolve under the global configuration's state root here, not at the legacy root.
  const fs::path global = t::tree() / "global" / "config.toml";
  t::write_file(global, "state_dir = \"" + state.string() + "\"\n");
  // The nullopt entries matter as much as the values. With JIV_MUX_DIR or JIV_CONFIG in force the
  // move away from the legacy root counts as deliberate, and the row expected below would not
  // warn.
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home.string()}, {"JIV_GLOBAL_SETTINGS_PATH", global.string()}, {"JIV_MUX_DIR", std::nullopt},
      {"JIV_AGENTS_HOME", std::nullopt}, {"JIV_CONFIG", std::nullopt}, {"TERM", "dumb"}, {"COLORTERM", "truecolor"},
      {"PATH", "/usr/bin:/bin"}};
  auto r = jiv_run({"mux", "doctor"}, env);
  // Several rows warn in this run, but warnings leave the exit code at 0.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::string legacy = (home / ".jiv" / "mux").string();
  EXPECT_EQ(line_of(r.out, "legacy mux root"),
            "legacy mux root: warn - 2 session socket(s) sit at the pre-config-chain root " + legacy +
                " this process no longer resolves [JIV_MUX_DIR='" + legacy +
                "' jiv mux ls; kill-server or restart them under the resolved root]");
  // Only the start of the row is compared, so its wording after "live agent files" is free to
  // change.
  EXPECT_EQ(line_of(r.out, "agents-home workspace store").rfind("agents-home workspace store: warn - " + home.string() +
                                                                   "/.jiv/agents/squads.json sits beside the live agent files",
                                                               0),
            0u)
      << r.out;
  EXPECT_EQ(line_of(r.out, "terminal"),
            "terminal: warn - TERM=\"dumb\" (no mouse/color support) [run inside a real terminal (xterm/tmux/alacritty/...)]");
  EXPECT_EQ(line_of(r.out, "truecolor"), "truecolor: ok - COLORTERM advertises 24-bit");

  // A live server, an older server that refuses the wire, and a file where the socket directory should be.
  auto run = jiv_run({"mux", "pane", "run", "--", "sleep", "120"}, testing::server_env());
  // Without this server there would be no "session main" row to look up later, so the test stops
  // here if it did not start.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // It refuses every pane list: the version probe's and the live-tab scan's.
  fakes::MuxServer old(testing::mux_dir() / "old.sock", {fakes::mux_err(2, "wire version 58 is older than 60"),
                                                          fakes::mux_err(2, "wire version 58 is older than 60")});
  // Both sockets sit in the one directory named here, so the report covers the real server and the
  // scripted one together. Each session is named after its socket file without the extension, as
  // old.sock gives "session old".
  auto live = jiv_run({"mux", "doctor", "--json"}, {{"JIV_MUX_DIR", testing::mux_dir().string()}});
  EXPECT_EQ(live.exit_code, 1) << live.out;
  const Json report = Json::parse(live.out);
  EXPECT_EQ(report["ok"], false);
  // Rows are indexed by name, so the assertions do not depend on the report's order.
  std::map<std::string, Json> by_name;
  for (const auto& c : report["checks"]) by_name[c["check"]] = c;
  EXPECT_EQ(by_name["session main"]["verdict"], "ok");
  EXPECT_EQ(by_name["session old"]["verdict"], "fail");
  // The detail is the server's own refusal, passed through unchanged.
  EXPECT_EQ(by_name["session old"]["detail"], "wire version 58 is older than 60");
  EXPECT_EQ(by_name["legacy mux root"]["detail"], "JIV_MUX_DIR or a pinned JIV_CONFIG relocates the sockets on purpose");
  EXPECT_EQ(report["dependencies"].size(), 4u);
  // Only a fail row makes the exit 1: a file at the socket directory.
  const fs::path file = t::tree() / "not-a-dir";
  t::write_file(file, "");
  // A file in place of the directory is enough to fail the run, with no session involved.
  auto broken = jiv_run({"mux", "doctor"}, {{"JIV_MUX_DIR", file.string()}});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(line_of(broken.out, "socket-dir"), "socket-dir: fail - " + file.string() +
                                                   " exists but is not a directory [remove " + file.string() +
                                                   " (must be the mux socket dir)]");
}

// A workspace is orphaned only when no origin survives and no member is live. Both origins here
// are gone, so the members alone decide.
TEST(MuxDoctorVerb, OrphanedWorkspacesAreCountedAgainstTheLiveSet) {
  const fs::path agents = testing::agents_home();
  // One workspace whose member is live, one whose only member is gone and whose origin is gone too.
  t::write_file(agents / "squads.json",
                R"({"version":1,"squads":[)"
                R"({"name":"","key":"k1","origins":["/nowhere/a"],"members":[{"attach_id":"a1b2c3d4"}],"created_at":"2026-01-01T00:00:00Z"},)"
                R"({"name":"","key":"k2","origins":["/nowhere/b"],"members":[{"attach_id":"a-gone"}],"created_at":"2026-01-01T00:00:00Z"}]})");
  // The short_id equals the attach_id of the first workspace's member, which keeps that workspace.
  // The second has neither an origin nor a live member, so the count is 1 of 2.
  t::write_file(agents / "registry.json",
                R"({"agents":[{"name":"w","jiv_id":"ses_w","short_id":"a1b2c3d4","harness":"claude"}]})");
  auto r = jiv_run({"mux", "doctor"}, {{"JIV_CLAUDE_DAEMON_DIR", (t::tree() / "daemon").string()}});
  const std::string row = line_of(r.out, "workspace store (squads.json)");
  EXPECT_EQ(row, "workspace store (squads.json): warn - 1 orphaned workspace(s) (no surviving origin, no live member) "
                 "[jiv mux workspace prune]")
      << r.out;
  // An unreadable registry leaves the count unknown.
  t::write_file(agents / "registry.json", "{broken");
  // If the broken registry were read as an empty live set, both workspaces would be reported as
  // orphaned. The row says the count is unknown instead.
  auto unknown = jiv_run({"mux", "doctor"}, {{"JIV_CLAUDE_DAEMON_DIR", (t::tree() / "daemon").string()}});
  EXPECT_EQ(line_of(unknown.out, "workspace store (squads.json)"),
            "workspace store (squads.json): warn - agent registry unreadable; orphan count unknown [jiv mux workspace prune]");
}

}  // namespace
}  // namespace jiv::mux_cli::doctor
