#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "attribution/roster_reap/roster_reap.h"
#include "base/testkit/test_env.h"
#include "gc/native/gc_native.h"
#include "home/paths/paths.h"

namespace jiv::roster_reap {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The lambda captures this, so a Probe must outlive the Effects made from it. Ages are read at
// call time, so they may be filled in after construction. A session absent from the map counts as
// probed but not answered.
struct Probe {
  std::map<std::string, std::optional<std::int64_t>> ages;
  std::size_t calls = 0;
  Effects effects() {
    Effects fx;
    fx.probe_ages = [this](const std::vector<state::RegistryEntry>&) {
      ++calls;
      return ages;
    };
    fx.remove = gc_native::apply_active_surface_removal;
    // Gives the same failed record for whatever receipt it is handed, so no result here depends on
    // a transcript being on disk.
    fx.resume_evidence = [](const receipt::ReapReceipt&) {
      return receipt::EffectRecord{"resume-evidence", "failed", std::string("no-transcript"), "2026-01-01T00:00:00Z"};
    };
    return fx;
  }
};

struct Ran {
  int code;
  std::string out, err;
};

Ran run(const std::vector<std::string>& args, Probe& probe) {
  std::ostringstream out, err;
  // The temporary Effects lives until the call returns, while the count stays in the caller's
  // Probe, so one Probe can serve several runs.
  const int code = run_roster_reap(args, out, err, probe.effects());
  return {code, out.str(), err.str()};
}

fs::path agents() { return t::tree() / "agents"; }

// A background job of the stand-in's default account, as `claude` keeps it.
void job(const std::string& short_id, const std::string& state, const std::string& session) {
  t::write_file(t::tree() / "claude" / "jobs" / short_id / "state.json",
                Json{{"state", state}, {"sessionId", session}, {"name", short_id}}.dump());
}

// The fleet's own mark on a session it retired before.
void receipted(const std::string& session) {
  // The body is a bare object on purpose of comparison: the last test reads back these exact
  // bytes, so both must change together.
  t::write_file(receipt::reap_receipt_path_for(agents(), "claude", session), "{}\n");
}

// Must be declared before anything else in a test, because the verb takes its home from the
// environment. The claude directories match the one job writes below. A grace of 60 seconds leaves
// the age of 3600 used later well past it. The last two entries carry no value here; single tests
// set them through a nested EnvScope.
struct Env {
  t::EnvScope env{{{"JIV_CLAUDE_BIN", t::fake_bin("claude").string()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                   {"CLAUDE_CONFIG_DIR", (t::tree() / "claude").string()},
                   {"CLAUDE_DIR_OVERRIDE", (t::tree() / "claude").string()},
                   {"JIV_AGENTS_HOME", agents().string()},
                   {"JIV_AGENTS_RETIRE_GRACE_SECS", "60"},
                   {"FAKE_CLAUDE_AGENTS_JSON", std::nullopt},
                   {"FAKE_CLAUDE_RM_KEEPS_ROW", std::nullopt}}};
};

TEST(RosterReapVerb, ArgumentErrorsReadNothing) {
  Env env;
  struct Case {
    std::vector<std::string> args;
    std::string got;
  };
  // Flags match exactly: case counts, -j is not -J, and --json=1 is not split at the sign. Known
  // flags drop out of the message, and the rest keep their order.
  for (const auto& c : std::vector<Case>{{{"--JSON", "x"}, "--JSON x"},
                                         {{"--apply", "-j", "--json", "apply"}, "-j apply"},
                                         {{"--json=1"}, "--json=1"}}) {
    Probe probe;
    const Ran r = run(c.args, probe);
    EXPECT_EQ(r.code, 2) << c.got;
    EXPECT_EQ(r.out, "") << c.got;
    EXPECT_EQ(r.err, "jiv-agents: roster-reap takes no arguments other than --json/--apply (got: " + c.got + ")\n");
    EXPECT_EQ(probe.calls, 0u);
  }
}

TEST(RosterReapVerb, AWarnedUnknownListingIsReportedNotReaped) {
  Env env;
  // The one row has no short id: the reader skips it and calls the listing unverified.
  t::EnvScope listing("FAKE_CLAUDE_AGENTS_JSON", R"({"agents":[{"state":"running"}]})");
  Probe probe;
  const Ran r = run({"--apply", "--json", "--apply"}, probe);
  // Nothing was probed, so the check for unresolved probes does not apply and the run exits 0,
  // although both kept entries report trouble with the listing.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto doc = Json::parse(r.out);
  EXPECT_EQ(doc["dry_run"], false);
  EXPECT_EQ(doc["kept"].dump(),
            R"([{"id":"","node":null,"reason":"roster unreadable: claude agents row 0 has no usable short id; skipped",)"
            R"("retired":false,"class":"contested"},)"
            R"({"id":"","node":null,"reason":"roster unreadable: 0 of 1 Claude agent rows parsed; agent list is )"
            R"(unverified","retired":false,"class":"contested"}])");
  EXPECT_EQ(probe.calls, 0u);
}

TEST(RosterReapVerb, UnmeasuredCandidatesRefuseAfterTheReport) {
  Env env;
  job("a1", "done", "s9");
  receipted("s9");
  // With no ages filled in, the one call yields probed 1 and answered 0, which makes exit 1. The
  // report is still printed in full before the error line.
  Probe probe;
  const Ran r = run({}, probe);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(probe.calls, 1u);
  EXPECT_NE(r.out.find("would retire 0 of 1 roster row(s)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  refusing: every probe came back unresolved; the sweep removed nothing\n"), std::string::npos);
  EXPECT_NE(r.out.find("  kept s9 [fleet] (transcript unresolved)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "jiv-agents: roster-reap refused: probed 1 row(s), the truth probe resolved none\n");
}

TEST(RosterReapVerb, ARemovalThatDoesNotTakeIsRefused) {
  Env env;
  job("a1", "done", "s9");
  receipted("s9");
  Probe probe;
  probe.ages = {{"s9", 3600}};
  {
    t::EnvScope keeps("FAKE_CLAUDE_RM_KEEPS_ROW", "1");
    const Ran r = run({"--apply"}, probe);
    // A removal that does not confirm is a line of the report, not a failure of the verb: the
    // probe answered for s9, so the exit code stays 0.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("retired 0 of 1 roster row(s)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  refused s9 (the native removal did not confirm (failed: claude row a1 survives "
                         "successful claude rm))\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(t::tree() / "claude" / "jobs" / "a1"));
  }
  // The same run once the removal takes: the job is gone and the row retired.
  const Ran r = run({"--apply"}, probe);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("retired 1 of 1 roster row(s)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  retired s9 [fleet] (no provenance; harness state done is the row's own finished report: -)\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(t::tree() / "claude" / "jobs" / "a1"));
  // The receipt from the earlier retirement keeps its bytes; reaping the row again does not
  // rewrite it.
  EXPECT_EQ(t::read_file(receipt::reap_receipt_path_for(agents(), "claude", "s9")), "{}\n");
}

}  // namespace
}  // namespace jiv::roster_reap
