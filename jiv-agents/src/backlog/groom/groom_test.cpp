#include "backlog/groom/groom.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/captured.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::groom {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
using namespace std::chrono;

using Vars = std::map<std::string, std::optional<std::string>>;
// A fixed day keeps the claim key predictable: passes for it use "groom:2024-06-01", which a test
// can also take beforehand under another holder.
const year_month_day kDay{year(2024), month(6), day(1)};

// A stand-in for this program that the legs run: each leg word answers as the script says.
fs::path leg_script(const std::string& body) {
  // Every script goes to this one path, so a later call in the same test replaces the body that an
  // earlier seam would run.
  fs::path p = t::tree() / "legs.sh";
  t::write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

// Redirects the legs and sets the two bounds for one scope. The destructor restores the defaults,
// not the values found on entry, so when an inner seam ends, an outer one that is still alive no
// longer has any effect. Code after a nested seam must not rely on the outer script or bounds.
struct LegSeam {
  explicit LegSeam(const fs::path& program, std::uint64_t leg_secs = 600, std::uint64_t spawn_secs = 1920) {
    testing::set_self_program(Result<fs::path, std::string>(program));
    testing::set_bounds(leg_secs, spawn_secs);
  }
  ~LegSeam() {
    testing::set_self_program(std::nullopt);
    testing::set_bounds(600, 1920);
  }
};

// The leg word is the script's second argument because the first is "backlog". The archive and
// reconcile legs print lines that carry counts, the other two print only to the log. Each run
// appends its arguments to legs.log beside the script, which lets a test prove whether legs ran at
// all.
const char* kAllOk =
    "case \"$2\" in\n"
    "  archive) printf 'Archived 2 terminal node(s)\\n  held back (too-recent): 1\\n' ;;\n"
    "  reconcile) echo 're-parented 0 stranded child(ren) under terminal parents: none' ;;\n"
    "esac\n"
    "echo \"$@\" >> \"$(dirname \"$0\")/legs.log\"\n";

std::vector<Json> fake_calls() {
  std::vector<Json> out;
  std::ifstream in(t::tree() / "fake" / "calls.jsonl");
  for (std::string line; std::getline(in, line);)
    if (auto j = json_text::parse(line)) out.push_back(*j);
  return out;
}

// The length is checked before the indexing, because the log also holds calls with other or fewer
// arguments.
std::size_t spawns() {
  std::size_t n = 0;
  for (const Json& c : fake_calls())
    if (c["argv"].size() >= 2 && c["argv"][0] == "agents" && c["argv"][1] == "spawn") ++n;
  return n;
}

GroomRequest request() {
  GroomRequest r;
  r.cwd = t::tree().string();
  r.model = "m1";
  r.day = kDay;
  return r;
}

TEST(GroomLegs, TableCountsAndTrouble) {
  // A negative age reaches the archive leg's arguments unchanged; it is neither clamped nor
  // rejected.
  auto legs = mechanical_legs(-3);
  ASSERT_EQ(legs.size(), 4u);
  EXPECT_EQ(legs[0], (Leg{"archive", {"archive", "--apply", "--older-than-days", "-3"}}));
  EXPECT_EQ(legs[2], (Leg{"maintain", {"maintain", "--apply", "--no-validity"}}));
  EXPECT_EQ(legs[3], (Leg{"relatedness", {"relatedness", "build"}}));

  // The match is exact at the front and open at the end. Text after the suffix is allowed, but a
  // doubled blank, a leading blank or a cut suffix gives nothing. The twenty-digit number exceeds
  // the 64-bit range and also gives nothing instead of a wrapped value.
  const std::tuple<const char*, std::optional<std::int64_t>> counts[] = {
      {"Archived 12 terminal node(s)", 12},      {"Archived 12 terminal node(s) and more", 12},
      {"Archived  12 terminal node(s)", std::nullopt}, {"Archived 12 terminal", std::nullopt},
      {" Archived 1 terminal node(s)", std::nullopt},  {"Archived 99999999999999999999 terminal node(s)", std::nullopt},
  };
  for (const auto& [line, want] : counts)
    EXPECT_EQ(leading_count(line, "Archived ", " terminal node(s)"), want) << line;

  // The first "Archived" line wins, so 12 is reported and the later 40 ignored, while held-back
  // lines add up: 5 + 2 = 7, the last one despite its carriage return. In the second case a reason
  // with a blank, trailing words, an empty reason and a missing number each make a line count for
  // nothing.
  const std::pair<std::string, std::string> statuses[] = {
      {"Archived 12 terminal node(s)\n  held back (too-recent): 5\n  held back (referenced-by-open-node): 2\r\n"
       "Archived 40 terminal node(s)\n",
       "ok (archived 12, held back 7)"},
      {"  held back (too recent): 5\n  held back (x): 3 more\n  held back (): 4\n  held back (y): \n", "ok (archived 0, held back 0)"},
      {"", "ok (archived 0, held back 0)"},
  };
  for (const auto& [out, want] : statuses) EXPECT_EQ(ok_status("archive", out), want) << out;
  // The reconcile count is found on a later line as well and falls back to 0, whereas maintain
  // gets a bare "ok" even when its output looks like an archive count.
  EXPECT_EQ(ok_status("reconcile", "x\nre-parented 3 stranded child(ren) under terminal parents: a\n"), "ok (re-parented 3)");
  EXPECT_EQ(ok_status("reconcile", "nothing"), "ok (re-parented 0)");
  EXPECT_EQ(ok_status("maintain", "Archived 3 terminal node(s)"), "ok");

  // "not ok" is trouble because the status has to begin with "ok". The trouble list is sorted by
  // name, while the object below keeps leg order.
  std::vector<LegResult> results = {
      {"archive", "ok (archived 1, held back 0)"}, {"reconcile", "partial: 4: x"}, {"maintain", "failed: 2: y"},
      {"relatedness", "not ok"}};
  EXPECT_EQ(leg_trouble(results), (std::vector<std::string>{"maintain", "reconcile", "relatedness"}));
  EXPECT_EQ(legs_object(results).dump(),
            R"j({"archive":"ok (archived 1, held back 0)","reconcile":"partial: 4: x","maintain":"failed: 2: y","relatedness":"not ok"})j");
  EXPECT_EQ(brief("2024-06-01", {{"archive", "ok"}, {"reconcile", "failed: 2: z"}}),
            "Daily backlog grooming pass for 2024-06-01.\n\nToday's mechanical pass already ran: archive ok, reconcile "
            "failed: 2: z.\nReport these verbatim as the leading Mechanical line, naming every leg. Any leg that did "
            "not come back `ok` is an anomaly: say so plainly in the report - that line is the only signal an "
            "operator gets.\n\nLoad the `jiv:groom` skill and follow it end to end. Use ONLY the levers it allowlists "
            "- never edit graph files directly. Anything the patterns do not support goes to the triage pile as a "
            "one-line question. Finish by mailing the one-screen report.");
  // With no results the mechanical paragraph drops out whole, so the skill instruction follows the
  // title directly.
  EXPECT_EQ(brief("2024-06-01", {}).rfind("Daily backlog grooming pass for 2024-06-01.\n\nLoad the", 0), 0u);
}

TEST(GroomLegs, RealChildrenExitSignalAndTimeOut) {
  std::string long_text(150, 'x');
  // Exit 4 is reported as partial and exit 2 as failed. Lines on stderr are joined by a blank;
  // stderr holding only blanks leaves the detail empty, and stdout is not used in its place. A
  // child that kills itself has no exit code, hence the separate wording.
  LegSeam seam(leg_script("case \"$2\" in\n"
                          "  archive) echo 'Archived 1 terminal node(s)' ;;\n"
                          "  reconcile) printf 'first\\nsecond\\n' >&2; exit 4 ;;\n"
                          "  maintain) printf '   \\n' >&2; echo 'said on stdout'; exit 2 ;;\n"
                          "  relatedness) kill -KILL $$ ;;\n"
                          "esac\n"));
  auto results = run_mechanical(mechanical_legs(30));
  EXPECT_EQ(results, (std::vector<LegResult>{{"archive", "ok (archived 1, held back 0)"},
                                             {"reconcile", "partial: 4: first second"},
                                             {"maintain", "failed: 2: "},
                                             {"relatedness", "failed: killed by a signal"}}));

  // The detail is cut to 120 characters: 130 letters and two two-byte characters go in, and 120
  // letters come out.
  LegSeam cut(leg_script("printf '" + std::string(130, 'a') + "\\303\\251\\303\\251' >&2; exit 3\n"));
  auto r = run_mechanical({{"maintain", {"maintain"}}});
  EXPECT_EQ(r[0].second, "failed: 3: " + std::string(120, 'a'));

  // The bound in force is 1 second, yet the status says 600, because the text names the standard
  // bound and not the overridden one. With exec the sleep replaces the shell, so the process that
  // is timed out is the sleep itself.
  LegSeam slow(leg_script("exec sleep 30\n"), 1);
  r = run_mechanical({{"maintain", {"maintain"}}});
  EXPECT_EQ(r[0].second, "failed: TimeoutExpired: timed out after 600 seconds");

  // Failing to find the program and failing to start it both end as an OSError status for the leg,
  // not as an error of the whole run. The second message is checked by prefix only, since its tail
  // depends on the system.
  testing::set_self_program(Result<fs::path, std::string>(Err(std::string("No such file or directory"))));
  r = run_mechanical({{"archive", {"archive"}}});
  EXPECT_EQ(r[0].second, "failed: OSError: No such file or directory");
  LegSeam missing(t::tree() / "no-such-program");
  r = run_mechanical({{"archive", {"archive"}}});
  EXPECT_EQ(r[0].second.rfind("failed: OSError: ", 0), 0u) << r[0].second;
}

TEST(GroomPass, DryRunAheadOfTheSettingsAndTheEnabledForms) {
  // Grooming is switched off here, yet the dry run still answers, which shows that it returns
  // before the setting is consulted.
  t::write_file(t::tree() / "settings.yaml", "groom:\n  enabled: false\n");
  t::EnvScope env({{"JIV_CONFIG", (t::tree() / "settings.yaml").string()}});
  GroomRequest dry = request();
  dry.dry_run = true;
  Json r = groom_pass(dry);
  EXPECT_EQ(r["status"], "dry-run");
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  // The order of the keys is part of the check, so adding or moving a field in the record breaks
  // this test.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "day", "key", "model", "brief", "mechanical"}));
  EXPECT_EQ(r["key"], "groom:2024-06-01");
  EXPECT_EQ(r["mechanical"].dump(),
            R"({"archive":"pending","reconcile":"pending","maintain":"pending","relatedness":"pending"})");

  // Another holder has today's claim: an enabled pass stops there, a disabled one before it.
  claims::AcquireOpts opts;
  // The foreign claim has to stay live for the whole loop below. It also keeps the enabled forms
  // from running legs or spawning a worker, so the status alone tells which gate stopped the pass.
  opts.ttl_ms = 60'000;
  ASSERT_TRUE(claims::acquire_with_session_witness("groom:2024-06-01", "someone-else", opts, nullptr).acquired());
  // Numbers count as enabled only when they equal 1, so 2 and 1.5 disable. Strings are compared
  // without regard to case or outer blanks, as " Yes " shows. A null, a missing key and a list
  // leave the default, which is enabled.
  const std::pair<const char*, const char*> forms[] = {
      {"enabled: false", "disabled"}, {"enabled: 2", "disabled"},   {"enabled: \"off\"", "disabled"},
      {"enabled: 1.5", "disabled"},   {"enabled: \" Yes \"", "already-ran"}, {"enabled: null", "already-ran"},
      {"enabled: 1", "already-ran"},  {"other: 1", "already-ran"},   {"enabled: [1]", "already-ran"},
  };
  for (const auto& [line, want] : forms) {
    t::write_file(t::tree() / "settings.yaml", std::string("groom:\n  ") + line + "\n");
    Json got = groom_pass(request());
    EXPECT_EQ(got["status"], want) << line;
    if (got["status"] == "disabled") {
      EXPECT_EQ(got["detail"], "config.groom.enabled is false");
    }
  }
}

TEST(GroomPass, DispatchOutcomesAndTheDayClaim) {
  t::JivStandIn jiv;
  LegSeam seam(leg_script(kAllOk));
  // The receipt must be picked out of noisy output: a plain line and a broken JSON line come
  // before the usable one. Its id is the number 42, which the record carries as the text "42".
  t::write_file(t::tree() / "fake" / "answers" / "agents-spawn",
                "spawning\n{\"short_id\" broken\n{\"name\":\"w\",\"short_id\":42}\n");
  Json r = groom_pass(request());
  EXPECT_EQ(r["status"], "dispatched") << r.dump();
  EXPECT_EQ(r["short_id"], "42");
  EXPECT_FALSE(r.contains("degraded_legs"));
  EXPECT_FALSE(r.contains("short_id_lost"));
  EXPECT_EQ(r["mechanical"]["archive"], "ok (archived 2, held back 1)");
  ASSERT_EQ(spawns(), 1u);
  const Json argv = fake_calls().back()["argv"];
  // The positions below depend on the exact argument list: 7 is the model, 9 the working
  // directory, 13 the dispatch name and 14 the brief. A new spawn option shifts them.
  ASSERT_EQ(argv.size(), 15u);
  EXPECT_EQ(argv[7], "m1");
  EXPECT_EQ(argv[9], t::tree().string());
  EXPECT_EQ(argv[13], "gr-th-backlog-2024-06-01") << "the dispatch name";
  EXPECT_NE(argv[14].get<std::string>().find("archive ok (archived 2, held back 1), reconcile ok (re-parented 0)"),
            std::string::npos);

  // The same day again: nothing runs.
  fs::remove(t::tree() / "legs.log");
  EXPECT_EQ(groom_pass(request()).dump(), R"({"status":"already-ran","day":"2024-06-01","key":"groom:2024-06-01"})");
  // The log was removed just before the second pass, so its absence proves that no leg started.
  EXPECT_FALSE(fs::exists(t::tree() / "legs.log"));
  EXPECT_EQ(spawns(), 1u);
}

TEST(GroomPass, RefusedKilledAndUnstartableSpawns) {
  LegSeam seam(leg_script(kAllOk), 600, 1);
  GroomRequest req = request();
  {
    t::JivStandIn jiv(Vars{{"FAKE_JIV_EXIT", "3"}, {"FAKE_JIV_STDERR", std::string(300, 'r')}});
    Json r = groom_pass(req);
    EXPECT_EQ(r["status"], "failed");
    // The limit covers the whole detail, prefix included, so only part of the 300 characters of
    // stderr survives.
    EXPECT_EQ(r["detail"].get<std::string>().size(), 200u);
    EXPECT_EQ(r["detail"].get<std::string>().rfind("jiv agents spawn exited 3: ", 0), 0u) << r["detail"];
    EXPECT_EQ(r["released"], false);
    EXPECT_EQ(groom_pass(req)["status"], "already-ran") << "a refused spawn keeps the claim";
  }
  // Each refused or killed spawn keeps its day's claim, so the next case needs a fresh day.
  req.day = year_month_day{year(2024), month(6), day(2)};
  {
    t::JivStandIn jiv(Vars{{"FAKE_JIV_DELAY_MS", "30000"}});
    Json r = groom_pass(req);
    // The 30 second delay overruns the 1 second bound, but the message names the standard 1920
    // seconds.
    EXPECT_EQ(r["detail"], "jiv agents spawn killed after 1920s");
    EXPECT_EQ(r["released"], false);
  }
  req.day = year_month_day{year(2024), month(6), day(3)};
  {
    // A program that cannot be started has certainly spawned no worker, and the claim is given
    // back. That is why the next block can reuse June 3.
    t::EnvScope env({{"JIV_BIN", (t::tree() / "no-jiv").string()}});
    Json r = groom_pass(req);
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["released"], true);
    std::vector<std::string> keys;
    for (auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "day", "detail", "mechanical", "released"}));
  }
  {
    t::JivStandIn jiv;  // no receipt: the short id is lost
    fs::remove(t::tree() / "legs.log");
    // The two tests come ahead of the normal body, so maintain and archive exit before writing to
    // the log. Reconcile and relatedness still write to it, which shows that one failing leg does
    // not stop the later ones. This seam also puts the spawn bound back to 1920 seconds.
    LegSeam broken(leg_script("[ \"$2\" = maintain ] && exit 2\n[ \"$2\" = archive ] && exit 9\n" + std::string(kAllOk)));
    Json r = groom_pass(req);
    EXPECT_TRUE(fs::exists(t::tree() / "legs.log")) << "the released day runs again";
    EXPECT_EQ(r["status"], "degraded");
    EXPECT_EQ(r["degraded_legs"], Json::array({"archive", "maintain"}));
    EXPECT_EQ(r["short_id"], "unknown");
    EXPECT_EQ(r["short_id_lost"], true);
  }
}

