#include "drivers/claude_bg/bg_launch.h"

#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "drivers/claude/launch_text.h"
#include "drivers/claude/testing/fake_supervisor.h"
#include "os/process_proof/process_proof.h"

namespace jiv::claude_ask {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Args = std::vector<std::string>;

TEST(ClaudeBgArgv, OrderOfFlagsAndTheSeed) {
  HarnessFlags flags;
  flags.add_dir = "/extra";
  flags.harness_args = {"--verbose"};
  EXPECT_EQ(build_argv("w", "do it", false, "opus", "plan", "high", flags),
            (Args{"claude", "--bg", "--name", "w", "--permission-mode", "plan", "--effort", "high", "--add-dir",
                  "/extra", "--verbose", "--model", "opus", "--", "do it"}));
  // An empty model or mode adds no flag, just like an absent one, but an empty seed still travels
  // as its own argument behind the double dash.
  EXPECT_EQ(build_argv("w", "", false, "", "", std::nullopt, {}), (Args{"claude", "--bg", "--name", "w", "--", ""}));
  // With long_seed set, the seed and the double dash both stay out of the list, whatever the
  // seed's length.
  EXPECT_EQ(build_argv("w", "long", true, std::nullopt, std::nullopt, std::nullopt, {}),
            (Args{"claude", "--bg", "--name", "w"}));
  // A seed never exceeds what one exec argument can hold.
  EXPECT_LE(bg_inline_seed_limit(), kMaxExecArgBytes);
  EXPECT_LE(bg_inline_seed_limit(), kBgPlatformSeedLimit);
}

// The whole text is written before anything reads it, so it has to fit the pipe's buffer or the
// write would block. Closing the write end gives the scan its end of input; the scan closes the
// read end itself.
ShortIdScan scan_text(const std::string& text) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  EXPECT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  return scan_stdout_for_short_id(p[0]);
}

TEST(ClaudeBgScan, FirstShortIdLineWinsAndEverythingBeforeIsKept) {
  // Two id lines are offered: the scan must return the first and stop there, so the ffffffff line
  // shows up in neither the id nor the output.
  auto s = scan_text(
      "starting\nwarming up\nbackgrounded \xc2\xb7 0a1b2c3d \xc2\xb7 w\nbackgrounded \xc2\xb7 ffffffff \xc2\xb7 x\n");
  EXPECT_EQ(s.short_id, "0a1b2c3d");
  EXPECT_EQ(s.output, "starting\nwarming up\nbackgrounded \xc2\xb7 0a1b2c3d \xc2\xb7 w\n");
  // Colour codes and a carriage return around the line must not hide the id.
  EXPECT_EQ(scan_text("\x1b[32mbackgrounded \xc2\xb7 0a1b2c3d \xc2\xb7 w\x1b[0m\r\n").short_id, "0a1b2c3d");
  // Upper-case hex is no short id, and neither is an id without the second separator and the name
  // after it.
  EXPECT_FALSE(scan_text("backgrounded \xc2\xb7 0A1B2C3D \xc2\xb7 w\n").short_id);
  EXPECT_FALSE(scan_text("backgrounded \xc2\xb7 0a1b2c3d\n").short_id);
  // A last line without a newline is kept as it came, with none added.
  auto none = scan_text("no id here");
  EXPECT_FALSE(none.short_id);
  EXPECT_EQ(none.output, "no id here");
  // The byte 0xff never occurs in UTF-8. The bad line is left out of the output, and the valid id
  // line behind it is not reached.
  auto bad = scan_text("ok\n\xff\xfe\nbackgrounded \xc2\xb7 0a1b2c3d \xc2\xb7 w\n");
  EXPECT_FALSE(bad.short_id);  // the scan stops at a line that is not UTF-8
  EXPECT_EQ(bad.output, "ok\n");
}

