// The clipboard programs in their order, the OSC 52 sequence with its limit,
// the delivery's fall-back, the PATH lookup, the notices, and the copy route.

#include "mux/clipboard/clipboard.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::clipboard {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// A directory for PATH holding one shell script per named program. Each script
// appends "name args" to <dir>/calls, keeps its input in <dir>/<name>.in, and
// ends as `body` says; every script first checks that its output goes nowhere.
fs::path tool_dir(const std::string& name, const std::vector<std::pair<std::string, std::string>>& tools) {
  const fs::path dir = t::tree() / "clipboard-tools" / name;
  fs::create_directories(dir);
  for (const auto& [tool, body] : tools) {
    // The call is logged before the output check, so a program started with the wrong output still
    // appears in `calls`. Without arguments `$*` is empty, which is why the expected line is
    // "pbcopy " with a trailing space.
    t::write_file(dir / tool,
                  "#!/bin/sh\n"
                  "echo \"" + tool + " $*\" >> \"$(dirname \"$0\")/calls\"\n"
                  "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && [ \"$(readlink /proc/$$/fd/2)\" = /dev/null ] || exit 3\n" +
                      body);
    fs::permissions(dir / tool, fs::perms::owner_all);
  }
  return dir;
}

// The file appears with the first call, so a missing one means that no program ran.
std::string calls_in(const fs::path& dir) { return fs::exists(dir / "calls") ? t::read_file(dir / "calls") : ""; }

// `$0` is the script's own path, so the input lands beside it, for example in <dir>/xclip.in.
constexpr const char* kTakes = "cat > \"$0.in\"\n";

// The spawns record their children in a ledger under the temporary directory: the test's own.
struct TreeTemp {
  TreeTemp() : env("TMPDIR", made()) {}
  static std::string made() {
    // The directory is made before TMPDIR points at it.
    fs::create_directories(t::tree() / "tmp");
    return (t::tree() / "tmp").string();
  }
  t::EnvScope env;
};

// Each case puts only some of the programs in its directory. The recorded calls show that they run
// in table order, that a failure or a signal moves on to the next, and that nothing runs after the
// one that took the text.
TEST(ClipboardTools, TheFirstProgramThatTakesTheTextWins) {
  TreeTemp tmp;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> tools;
    std::optional<std::string> taken;
    std::string calls;
  };
  const std::string big(1 << 20, 'x');  // past any pipe's buffer
  const Case cases[] = {
      {"pbcopy first", {{"pbcopy", kTakes}, {"wl-copy", kTakes}}, "pbcopy", "pbcopy \n"},
      {"failures go on", {{"wl-copy", "cat > /dev/null; exit 1\n"}, {"xclip", kTakes}}, "xclip",
       "wl-copy \nxclip -selection clipboard\n"},
      {"a signal goes on", {{"pbcopy", "kill -9 $$\n"}, {"xsel", kTakes}}, "xsel", "pbcopy \nxsel -i -b\n"},
      {"none takes it", {{"xclip", "exit 2\n"}, {"xsel", "exit 1\n"}}, std::nullopt,
       "xclip -selection clipboard\nxsel -i -b\n"},
      {"no programs", {}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const fs::path dir = tool_dir(c.name, c.tools);
    // The system directories stay on PATH because the scripts themselves need cat, dirname and
    // readlink.
    t::EnvScope path("PATH", dir.string() + ":/usr/bin:/bin");
    EXPECT_EQ(copy_via_tool("héllo"), c.taken) << c.name;
    EXPECT_EQ(calls_in(dir), c.calls) << c.name;
    if (c.taken) {
      EXPECT_EQ(t::read_file(dir / (*c.taken + ".in")), "héllo") << c.name;
    }
  }
  // A program that exits 0 without reading a text its pipe cannot hold has not taken it.
  const fs::path deaf = tool_dir("deaf", {{"pbcopy", "exit 0\n"}, {"wl-copy", kTakes}});
  t::EnvScope path("PATH", deaf.string() + ":/usr/bin:/bin");
  // The write breaks once pbcopy is gone, so its exit 0 does not count.
  EXPECT_EQ(copy_via_tool(big), std::optional<std::string>("wl-copy"));
  // The full size shows that wl-copy was fed from the first byte, not from where the broken write
  // stopped.
  EXPECT_EQ(fs::file_size(deaf / "wl-copy.in"), big.size());
}

