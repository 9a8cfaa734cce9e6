/*
 * Pins how a failed spawn is classified and how bounded children report their end. The readers of
 * codes and text run over literal cases, many of them at the edge of a rule. The release test goes
 * through the claim store, and the child tests start /bin/sh, so those depend on the machine they
 * run on.
 */
#include "backlog/advance_base/spawn_failure.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/lease.h"

namespace jiv::backlog::advance {
namespace {

namespace t = jiv::testing;

// 75 and 88 are the ends of the accepted range; 74 and 89 fail although their prefix is right.
// Code 85 takes only the probe's prefix, and "spawn-gate" without its colon is no signature.
TEST(SpawnFailure, GateRefusalByExitCodeAndDetail) {
  struct Case {
    std::optional<int> code;
    std::string detail;
    std::optional<std::string> kind;
  };
  for (const Case& c : std::vector<Case>{
           {75, "spawn-gate: full", "capacity-refused"},
           {80, "  spawn-gate: full  ", "capacity-refused"},
           {81, "spawn-gate: down", "gate-unavailable"},
           {83, "spawn-gate: down", "gate-unavailable"},
           {84, "spawn-gate: ungranted", "state-root-ungranted"},
           {85, "sandbox-probe: no", "sandbox-unreachable"},
           {85, "spawn-gate: no", std::nullopt},
           {86, "spawn-gate: x", "capacity-refused"},
           {87, "spawn-gate: x", "gate-unavailable"},
           {88, "spawn-gate: x", "capacity-refused"},
           {78, "spawn-gate", std::nullopt},
           {78, "plain error", std::nullopt},
           {74, "spawn-gate: x", std::nullopt},
           {89, "spawn-gate: x", std::nullopt},
           {std::nullopt, "spawn-gate: x", std::nullopt},
       }) {
    SpawnFailure f;
    f.exit_code = c.code;
    f.detail = c.detail;
    auto g = gate_refusal(f);
    ASSERT_EQ(g.has_value(), c.kind.has_value()) << c.code.value_or(-1) << " " << c.detail;
    if (g) {
      EXPECT_EQ(g->kind, *c.kind);
      EXPECT_EQ(g->exit_code, *c.code);
      // Only the padded row for code 80 starts with a space, and its detail must come back
      // trimmed; every other detail is expected unchanged.
      EXPECT_EQ(g->detail, std::string(c.detail.find_first_not_of(' ') == 0 ? c.detail : "spawn-gate: full"));
    }
  }
  SpawnFailure slot;
  slot.exit_code = 78;
  slot.detail = "spawn-gate: slot queue full";
  // A half is exact in binary, so comparing the doubles for equality is sound.
  slot.retry = RetryAt{1700000000.5};
  auto g = slot.gate_refusal();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->kind, "capacity-refused");
  EXPECT_EQ(g->retry_at, 1700000000.5);
}

// Of two gate lines the later wins, and an unsigned line after a signed one does not displace it.
// Without a signed line the whole output comes back trimmed.
TEST(SpawnFailure, RefusalDetail) {
  EXPECT_EQ(gate_refusal_detail("x\n  spawn-gate: a  \r\nspawn-gate: b\n"), "spawn-gate: b");
  EXPECT_EQ(gate_refusal_detail("sandbox-probe: p\nlater\n"), "sandbox-probe: p");
  EXPECT_EQ(gate_refusal_detail("  plain error \n"), "plain error");
  EXPECT_EQ(gate_refusal_detail(""), "");
}

// A newer slot_exhausted line without a time hides the older 12, while a newer line with another
// reason leaves it in force.
TEST(SpawnFailure, SlotQueueRetryAtTheLastJsonLineDecides) {
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"reason":"slot_exhausted","retry_at":" 1700000000.5 "})", 1700000000.5},
           {"{\"reason\":\"slot_exhausted\",\"retry_at\":12}\nnoise\n", 12.0},
           {"{\"reason\":\"slot_exhausted\",\"retry_at\":12}\n{\"reason\":\"slot_exhausted\"}\n", std::nullopt},
           {"{\"reason\":\"slot_exhausted\",\"retry_at\":12}\n{\"reason\":\"other\",\"retry_at\":3}\n", 12.0},
           {"{\"reason\":\"slot_exhausted\",\"retry_at\":\"soon\"}", std::nullopt},
           {"{\"reason\":\"slot_exhausted\",\"retry_at\":true}", std::nullopt},
           {"{not json\n", std::nullopt},
           {"", std::nullopt},
       })
    EXPECT_EQ(slot_queue_retry_at(c.text), c.want) << c.text;
}

TEST(SpawnFailure, SafeReleaseByKeyAndHolderOnly) {
  claims::AcquireOpts opts;
  // Two minutes outlast the test, so the claim cannot vanish by expiry and pass for released.
  opts.ttl_ms = 120000;
  ASSERT_TRUE(claims::acquire("dispatch:ab-1", "advance:1", opts).acquired());
  safe_release("dispatch:ab-1", "advance:2");
  safe_release("", "advance:1");
  // Neither the wrong holder nor the empty key may have removed the claim.
  EXPECT_EQ(claims::status("dispatch:ab-1", std::nullopt).second->holder, "advance:1");
  safe_release("dispatch:ab-1", "advance:1");
  EXPECT_FALSE(claims::status("dispatch:ab-1", std::nullopt).second);
}

TEST(BoundedCommandEnv, OutputCodesSignalsAndTimeOuts) {
  auto ok = bounded_command_env("/bin/sh", {"-c", "echo \"$X\"; echo e >&2; exit 4"}, 30, {{"X", "v"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->out, "v\n");
  EXPECT_EQ(ok->err, "e\n");
  EXPECT_EQ(ok->code, 4);
  // A child ended by a signal counts as exit 1 and keeps what it wrote.
  auto killed = bounded_command_env("/bin/sh", {"-c", "echo partial; kill -9 $$"}, 30, {});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->code, 1);
  EXPECT_EQ(killed->out, "partial\n");
  // Octal 377 is the byte 0xFF, which never occurs in UTF-8, so it must come back as U+FFFD, three
  // bytes long.
  auto lossy = bounded_command_env("/bin/sh", {"-c", "printf 'a\\377b'"}, 30, {});
  ASSERT_TRUE(lossy);
  // The literal is split because the b would otherwise be read as a further hex digit of the
  // escape.
  EXPECT_EQ(lossy->out, "a\xEF\xBF\xBD" "b");
  // The sleep far outlasts the one-second bound, so the child cannot finish first.
  auto slow = bounded_command_env("/bin/sh", {"-c", "sleep 30"}, 1, {});
  ASSERT_FALSE(slow);
  auto missing = bounded_command_env((t::tree() / "no-such-program").string(), {}, 5, {});
  EXPECT_FALSE(missing);
}

TEST(BoundedCommandInput, TheInputIsTheWholeStandardInput) {
  // cat ends only when its input closes, so reaching the echo proves that the input was delivered
  // and then closed. "$#" prints 0 because no further arguments are passed.
  auto echoed = bounded_command_input("/bin/sh", {"-c", "cat; echo \"|$#\"; exit 3"}, 30, "{\"a\":1}");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out, "{\"a\":1}|0\n");
  EXPECT_EQ(echoed->code, 3);
  EXPECT_FALSE(bounded_command_input("/bin/sh", {"-c", "sleep 30"}, 1, ""));
}

}  // namespace
}  // namespace jiv::backlog::advance