// The stand-in as `claude`, its calls logged in the tree, a supervisor of its own.
struct StandIn {
  t::EnvScope env{{{"JIV_CLAUDE_BIN", t::fake_bin("claude").string()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                   {"JIV_FAKE_LOG_ENV", "JIV_AGENT_SELF,JIV_AGENT_HARNESS"},
                   {"JIV_CLAUDE_DAEMON_DIR", (t::tree() / "d").string()}}};
  void knob(const std::string& name, const std::string& value) {
    t::write_file(t::tree() / "fake" / "knobs" / name, value);
  }
  std::vector<json_text::Json> bg_calls() const {
    std::vector<json_text::Json> out;
    std::ifstream in(t::tree() / "fake" / "calls.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto v = json_text::parse(line);
      if (v && !(*v)["argv"].empty() && (*v)["argv"][0] == "--bg") out.push_back(*v);
    }
    return out;
  }
};

BgLaunch launch_of(const std::string& message) {
  BgLaunch l;
  l.name = "w1";
  l.message = message;
  l.cwd = t::tree();
  l.timeout = std::chrono::seconds(30);
  return l;
}

TEST(ClaudeBgCreate, StartsAJobAndReturnsItsShortId) {
  StandIn s;
  claude_testing::FakeSupervisor sup(t::tree() / "d");
  ASSERT_TRUE(sup.up());
  // The preamble comes before the id line, so this launch also shows that earlier lines are read
  // past and kept in the output.
  s.knob("FAKE_CLAUDE_BG_PREAMBLE", "warming up");
  auto r = bg_create(launch_of("hello there"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->short_id.size(), 8u);
  EXPECT_EQ(r->output, "warming up\nbackgrounded \xc2\xb7 " + r->short_id + " \xc2\xb7 w1\n");
  auto calls = s.bg_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], json_text::Json::parse(R"(["--bg","--name","w1","--","hello there"])"));
  EXPECT_EQ(calls[0]["cwd"], t::tree().string());
  // launch_of sets no overlay, so these values reach the child without the caller passing them.
  EXPECT_EQ(calls[0]["env"]["JIV_AGENT_SELF"], "w1");
  EXPECT_EQ(calls[0]["env"]["JIV_AGENT_HARNESS"], "claude");
  EXPECT_TRUE(fs::exists(t::tree() / "home" / ".claude" / "jobs" / r->short_id / "state.json"));
}

TEST(ClaudeBgCreate, ARouteProviderIsBlankedByASettingsFileAfterTheName) {
  StandIn s;
  claude_testing::FakeSupervisor sup(t::tree() / "d");
  ASSERT_TRUE(sup.up());
  t::EnvScope route("JIV_ROUTE_PROVIDER", "zai");
  auto r = bg_create(launch_of("hi"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Seven arguments: --bg, --name, w1, --settings, the file's path, the double dash and the seed.
  auto argv = s.bg_calls().back()["argv"].get<Args>();
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv[3], "--settings");
  auto settings = json_text::parse(t::read_file(argv[4]));
  ASSERT_TRUE(settings.has_value()) << argv[4];
  EXPECT_EQ((*settings)["env"]["JIV_ROUTE_PROVIDER"], "");
  EXPECT_EQ(Args(argv.begin() + 5, argv.end()), (Args{"--", "hi"}));
  // A route in the overlay is the launch's own: no scrub file then.
  auto l = launch_of("hi");
  // JIV_ROUTE_PROVIDER is still set here, so the overlay alone makes the difference.
  l.overlay = {{"ANTHROPIC_BASE_URL", "https://example.invalid"}};
  ASSERT_TRUE(bg_create(l).has_value());
  EXPECT_EQ(s.bg_calls().back()["argv"], json_text::Json::parse(R"(["--bg","--name","w1","--","hi"])"));
}

TEST(ClaudeBgCreate, SeedsPastTheArgumentCapGoThroughStdin) {
  StandIn s;
  claude_testing::FakeSupervisor sup(t::tree() / "d");
  ASSERT_TRUE(sup.up());
  // The sizes are the last one that fits the argument list, the first that does not, and 300000,
  // which is also above kBgPlatformSeedLimit (204800).
  for (std::size_t size : {bg_inline_seed_limit(), bg_inline_seed_limit() + 1, std::size_t{300000}}) {
    std::string seed(size, 'x');
    auto r = bg_create(launch_of(seed));
    ASSERT_TRUE(r.has_value()) << size << ": " << r.error().message();
    auto calls = s.bg_calls();
    const auto& argv = calls.back()["argv"];
    if (size <= bg_inline_seed_limit()) {
      EXPECT_EQ(argv.size(), 5u);
      EXPECT_EQ(argv[4].get<std::string>().size(), size);
    } else {
      EXPECT_EQ(argv, json_text::Json::parse(R"(["--bg","--name","w1"])")) << size;
      // The call log shows only that the seed left the argument list; the length of the recorded
      // intent shows that all of it arrived.
      auto state = json_text::parse(t::read_file(t::tree() / "home/.claude/jobs" / r->short_id / "state.json"));
      EXPECT_EQ((*state)["intent"].get<std::string>().size(), size);
    }
  }
}

TEST(ClaudeBgCreate, FailuresOfTheProgram) {
  // The temp dir is this test's own tree, so the built stand-in is never taken for a
  // test fixture that may birth its own supervisor, wherever the build lies.
  t::EnvScope tmp("TMPDIR", t::tree().string());
  // parse_failure picks the expected error kind, and code matters only for BgExited. For a parse
  // failure text is the entire output, so 300 characters of garbage must come back cut to 200; for
  // an exit it is only a prefix.
  struct Case {
    const char* label;
    std::map<std::string, std::string> knobs;
    bool parse_failure;
    std::int32_t code;
    std::string text;
  } cases[] = {
      {"garbage", {{"FAKE_CLAUDE_BG_GARBAGE", std::string(300, 'g')}}, true, 0, std::string(200, 'g')},
      {"exit", {{"FAKE_CLAUDE_BG_EXIT", "3"}, {"FAKE_CLAUDE_BG_STDERR", "boom"}}, false, 3, "boom"},
      {"crash", {{"FAKE_CLAUDE_BG_CRASH", "1"}}, false, 1, ""},
      {"no supervisor", {{"FAKE_CLAUDE_BG_ACK_MS", "30"}}, false, 1, "claude --bg: no claude daemon is serving "},
  };
  for (const auto& c : cases) {
    StandIn s;
    // The cases share one tree, so knobs left by the case before would otherwise still apply.
    fs::remove_all(t::tree() / "fake" / "knobs");
    for (const auto& [k, v] : c.knobs) s.knob(k, v);
    auto r = bg_create(launch_of("hi"));
    ASSERT_FALSE(r.has_value()) << c.label;
    if (c.parse_failure) {
      const auto* p = std::get_if<AskError::ShortIdParse>(&r.error().v);
      ASSERT_NE(p, nullptr) << c.label;
      EXPECT_EQ(p->output, c.text);
    } else {
      const auto* e = std::get_if<AskError::BgExited>(&r.error().v);
      ASSERT_NE(e, nullptr) << c.label << ": " << r.error().message();
      EXPECT_EQ(e->code, c.code) << c.label;
      EXPECT_EQ(e->output.substr(0, c.text.size()), c.text) << c.label << ": " << e->output;
    }
  }
}

TEST(ClaudeBgCreate, AnArgumentPastTheExecCapIsRefusedBeforeAnythingStarts) {
  StandIn s;
  auto l = launch_of("hi");
  // One byte over the cap, and placed in a flag on purpose: an oversized seed would move to
  // standard input instead of being refused.
  l.flags.harness_args = {std::string(kMaxExecArgBytes + 1, 'a')};
  auto r = bg_create(l);
  ASSERT_FALSE(r.has_value());
  const auto* e = std::get_if<AskError::BgExited>(&r.error().v);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 1);
  EXPECT_EQ(e->output, *exec_arg_refusal("a claude --bg argument", l.flags.harness_args[0]));
  // An empty log shows that the refusal came before the program ran.
  EXPECT_TRUE(s.bg_calls().empty());
}

