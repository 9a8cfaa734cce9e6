/*
 * Checks the flag parser, the observer time-out parser and run_core. The run_core tests write a
 * one-group plugin configuration into a scratch tree and start real shell children from it, then
 * compare the packet text and the snapshot's data. They narrow PATH to the system directories and
 * expect the observer to fail to start, so its error comes first in the expected measurement
 * errors.
 */
#include "session/context_hooks/context_run.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::context_hooks {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;

// The verb's own text sits in an unnamed namespace and cannot be reached from here, so this copy
// must be changed along with it.
const char kUsage[] = "usage: jiv-agents context-run --group <name> --plugin-root <dir>\n";

// The second case shows that the flags may come in either order and that the last `--group` wins.
// Accepted cases must all use `/p`, since the root is compared with that fixed value.
TEST(ContextRunVerb, MainArgs) {
  struct Case {
    std::vector<std::string> args;
    std::string group;  // empty: refused with `err`
    std::string err;
  } cases[] = {
      {{"--group", "a", "--plugin-root", "/p"}, "a", ""},
      {{"--plugin-root", "/p", "--group", "a", "--group", "b"}, "b", ""},
      {{"--help"}, "", std::string("context-run: unknown argument `--help`\n") + kUsage},
      {{"--group", "a", "--extra", "x"}, "", std::string("context-run: unknown argument `--extra`\n") + kUsage},
      {{"--group", "a"}, "", kUsage},
      {{"--group", "a", "--plugin-root"}, "", kUsage},
  };
  for (const auto& c : cases) {
    auto r = parse_main_args(c.args);
    if (c.group.empty()) {
      ASSERT_TRUE(std::holds_alternative<ModeAnswer>(r)) << c.err;
      EXPECT_EQ(std::get<ModeAnswer>(r).code, 2);
      EXPECT_EQ(std::get<ModeAnswer>(r).err, c.err);
    } else {
      ASSERT_TRUE(std::holds_alternative<MainArgs>(r));
      EXPECT_EQ(std::get<MainArgs>(r).group, c.group);
      EXPECT_EQ(std::get<MainArgs>(r).plugin_root, "/p");
    }
  }
}

// Cases that expect 3 are the missing or refused texts. The others are compared exactly, and 1e300
// must come back uncut.
TEST(ContextRunVerb, ObserverTimeoutValues) {
  struct Case {
    std::optional<std::string> value;
    double seconds;
  } cases[] = {
      {std::nullopt, 3},    {std::string(" 0.5\t"), 0.5}, {std::string("+2"), 2},      {std::string("0"), 3},
      {std::string("-1"), 3}, {std::string("inf"), 3},    {std::string("NaN"), 3},    {std::string("soon"), 3},
      {std::string(""), 3},   {std::string("1e300"), 1e300}, {std::string("\xff"), 3},
  };
  for (const auto& c : cases) EXPECT_EQ(observer_timeout_from(c.value).count(), c.seconds) << c.value.value_or("-");
  // The huge figure is held at a day when the wait is set.
  EXPECT_EQ(bounded_timeout(observer_timeout_from(std::string("1e300"))), std::chrono::hours(24));
}

// A plugin root whose one group runs `producers` (JSON array text).
fs::path plugin(const std::string& producers, const std::string& extra = "") {
  // `extra` is placed just before the `producers` key, so any text given there must be whole JSON
  // members ending in a comma.
  const fs::path root = t::tree() / "plugin";
  t::write_file(root / "hooks" / "context-hooks.json",
                R"({"groups":{"start":{"harness":"claude","event":"SessionStart",)" + extra +
                    R"("producers":)" + producers + "}}}");
  return root;
}

// The role and the producer time-out keep their CoreInput defaults; a test that needs another
// value sets it on the returned input.
CoreInput input_for(const fs::path& root, std::string payload) {
  CoreInput in;
  in.payload = std::move(payload);
  in.group = "start";
  in.plugin_root = root;
  in.cwd = t::tree();
  in.observer_timeout = 5s;
  return in;
}

