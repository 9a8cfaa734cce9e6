/*
 * Runs the three side modes and the transcript reading on files written into the test tree, and
 * compares exit codes and output texts exactly. The probe tests write one-line transcripts and
 * change where the window comes from: a default, a configuration file or a registry row. The
 * window and price tests are tables of argument lists, with a price file in a temporary state
 * directory. Several steps rely on files that an earlier step of the same test left behind, so
 * their order matters.
 */
#include "session/context_hooks/probe.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

namespace jiv::context_hooks {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// One transcript line with the three counts that a reading adds up. It ends in a newline, so it
// can follow other lines.
std::string usage(const std::string& model, std::uint64_t input, std::uint64_t created = 0, std::uint64_t read = 0) {
  return R"({"type":"assistant","message":{"model":")" + model + R"(","usage":{"input_tokens":)" + std::to_string(input) +
         R"(,"cache_creation_input_tokens":)" + std::to_string(created) + R"(,"cache_read_input_tokens":)" +
         std::to_string(read) + "}}}\n";
}

fs::path transcript(const std::string& name, const std::string& text) {
  const fs::path p = t::tree() / name;
  t::write_file(p, text);
  return p;
}

// Passes the test tree as the current directory, which is where the configuration written below is
// found.
ModeAnswer probe(std::vector<std::string> args, const std::string& session = "") {
  return run_probe(args, session, t::tree());
}

TEST(ContextHooksProbe, Readings) {
  const fs::path none = transcript("none.jsonl", "{\"type\":\"user\"}\n");
  // Code 3 with an empty stderr: a transcript with no usage yet is an ordinary state for a caller
  // and not worth a message.
  EXPECT_EQ(probe({"--transcript", none.string()}).code, 3);
  EXPECT_EQ(probe({"--transcript", none.string()}).err, "");
  EXPECT_EQ(probe({"--transcript", (t::tree() / "missing").string()}).err, "") << "an unreadable transcript is silent";

  // 100000 + 30000 + 20000 makes 150000, which is 75 percent of the 200000 used when nothing was
  // measured.
  const fs::path claude = transcript("c.jsonl", usage("claude-x", 100000, 30000, 20000));
  const ModeAnswer json = probe({"--transcript", claude.string(), "-J"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out,
            R"({"used_tokens":150000,"window_tokens":200000,"used_pct":75,"model":"claude-x","compaction_band":"none","window_source":"unmeasured","window_measured_at":null,"window_evidence":null})"
            "\n");
  EXPECT_EQ(probe({"--transcript", claude.string()}).out,
            "75% used (150000 of 200000 tokens), model \"claude-x\" [unmeasured default]\n");

  // A measured row from the configuration of the current directory.
  t::write_file(t::tree() / ".jiv" / "config.toml",
                "[[routing.models]]\nmodel = \"claude-x\"\ncontext = 300000\ncontext_measured_at = \"2026-03-05\"\n"
                "context_source = \"bench\"\n");
  t::EnvScope ceiling({{"JIV_CONFIG_SEARCH_ROOT", t::tree().string()}});
  // The same transcript falls to 50 percent because the configured 300000 now replaces the
  // default.
  const ModeAnswer measured = probe({"--transcript", claude.string()});
  EXPECT_EQ(measured.out, "50% used (150000 of 300000 tokens), model \"claude-x\" [measured 2026-03-05]\n");
  // The evidence does not appear in the plain text line, so it is read from the JSON.
  auto reading = transcript_reading(claude, "", t::tree());
  ASSERT_TRUE(reading);
  EXPECT_EQ((*reading)["window_evidence"], "bench");

  // Half up: 1 of 3 is 33, 1 of 2 is 50 (and 1 of 200000 rounds to 0).
  const fs::path third = transcript("t.jsonl", usage("m", 1));
  // (1 * 100 + 100000) / 200000 is below one and truncates to 0.
  EXPECT_EQ((*transcript_reading(third, "", t::tree()))["used_pct"], 0);

  // The first list never names a transcript and the second names it without a value; both end in
  // the same message.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--json"}, {"--transcript"}})
    EXPECT_EQ(probe(bad).err, "context-run --probe: --transcript is required\n");
  EXPECT_EQ(probe({"--nope"}).err, "context-run --probe: unknown argument `--nope`\n");
  EXPECT_EQ(probe({"--nope"}).code, 2);
}

// An `ASSERT` in a helper returns from the helper only. If seeding fails, the calling test is
// marked as failed but runs on.
void seed_codex_row(const std::string& id) {
  const fs::path registry = paths::AgentsHome::from_env().path() / "registry.json";
  ASSERT_TRUE(state::update_registry_void(registry, [&](state::Registry& reg) {
    state::RegistryEntry e = state::RegistryEntry::make(std::nullopt, state::Lineage::unproven("test"));
    e.name = "astra-" + id;
    e.cwd = t::tree().string();
    e.created_at = "2026-01-01T00:00:00Z";
    e.harness = "codex";
    e.harness_session_id = id;
    // The configured window is larger than the cap, so the 872000 expected below shows the cap
    // winning.
    e.harness_args = {"-c", "model_context_window=1000000", "-c", "effective_context_window_percent=100"};
    e.log_path = (t::tree() / "logs" / id).string();
    e.status = state::AgentStatus::Exited;
    reg.agents.push_back(e);
  }));
}

TEST(ContextHooksProbe, AstraBandsAndWindow) {
  // No registry row for the session: the window cannot be had, and that is said.
  const fs::path lone = transcript("lone.jsonl", usage("gpt-6-astra", 10));
  const ModeAnswer unknown = probe({"--transcript", lone.string()}, "s-none");
  // This is the one kind of reading failure that `run_probe` puts on stderr; the silent ones are
  // covered in the test above.
  EXPECT_EQ(unknown.code, 3);
  EXPECT_EQ(unknown.err,
            "context-run --probe: effective context window unreadable: Missing(\"Codex session registry row\")\n");

  seed_codex_row("s-astra");  // a window of 872,000 (the cap) at 100 %
  struct Case {
    std::uint64_t used;
    const char* band;
  } cases[] = {{250000, "action"}, {170040, "prepare"}, {170039, "none"}, {213640, "action"}, {213639, "prepare"}};
  // The pairs sit one token apart on either side of a band edge. 170040 is exactly 19.5 percent of
  // 872000 and rounds up to 20, while 170039 rounds to 19; 213640 is exactly 24.5 percent and
  // rounds to 25, while 213639 rounds to 24.
  for (const auto& c : cases) {
    // Mixed case and a suffix in the model name still select the harness window.
    const fs::path p = transcript("a.jsonl", usage("GPT-6-Astra-pro", c.used));
    auto r = transcript_reading(p, "s-astra", t::tree());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["window_tokens"], 872000);
    EXPECT_EQ((*r)["compaction_band"], c.band) << c.used;
    EXPECT_EQ((*r)["window_source"], "harness");
  }
  // The file still holds the last case of the loop, 213639 tokens, so reordering the cases would
  // change this text.
  EXPECT_EQ(probe({"--transcript", (t::tree() / "a.jsonl").string()}, "s-astra").out,
            "24% used (213639 of 872000 tokens), model \"GPT-6-Astra-pro\" [harness window]\n");

  // A Codex rollout names its own session, over the one given.
  const fs::path rollout = transcript("rollout.jsonl", R"({"type":"session_meta","payload":{"id":"s-astra"}})" "\n" +
                                                           usage("gpt-6-astra", 10));
  // Success alone proves the point: the test seeds a row only for "s-astra", so a lookup under the
  // id passed in would fail.
  EXPECT_TRUE(transcript_reading(rollout, "someone-else", t::tree()));
}

TEST(ContextHooksProbe, EffectiveWindow) {
  // The first case takes the smaller of cap and configured value, then 90 percent of it. Later
  // ones show "many" falling back to 100 percent, 1 at 99 percent refused because it would come to
  // zero, and two maximal values overflowing at the default 100 percent.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"--model", "m", "--cap", "200000", "--configured", "1000000", "--percent", "90"},
       0,
       R"({"model":"m","configured":1000000,"max_context_window":200000,"percent":90,"effective":180000})"
       "\n"},
      {{"--model", "m", "--cap", "+300", "--configured", "500", "--percent", "many"},
       0,
       R"({"model":"m","configured":500,"max_context_window":300,"percent":100,"effective":300})"
       "\n"},
      {{"--model", "m", "--cap", "0", "--configured", "500"}, 3, ""},
      {{"--model", "m", "--cap", "500", "--configured", "500", "--percent", "0"}, 3, ""},
      {{"--model", "m", "--cap", "500", "--configured", "500", "--percent", "101"}, 3, ""},
      {{"--model", "m", "--cap", "1", "--configured", "500", "--percent", "99"}, 3, ""},
      {{"--model", "m", "--cap", "x", "--configured", "500"}, 3, ""},
      {{"--model", "m", "--cap", "18446744073709551615", "--configured", "18446744073709551615"}, 3, ""},
      {{"--cap", "5", "--configured", "5"}, 2, ""},
      {{"--model", "m", "--cap"}, 2, ""},
      {{"--model", "m", "--other", "1"}, 2, ""},
  };
  for (const auto& c : cases) {
    const ModeAnswer a = run_effective_window(c.args);
    EXPECT_EQ(a.code, c.code) << c.args.size();
    EXPECT_EQ(a.out, c.out);
    // This mode explains nothing on stderr, so a caller has only the exit code to go by.
    EXPECT_EQ(a.err, "");
  }
}