TEST(ClaudeBgCreate, MissingProgramAndTimeOut) {
  StandIn s;
  {
    t::EnvScope none("JIV_CLAUDE_BIN", (t::tree() / "nowhere" / "claude").string());
    auto r = bg_create(launch_of("hi"));
    ASSERT_FALSE(r.has_value());
    const auto* e = std::get_if<AskError::BgExited>(&r.error().v);
    ASSERT_NE(e, nullptr);
    // create() in bg_spawn.cpp turns this 127 into exit code 14, so the number is part of the
    // contract between the two.
    EXPECT_EQ(e->code, 127);
    EXPECT_EQ(e->output, "claude CLI not found: No such file or directory");
  }
  // The program would take 60 seconds, far beyond the 300 millisecond limit set below.
  s.knob("FAKE_CLAUDE_BG_DELAY_MS", "60000");
  auto l = launch_of("hi");
  l.timeout = std::chrono::milliseconds(300);
  auto r = bg_create(l);
  ASSERT_FALSE(r.has_value());
  const auto* e = std::get_if<AskError::BgExited>(&r.error().v);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 124);
  EXPECT_EQ(e->output, "claude --bg timed out after 0.3s");
  // The slow `claude --bg` itself was killed.
  auto calls = s.bg_calls();
  ASSERT_EQ(calls.size(), 1u);
  auto pid = calls[0]["pid"].get<std::uint32_t>();
  // The 20 seconds allowed are well short of the 60 second delay, so a process left to finish by
  // itself would fail this check.
  EXPECT_TRUE(process_proof::pid_gone_within(pid, std::nullopt, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace jiv::claude_ask
