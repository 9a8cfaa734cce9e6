/*
 * Runs real child programs, mostly short shell scripts, through run_producer and wait_bounded and
 * checks what comes back. The helpers build a one-script producer and run it with a fixed plugin
 * root, role and payload, so a case states only its script and the expected status, text, message
 * and error. The later tests cover large input and output, time-outs and process cleanup, and they
 * need a POSIX shell and /proc.
 */
#include "session/context_hooks/producers.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/text/text.h"

namespace jiv::context_hooks {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;

// The script is an argv element, so a plugin-root placeholder inside it would be expanded before
// the shell sees it.
Producer sh(const std::string& script) {
  Producer p;
  p.id = "p";
  p.argv = {"sh", "-c", script};
  return p;
}

// The root holds a space on purpose: arguments reach the child without shell splitting, so it must
// arrive intact.
ProducerOut run(const Producer& p, std::string_view payload = "{}", std::chrono::duration<double> timeout = 45s) {
  return run_producer(p, payload, timeout, "/plug root", "lead");
}

TEST(ContextHooksProducers, AnswersAndFaults) {
  struct Case {
    std::string script;
    const char* status;
    std::string text;
    std::string message;
    std::string error;  // a prefix
  } cases[] = {
      {"printf '  lead text\\n\\n\\t\\n'", "observed", "  lead text", "", ""},
      {R"(printf '{"hookSpecificOutput":{"additionalContext":""},"additional_context":"fallback"}')", "observed",
       "fallback", "", ""},
      {R"(printf ' {"hookSpecificOutput":{"additionalContext":"inner"},"additionalContext":"outer","systemMessage":"hi"} ')",
       "observed", "inner", "hi", ""},
      {R"(printf '{"additionalContext":7,"additional_context":"snake"}')", "observed", "snake", "", ""},
      {R"(printf '{"systemMessage":"only"}')", "observed", "", "only", ""},
      {"printf '[1, 2]\\n\\n'", "observed", "[1, 2]", "", ""},
      {"exit 0", "observed", "", "", ""},
      {"kill -9 $$", "unreadable", "", "", "hook exited 137"},
      {"echo partial; exit 4", "unreadable", "", "", "hook exited 4"},
      {"printf 'ok \\377\\n'", "unreadable", "", "", "Utf8Error: invalid utf-8 sequence from index 3"},
      {"printf %s \"$JIV_SESSION_ROLE\"", "observed", "lead", "", ""},
      {"tr -d '{}'", "observed", "\"session_id\":\"s\"", "", ""},
  };
  // A killed script reports 128 plus its signal, so signal 9 gives 137. Output that parses as JSON
  // but is not an object, such as the array, is kept as plain text.
  for (const auto& c : cases) {
    const ProducerOut out = run(sh(c.script), "{\"session_id\":\"s\"}");
    EXPECT_EQ(out.status, c.status) << c.script;
    EXPECT_EQ(out.text, c.text) << c.script;
    EXPECT_EQ(out.system_message, c.message) << c.script;
    if (c.error.empty()) {
      EXPECT_FALSE(out.error) << c.script << ": " << out.error.value_or("");
    } else {
      EXPECT_EQ(out.error.value_or(""), c.error) << c.script;
    }
  }
}

TEST(ContextHooksProducers, PlaceholderAndSpawnFailure) {
  Producer p;
  p.id = "p";
  // The last argument lacks its closing brace, so it is no placeholder and must pass through
  // unchanged.
  p.argv = {"printf", "%s|%s", "a${PLUGIN_ROOT}b${PLUGIN_ROOT}", "${PLUGIN_ROOT"};
  EXPECT_EQ(run(p).text, "a/plug rootb/plug root|${PLUGIN_ROOT");

  p.argv = {"no-such-producer-program"};
  const ProducerOut missing = run(p);
  EXPECT_EQ(missing.status, "unreadable");
  // Searching backwards from position 0 makes this a prefix test, leaving the rest of the system's
  // text open.
  EXPECT_EQ(missing.error.value_or("").rfind("spawn failed: No such file", 0), 0u) << missing.error.value_or("");
}

TEST(ContextHooksProducers, IgnoredInputLargerThanAPipe) {
  // 1 MiB is more than a pipe normally holds, and the script exits without reading it; the unread
  // input must neither hang the run nor spoil its answer.
  const std::string payload(1 << 20, 'x');
  const ProducerOut out = run(sh("echo done"), payload);
  EXPECT_EQ(out.status, "observed");
  EXPECT_EQ(out.text, "done");
}

// Gone, or a zombie no one has reaped yet (its parent is gone too).
bool dead(int64_t pid) {
  // The state letter follows the program name in parentheses, and that name may itself hold a
  // bracket, so the last one is searched for.
  const std::string stat = t::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

TEST(ContextHooksProducers, TimeOutKillsTheWholeGroup) {
  const fs::path pidfile = t::tree() / "grandchild.pid";
  // The background sleep is a grandchild; its pid is saved so the test can see that the kill
  // reached beyond the shell.
  const ProducerOut out = run(sh("sleep 60 & echo $! > '" + pidfile.string() + "'; echo early; sleep 60"), "{}", 1s);
  EXPECT_EQ(out.status, "unreadable");
  EXPECT_EQ(out.error.value_or(""), "timed out after 1s");
  EXPECT_EQ(out.text, "") << "what it printed before the kill is dropped";
  const auto pid = text::parse_decimal<int64_t>(text::trim(t::read_file(pidfile)));
  ASSERT_TRUE(pid);
  // Death after a kill is not instantaneous, so the state is polled.
  EXPECT_TRUE(t::eventually([&] { return dead(*pid); }))
      << "the grandchild outlived its producer's time-out";
}

TEST(ContextHooksProducers, OutputOverTheKeepCapIsUnreadable) {
  // One byte more than 64 MiB (67108864).
  const ProducerOut out = run(sh("head -c 67108865 /dev/zero"));
  EXPECT_EQ(out.status, "unreadable");
  EXPECT_EQ(out.error.value_or(""), "output over 64 MiB");
}

TEST(ContextHooksProducers, WaitBoundedCodesAndTimeout) {
  // Called directly, the wait leaves standard error piped, so it can be compared here;
  // run_producer passes it through instead.
  auto ran = wait_bounded(bounded_cmd::Command("sh", {"-c", "echo out; echo err >&2; exit 3"}), std::nullopt, 5s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->code, 3);
  EXPECT_EQ(ran->out, "out\n");
  EXPECT_EQ(ran->err, "err\n");
  auto slow = wait_bounded(bounded_cmd::Command("sleep", {"30"}), std::nullopt, 0.2s);
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_FALSE(slow->code);
  EXPECT_EQ(bounded_timeout(std::chrono::duration<double>(1e300)), std::chrono::hours(24));
}

}  // namespace
}  // namespace jiv::context_hooks