TEST(ContextHooksProbe, ModelPrice) {
  // The gaps are deliberate test data: "m" has no cache write price, and "plain" has no cache
  // price at all.
  t::write_file(t::tree() / "state" / "cache" / "models-dev.json",
                R"({"anthropic":{"models":{"m":{"cost":{"input":3,"output":15,"cache_read":0.3}},
                    "plain":{"cost":{"input":3,"output":15}}}},
                    "zai":{"models":{"z":{"cost":{"input":1,"output":1}}}}})");
  t::EnvScope env({{"JIV_STATE_DIR", (t::tree() / "state").string()}});
  // 1000 input tokens at 3 and 2000 output tokens at 15 make 33000, or 0.0330 per million. Five
  // cache reads at 0.3 are priced but round to 0.0000, whereas the same five on "plain" have no
  // price and give code 3. Zero counts for the missing prices do no harm.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"m", "1000", "0"}, 0, "0.0030\n"},
      {{"m", "1000", "2000"}, 0, "0.0330\n"},
      {{"m", "0", "0", "5"}, 0, "0.0000\n"},
      {{"m", "0", "0", "50000"}, 0, "0.0150\n"},
      {{"plain", "0", "0", "5"}, 3, "unpriced\n"},
      {{"plain", "10", "0", "0", "0"}, 0, "0.0000\n"},
      {{"plain", "0", "0", "0", "1"}, 3, "unpriced\n"},
      {{"--route", "zai", "z", "+1000000", "0"}, 0, "1.0000\n"},
      {{"unknown", "1", "1"}, 3, "unpriced\n"},
      {{"m", "1", "1", "--route"}, 0, "0.0000\n"},
  };
  for (const auto& c : cases) {
    const ModeAnswer a = run_model_price(c.args);
    EXPECT_EQ(a.code, c.code) << c.args[0];
    EXPECT_EQ(a.out, c.out) << c.args[0];
  }
  const std::string usage =
      "usage: jiv-agents context-run --model-price <model> <input> <output> [cache_read] [cache_write] [--route "
      "<provider>]\n";
  EXPECT_EQ(run_model_price(std::vector<std::string>{}).err, usage);
  EXPECT_EQ(run_model_price(std::vector<std::string>{"m", "1"}).err, usage);
  // Six positional words are one more than the model and its four counts.
  EXPECT_EQ(run_model_price(std::vector<std::string>{"m", "1", "2", "3", "4", "5"}).code, 2);
  const ModeAnswer words = run_model_price(std::vector<std::string>{"m", "ten", "0"});
  EXPECT_EQ(words.code, 2);
  EXPECT_EQ(words.err, "context-run --model-price: token counts are integers\n");
  // The count must be a bare number, so even one leading space is refused as a wrong argument.
  EXPECT_EQ(run_model_price(std::vector<std::string>{"m", " 1", "0"}).code, 2) << "no trimming";

  // Points the state directory at a path this test has not created. Having no price data counts as
  // unpriced, not as an error of its own.
  t::EnvScope none({{"JIV_STATE_DIR", (t::tree() / "no-state").string()}});
  EXPECT_EQ(run_model_price(std::vector<std::string>{"m", "1", "0"}).out, "unpriced\n");
}

}  // namespace
}  // namespace jiv::context_hooks