// ---- the verb ----

t::Captured groom_words(std::vector<std::string> words) {
  // The verb runs inside the test process, so the environment, clock and leg overrides held by the
  // caller apply to it.
  return t::captured_stdio([&] { return run_groom(words); });
}

std::string usage(const std::string& msg) {
  return "Usage: jiv backlog groom [OPTIONS]\nTry 'jiv backlog groom -h' for help.\n\nError: " + msg + "\n";
}

TEST(GroomVerb, UsageErrors) {
  // Words are read from left to right and the first problem ends the parse, so "--bogus" wins over
  // a later "-h", and further down "-h" wins over a later "--bogus". An unknown long option is
  // named without its value, but "-m=x" is named whole. An empty word counts as an extra argument.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus", "-h"}, "No such option: --bogus"},
      {{"--age="}, "Invalid value for '--age': '' is not a valid integer."},
      {{"--hour", "2.5"}, "Invalid value for '--hour': '2.5' is not a valid integer."},
      {{"-m=x"}, "No such option: -m=x"},
      {{"--foo=bar"}, "No such option: --foo"},
      {{"-m"}, "Option '--model' requires an argument."},
      {{"--age"}, "Option '--age' requires an argument."},
      {{""}, "Got unexpected extra argument ()"},
      {{"--check", "today"}, "Got unexpected extra argument (today)"},
  };
  for (const auto& [words, msg] : cases) {
    auto r = groom_words(words);
    EXPECT_EQ(r.code, 2) << msg;
    EXPECT_EQ(r.err, usage(msg));
  }
  auto h = groom_words({"-h", "--bogus"});
  EXPECT_EQ(h.code, 0);
  EXPECT_TRUE(h.out.ends_with("  -h, --help         Show this message and exit.\n")) << h.out;
  // "-5" is taken as the value of "--age" although it looks like an option.
  auto dry = groom_words({"--age", "-5", "-N", "--model=opus"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  auto j = json_text::parse(dry.out);
  ASSERT_TRUE(j) << dry.out;
  EXPECT_EQ((*j)["model"], "opus");
  EXPECT_EQ((*j)["status"], "dry-run");
  EXPECT_EQ(dry.out.rfind("{\n  \"status\": \"dry-run\",\n", 0), 0u) << dry.out;
}

TEST(GroomVerb, CheckFreshness) {
  {
    // Without a claims root or a home there is nowhere to look for claims, so the state is unknown
    // and not "never". The check also takes precedence over the install option given beside it.
    t::EnvScope env({{"JIV_CLAIMS_ROOT", std::nullopt}, {"HOME", std::nullopt}});
    auto r = groom_words({"--check", "--install-agent"});
    EXPECT_EQ(r.out, "{\"state\": \"unknown\", \"hours\": null}\n");
    EXPECT_EQ(r.code, 1);
  }
  auto never = groom_words({"--check"});
  EXPECT_EQ(never.out, "{\"state\": \"never\", \"hours\": null}\n");
  // Exit code 0 stands for no recorded pass or one more than 48 hours old. Exactly 48 hours and an
  // unknown state both give 1.
  EXPECT_EQ(never.code, 0);
  claims::AcquireOpts opts;
  opts.ttl_ms = 60'000;
  auto got = claims::acquire_with_session_witness("groom:2024-06-01", "groom:1", opts, nullptr);
  ASSERT_TRUE(got.acquired());
  // The clock is set from the time stored in the claim, not from the test's own reading, so the
  // age is exactly 48 hours. The claim's 60 second lifetime is long over by then and it still
  // counts as a run.
  const auto at = time_text::Clock::time_point(milliseconds(std::get<0>(got.value).record.acquired_at));
  time_text::testing::FixedClock clock(at + hours(48));
  auto due = groom_words({"--check"});
  EXPECT_EQ(due.out, "{\"state\": \"ran\", \"hours\": 48.0}\n");
  EXPECT_EQ(due.code, 1);
  // 36 ms is 36 / 3,600,000 = 0.00001 hours, just enough to cross the strict limit and turn the
  // exit code from 1 to 0.
  clock.advance(milliseconds(36));
  auto later = groom_words({"--check"});
  auto rec = json_text::parse(later.out);
  ASSERT_TRUE(rec) << later.out;
  EXPECT_EQ((*rec)["state"], "ran");
  EXPECT_NEAR((*rec)["hours"].get<double>(), 48.00001, 1e-9) << later.out;
  EXPECT_EQ(later.code, 0);
}

// Compared byte for byte, including the comments inside the XML. The ampersand and angle brackets
// appear escaped, and hour 25 is written as given, so the renderer does no range check.
const char* kExpectedPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<!--\n"
    "  Daily backlog grooming pass: mechanical legs then one Sonnet judgment worker.\n"
    "  Firing twice is harmless - the UTC-day claim makes the second run a no-op.\n"
    "-->\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "  <key>Label</key>\n"
    "  <string>local.jiv.groom</string>\n"
    "\n"
    "  <key>ProgramArguments</key>\n"
    "  <array>\n"
    "    <string>/opt/j&amp;v/jiv</string>\n"
    "    <string>backlog</string>\n"
    "    <string>groom</string>\n"
    "  </array>\n"
    "\n"
    "  <!-- launchd launches with a minimal PATH; capture install-time PATH so\n"
    "       jiv / gh / claude resolve without a login shell. -->\n"
    "  <key>EnvironmentVariables</key>\n"
    "  <dict>\n"
    "    <key>PATH</key>\n"
    "    <string>/a:/b</string>\n"
    "    <key>HOME</key>\n"
    "    <string>/h</string>\n"
    "  </dict>\n"
    "\n"
    "  <key>StartCalendarInterval</key>\n"
    "  <dict>\n"
    "    <key>Hour</key>\n"
    "    <integer>25</integer>\n"
    "    <key>Minute</key>\n"
    "    <integer>0</integer>\n"
    "  </dict>\n"
    "\n"
    "  <key>RunAtLoad</key>\n"
    "  <false/>\n"
    "\n"
    "  <key>ProcessType</key>\n"
    "  <string>Standard</string>\n"
    "\n"
    "  <!-- A repo root, not $HOME: maintain's validity sweep resolves its git\n"
    "       evidence root from the cwd, and from a non-repo it records every symbol\n"
    "       \"unavailable\" while the leg still reports ok. -->\n"
    "  <key>WorkingDirectory</key>\n"
    "  <string>/w/&lt;x&gt;</string>\n"
    "\n"
    "  <key>StandardOutPath</key>\n"
    "  <string>/h/.jiv/logs/groom.out.log</string>\n"
    "\n"
    "  <key>StandardErrorPath</key>\n"
    "  <string>/h/.jiv/logs/groom.err.log</string>\n"
    "</dict>\n"
    "</plist>\n";

TEST(GroomAgent, RenderedPropertyListByteForByteAndAsXml) {
  const std::string text =
      render_plist("/opt/j&v/jiv", "/a:/b", "/h", "/w/<x>", 25, "/h/.jiv/logs/groom.out.log", "/h/.jiv/logs/groom.err.log");
  EXPECT_EQ(text, kExpectedPlist);
  t::write_file(t::tree() / "p.plist", text);
  // The standard XML parser reads it, and the values come back unescaped.
  auto parsed = t::run({"/usr/bin/python3", "-c",
                        "import sys, xml.etree.ElementTree as E\n"
                        "d = E.parse(sys.argv[1]).getroot().find('dict')\n"
                        "kids = list(d)\n"
                        "print(kids[3][0].text, kids[13].text, kids[7][1].text)\n",
                        (t::tree() / "p.plist").string()});
  // The indexes count keys and values alike: child 3 is the argument array, child 7 the calendar
  // dictionary with the hour second, and child 13 the work directory. Comments do not count,
  // because this parser drops them.
  EXPECT_EQ(parsed.exit_code, 0) << parsed.err;
  EXPECT_EQ(parsed.out, "/opt/j&v/jiv /w/<x> 25\n");
  // An end beyond the text is accepted and the first of two elements is returned. Starting at 2
  // skips the opening tag at 1, so nothing is found, and neither is an element without its closing
  // tag.
  EXPECT_EQ(element_after("a<i>1</i><i>2</i>", 0, 100, "i"), "1");
  EXPECT_EQ(element_after("a<i>1</i>", 2, 9, "i"), std::nullopt);
  EXPECT_EQ(element_after("<i>1", 0, 4, "i"), std::nullopt);
}

std::vector<std::vector<std::string>> launchctl_log() {
  std::vector<std::vector<std::string>> out;
  for (const Json& c : fake_calls())
    if (c["program"] == "launchctl") out.push_back(c["argv"].get<std::vector<std::string>>());
  return out;
}

TEST(GroomAgent, InstallTwiceRefreshAndEscapedWorkDirectory) {
  const fs::path home = t::tree() / "home";
  const fs::path bin = t::tree() / "bin";
  fs::create_directories(bin);
  t::write_file(bin / "jiv", "#!/bin/sh\n");
  ::chmod((bin / "jiv").c_str(), 0755);
  const fs::path work = t::tree() / "w&rk";
  fs::create_directories(work);
  // The test's own directories lead PATH, so the rendered program is the jiv written above and
  // registration reaches the recording launchctl.
  t::EnvScope env({{"HOME", home.string()},
                   {"PATH", bin.string() + ":" + t::fake_bin("launchctl").parent_path().string() + ":/usr/bin:/bin"},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                   {"JIV_REPO_ROOT", work.string()}});
  const std::string uid = std::to_string(::getuid());
  const fs::path plist = home / "Library/LaunchAgents/local.jiv.groom.plist";

  // Refresh takes precedence over install. With no property list on disk it reports a skip, exits
  // 0 and creates nothing.
  auto none = groom_words({"--refresh-agent", "--install-agent"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "{\n  \"status\": \"skipped\",\n  \"detail\": \"no groom agent installed\"\n}\n");

  auto first = groom_words({"--install-agent", "--hour", "7"});
  EXPECT_EQ(first.code, 0) << first.out;
  auto rec = json_text::parse(first.out);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["status"], "installed");
  EXPECT_EQ((*rec)["hour"], 7);
  EXPECT_EQ((*rec)["workdir"], fs::canonical(work).string());
  EXPECT_TRUE(fs::is_directory(home / ".jiv/logs"));
  const std::string text = t::read_file(plist);
  EXPECT_NE(text.find("<string>" + fs::canonical(work).parent_path().string() + "/w&amp;rk</string>"), std::string::npos);
  EXPECT_NE(text.find("<string>" + (bin / "jiv").string() + "</string>"), std::string::npos);
  // The old agent is removed before the new one is loaded, and the removal is attempted on a first
  // install too.
  EXPECT_EQ(launchctl_log(), (std::vector<std::vector<std::string>>{{"bootout", "gui/" + uid + "/local.jiv.groom"},
                                                                     {"bootstrap", "gui/" + uid, plist.string()}}));

  auto second = groom_words({"--install-agent", "--hour", "7"});
  EXPECT_EQ(second.out, "{\n  \"status\": \"unchanged\",\n  \"detail\": \"plist matches; not re-registered\"\n}\n");
  EXPECT_EQ(launchctl_log().size(), 2u) << "launchd is not touched";

  // The refresh keeps the installed hour and work directory, whatever --hour says.
  t::EnvScope moved({{"JIV_REPO_ROOT", t::tree().string()}});
  t::write_file(bin / "jiv-new", "");
  auto refreshed = groom_words({"--refresh-agent", "--hour", "3"});
  EXPECT_EQ(refreshed.code, 0);
  EXPECT_EQ(refreshed.out, second.out) << "same inputs read back render the same file";

  // An unreadable hour falls back to 2, and the rewrite is registered again.
  std::string bad = text;
  // 20 is the length of "<integer>7</integer>", so exactly that element is replaced.
  bad.replace(bad.find("<integer>7</integer>"), 20, "<integer>x</integer>");
  t::write_file(plist, bad);
  auto fixed = json_text::parse(groom_words({"--refresh-agent"}).out);
  ASSERT_TRUE(fixed);
  EXPECT_EQ((*fixed)["hour"], 2);
  // The environment now names a different root, so this value can only have been read back from
  // the installed file.
  EXPECT_EQ((*fixed)["workdir"], fs::canonical(work).string());
  EXPECT_EQ(launchctl_log().size(), 4u);

  // A work directory that would break the file is refused before anything is written.
  fs::remove(plist);
  t::EnvScope broken(Vars{{"JIV_REPO_ROOT", "/tmp/a\nb"}});
  auto refused = groom_words({"--install-agent"});
  EXPECT_EQ(refused.code, 1);
  // The refusal is a failure record on stdout with exit code 1, unlike usage errors, which go to
  // stderr with 2.
  EXPECT_NE(refused.out.find("work directory holds a line feed or NUL"), std::string::npos) << refused.out;
  EXPECT_FALSE(fs::exists(plist));
}

TEST(GroomAgent, WithoutLaunchctlTheRegistrationFails) {
  const fs::path home = t::tree() / "home";
  t::EnvScope env({{"HOME", home.string()}, {"PATH", "/nonexistent"}, {"JIV_REPO_ROOT", std::nullopt}});
  auto r = groom_words({"--install-agent"});
  EXPECT_EQ(r.code, 1);
  auto rec = json_text::parse(r.out);
  ASSERT_TRUE(rec) << r.out;
  EXPECT_EQ((*rec)["status"], "failed");
  // The failure reported is that of the bootstrap, not of the removal before it. The property list
  // is written before registration, so it stays on disk.
  EXPECT_EQ((*rec)["detail"].get<std::string>().rfind("`launchctl bootstrap gui/", 0), 0u) << r.out;
  EXPECT_TRUE(fs::exists(home / "Library/LaunchAgents/local.jiv.groom.plist"));
}

// Two runs of one day started together: one runs the legs and spawns, the other stops.
TEST(GroomConcurrency, TwoRunsOneDay) {
  fs::create_directories(t::tree() / "fake");
  t::RunOptions opts;
  opts.cwd = t::tree();
  opts.timeout_ms = 600000;
  opts.env = {{"JIV_BIN", t::fake_bin("jiv").string()},
              {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
              {"PATH", t::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
              {"CI", std::nullopt}};
  // The two processes are the real program, whose legs run its own backlog verbs
  // against the test's store: the winner's archive leg sweeps its old node.
  graph_test::seed({Json{{"id", "ab-0001"}, {"title", "old"}, {"status", "done"}, {"completed_at", "2020-01-01T00:00:00Z"}}});
  const std::vector<std::string> argv = {t::bin("jiv-agents").string(), "backlog", "groom", "--age", "30"};
  // Each thread writes only its own result, and both are read after the joins, so no lock is
  // needed.
  t::ProcResult ra, rb;
  std::thread one([&] { ra = t::run(argv, opts); });
  std::thread two([&] { rb = t::run(argv, opts); });
  one.join();
  two.join();
  std::vector<std::string> statuses;
  for (const t::ProcResult* r : {&ra, &rb}) {
    auto j = json_text::parse(r->out);
    ASSERT_TRUE(j) << r->out << r->err;
    statuses.push_back((*j)["status"]);
    if ((*j)["status"] != "already-ran") {
      EXPECT_EQ((*j)["mechanical"]["archive"], "ok (archived 1, held back 0)") << r->out;
    }
  }
  // "already-ran" sorts ahead of "degraded", "dispatched" and "failed", so the loser comes first
  // whichever process won.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses[0], "already-ran") << ra.out << rb.out;
  EXPECT_NE(statuses[1], "already-ran") << ra.out << rb.out;
  EXPECT_EQ(spawns(), 1u);
}

}  // namespace
}  // namespace jiv::backlog::groom