// Uses the testkit's xclip in place of a script; what it stores is read back from a file under
// JIV_FAKE_DIR.
TEST(ClipboardTools, TheX11ProgramKeepsTheTextOnlyWithADisplay) {
  TreeTemp tmp;
  const fs::path dir = t::tree() / "clipboard-x11";
  fs::create_directories(dir);
  fs::create_symlink(t::fake_bin("xclip"), dir / "xclip");
  t::EnvScope env({{"PATH", dir.string() + ":/usr/bin:/bin"},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                   {"DISPLAY", ":0"}});
  EXPECT_EQ(copy_via_tool("to the clipboard"), std::optional<std::string>("xclip"));
  EXPECT_EQ(t::read_file(t::tree() / "fake" / "xclip" / "clipboard"), "to the clipboard");
  {
    // Hides DISPLAY for the inner block only; the outer value returns when the block ends.
    t::EnvScope no_display("DISPLAY", std::nullopt);
    EXPECT_EQ(copy_via_tool("lost"), std::nullopt) << "no X server: no program takes it";
  }
  // The refused copy left the earlier text in place.
  EXPECT_EQ(t::read_file(t::tree() / "fake" / "xclip" / "clipboard"), "to the clipboard");
}

// The short texts cover each padding case: none, two '=' and one '='. The long ones sit on either
// side of the limit.
TEST(ClipboardOsc52, TheSequenceCarriesAtMostTheLimitCutAtACharacter) {
  EXPECT_EQ(osc52_payload("").bytes, "\x1b]52;c;\x07");
  EXPECT_EQ(osc52_payload("a").bytes, "\x1b]52;c;YQ==\x07");
  EXPECT_EQ(osc52_payload("ab").bytes, "\x1b]52;c;YWI=\x07");
  EXPECT_EQ(osc52_payload("hello").bytes, "\x1b]52;c;aGVsbG8=\x07");
  // Bytes above 0x7f that are not UTF-8 are encoded as they are: the 6-bit values 63, 63, 59 and
  // 61 give "//79".
  EXPECT_EQ(osc52_payload("\xff\xfe\xfd").bytes, "\x1b]52;c;//79\x07");
  std::string repeated;
  // "aaa" encodes to "YWFh", and 55500 letters are 18500 such groups, so the full payload is 74000
  // characters without padding.
  for (int i = 0; i < 18500; ++i) repeated += "YWFh";
  struct Case {
    const char* name;
    std::string text;
    std::string encoded;
    bool cut;
  };
  // In the last case 55499 letters remain, which is 18499 groups and two letters over. The final
  // "YWFh" therefore becomes "YWE=".
  const Case cases[] = {
      {"at the limit", std::string(kOsc52Limit, 'a'), repeated, false},
      {"one past", std::string(kOsc52Limit + 1, 'a'), repeated, true},
      // The limit falls on the second byte of "é": the whole character is left out.
      {"inside a character", std::string(kOsc52Limit - 1, 'a') + "\xc3\xa9", repeated.substr(0, repeated.size() - 4) + "YWE=",
       true},
  };
  for (const Case& c : cases) {
    const Osc52 seq = osc52_payload(c.text);
    EXPECT_EQ(seq.cut, c.cut) << c.name;
    EXPECT_EQ(seq.bytes, "\x1b]52;c;" + c.encoded + "\x07") << c.name;
  }
}

// Both writers record what they were given, so `written` shows whether the terminal was tried at
// all.
TEST(ClipboardDelivery, ProgramsFirstThenTheSequenceThenFailure) {
  std::vector<std::string> written;
  const TerminalWriter writes = [&](std::string_view b) {
    written.emplace_back(b);
    return 0;
  };
  const TerminalWriter refuses = [&](std::string_view b) {
    written.emplace_back(b);
    return EPIPE;
  };
  const Copier takes = [](std::string_view) { return std::optional<std::string>("wl-copy"); };
  const Copier none = [](std::string_view) { return std::optional<std::string>(); };
  EXPECT_EQ(deliver_with("x", takes, writes), (CopyOutcome{CopyOutcome::Kind::Tool, "wl-copy", false}));
  // Must come before the next delivery, which adds the first entry to the shared list.
  EXPECT_TRUE(written.empty()) << "a program took it: no sequence";
  EXPECT_EQ(deliver_with("hello", none, writes), (CopyOutcome{CopyOutcome::Kind::Osc52, "", false}));
  EXPECT_EQ(written, std::vector<std::string>{"\x1b]52;c;aGVsbG8=\x07"});
  EXPECT_EQ(deliver_with(std::string(kOsc52Limit + 1, 'a'), none, writes), (CopyOutcome{CopyOutcome::Kind::Osc52, "", true}));
  // Any non-zero result from the writer means failure; the errno itself is not kept in the
  // outcome.
  EXPECT_EQ(deliver_with("hello", none, refuses), (CopyOutcome{CopyOutcome::Kind::Failed, "", false}));
}