TEST(ContextRunVerb, ProducersRunTogether) {
  // Each producer marks its start, then waits for all eight marks: run one
  // after another, the first would wait alone until its time-out.
  const fs::path marks = t::tree() / "marks";
  fs::create_directories(marks);
  std::string producers = "[";
  // A script gives up after 300 waits of 0.1 seconds, at least 30 seconds, and then prints
  // nothing, so a run without overlap shows up as missing text.
  for (int i = 0; i < 8; ++i) {
    if (i) producers += ",";
    producers += R"({"id":"p)" + std::to_string(i) + R"(","argv":["sh","-c",)" +
                 json_text::quote("touch '" + marks.string() + "/" + std::to_string(i) +
                                  "'; n=0; while [ $(ls '" + marks.string() +
                                  "' | wc -l) -lt 8 ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done; "
                                  "[ $n -lt 300 ] && echo together" + std::to_string(i)) +
                 "]}";
  }
  producers += "]";
  t::EnvScope path({{"PATH", std::string("/usr/bin:/bin")}});
  CoreResult r = run_core(input_for(plugin(producers), R"({"session_id":"s1"})"));
  ASSERT_FALSE(r.config_error) << *r.config_error;
  // The texts are expected in configuration order, p0 to p7, although the children may finish in
  // any order. The blank line between two of them appears as escaped line feeds inside the JSON
  // string.
  std::string want = R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":")";
  for (int i = 0; i < 8; ++i) want += (i ? "\\n\\ntogether" : "together") + std::to_string(i);
  EXPECT_EQ(r.output.text, want + "\"}}");
  ASSERT_TRUE(r.output.snapshot);
  // A failed observer costs only its own cells: the packet above is still whole and the failure is
  // recorded here.
  EXPECT_EQ((*r.output.snapshot)["data"]["measurement_errors"][0], "native-manifest: spawn failed: entity not found");
}

TEST(ContextRunVerb, CoreRunFaultsAndSelection) {
  t::EnvScope path({{"PATH", std::string("/usr/bin:/bin")}});
  // A group that cannot be loaded ends the run before any producer starts, hence no text and no
  // snapshot.
  CoreResult missing = run_core(input_for(t::tree() / "nowhere", "{}"));
  ASSERT_TRUE(missing.config_error);
  EXPECT_EQ(missing.output.text, "");
  EXPECT_FALSE(missing.output.snapshot);

  const fs::path root = plugin(R"([{"id":"r","argv":["sh","-c","echo resumed $JIV_SESSION_ROLE"],"sources":["resume"]},
                                 {"id":"s","argv":["sh","-c","echo started"],"sources":["startup"]},
                                 {"id":"slow","argv":["sleep","30"],"sources":["startup"]}])");
  // Only `r` lists `resume`, so neither the `startup` producer nor the 30 second sleeper is
  // started.
  CoreInput in = input_for(root, R"({"source":"resume"})");
  CoreResult resumed = run_core(in);
  EXPECT_EQ(resumed.output.text,
            R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"resumed user"}})");
  EXPECT_FALSE(resumed.output.snapshot) << "no session id";

  // This payload names no source, and the run is expected to treat it as `startup`, which selects
  // `s` and `slow`.
  in.payload = R"({"session_id":"s9"})";
  // The limit cuts the sleeper off after a second; the text of `s` must still reach the packet.
  in.producer_timeout = 1s;
  CoreResult started = run_core(in);
  EXPECT_EQ(started.output.text,
            R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"started"}})");
  ASSERT_TRUE(started.output.snapshot);
  const auto& d = (*started.output.snapshot)["data"];
  EXPECT_EQ(d["entry_state"], "startup");
  EXPECT_EQ(d["measurement_timeouts"], 1);
  // Index 0 holds the observer's start failure, so the producer's error comes second.
  EXPECT_EQ(d["measurement_errors"][1], "slow: timed out after 1s");
}

}  // namespace
}  // namespace jiv::context_hooks