TEST(ClipboardNotices, CountsCharactersNotBytes) {
  EXPECT_EQ(char_count("\u00e9\u00e8\u00ea\u00eb\u00e0"), 5u) << "five accented letters, ten bytes";
  // The literal is split because a hex escape takes every hex digit after it: "\xffb" would be
  // read as one escape.
  EXPECT_EQ(char_count("a\xff" "b"), 3u) << "a stray byte counts as one";
  EXPECT_EQ(char_count(""), 0u);
  struct Case {
    CopyOutcome outcome;
    std::string notice;
    bool bell;
  };
  const Case cases[] = {
      {{CopyOutcome::Kind::Tool, "xclip", false}, "copied 5 chars", false},
      {{CopyOutcome::Kind::Osc52, "", false}, "copied 5 chars", false},
      {{CopyOutcome::Kind::Osc52, "", true}, "copied 5 chars (truncated to clipboard limit)", false},
      {{CopyOutcome::Kind::Failed, "", false}, "copy failed: no clipboard tool and OSC 52 blocked", true},
  };
  // The count is fixed at 5, so the notices differ only by outcome. A cut copy still counts as a
  // success and does not ring.
  for (const Case& c : cases) {
    EXPECT_EQ(notice_of(5, c.outcome), c.notice);
    EXPECT_EQ(rings(c.outcome), c.bell) << c.notice;
  }
}

TEST(ClipboardLookup, ARegularFileOnPathOnly) {
  const fs::path a = t::tree() / "lookup" / "a", b = t::tree() / "lookup" / "b";
  // PATH's first entry holds a directory called wl-copy, so a check for mere existence would
  // wrongly find it.
  fs::create_directories(a / "wl-copy");  // a directory of that name
  t::write_file(b / "xsel", "");
  t::EnvScope path("PATH", a.string() + ":" + b.string());
  EXPECT_TRUE(on_path("xsel")) << "in the second entry, executable or not";
  EXPECT_FALSE(on_path("wl-copy")) << "only a directory";
  EXPECT_FALSE(on_path("pbcopy"));
  // Shadows the earlier PATH scope, so the same lookup that succeeded above now has no PATH to
  // search.
  t::EnvScope unset("PATH", std::nullopt);
  EXPECT_FALSE(on_path("xsel"));
}

// Clears the process-wide route even when an assertion ends the test early. The callbacks refer to
// the test's local variables and must not be reachable from a later copy.
struct RouteGuard {
  ~RouteGuard() { install(Route{}); }
};

TEST(ClipboardCopy, RunsOffTheCallerAndLandsTheWholeCount) {
  RouteGuard guard;
  EXPECT_FALSE(copy("nothing attached")) << "no route: nothing is copied";
  std::vector<std::function<void()>> started;
  std::vector<std::pair<std::size_t, CopyOutcome>> landed;
  std::vector<std::string> written;
  Route r;
  // Declines every text, which forces the delivery onto the OSC 52 path.
  r.copier = [](std::string_view) { return std::optional<std::string>(); };
  r.terminal = [&](std::string_view b) {
    written.emplace_back(b);
    return 0;
  };
  r.land = [&](std::size_t n, CopyOutcome o) { landed.emplace_back(n, std::move(o)); };
  // Keeps the task without running it, so the test can look at the state between the call to copy
  // and the delivery.
  r.spawn = [&](std::function<void()> task) { started.push_back(std::move(task)); };
  install(r);
  std::string text;
  // 55500 two-byte characters make 111000 bytes. The limit falls between two characters, so the
  // sequence carries exactly 27750 of them.
  for (std::size_t i = 0; i < kOsc52Limit; ++i) text += "\u00e9";  // twice the limit in bytes
  ASSERT_TRUE(copy(text));
  EXPECT_TRUE(landed.empty()) << "nothing runs on the caller's thread";
  ASSERT_EQ(started.size(), 1u);
  // Runs the delivery here, on the test's own thread, so the results can be read without any
  // waiting.
  started[0]();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].first, kOsc52Limit) << "every character, though the sequence carried half";
  EXPECT_EQ(landed[0].second, (CopyOutcome{CopyOutcome::Kind::Osc52, "", true}));
  ASSERT_EQ(written.size(), 1u);
  // Seven bytes of lead-in (ESC and "]52;c;"), 74000 of base64 and the closing BEL make 74008.
  EXPECT_EQ(written[0].size(), 7 + kOsc52Limit / 3 * 4 + 1);
  // A route with an empty `terminal` counts as uninstalled, so the next copy is refused.
  install(Route{});
  EXPECT_FALSE(copy("detached again"));
}

}  // namespace
}  // namespace jiv::clipboard
