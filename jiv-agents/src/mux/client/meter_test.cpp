/*
 * Tests the meter from its text functions up to the whole sampler loop. The text tests compare
 * finished strings for tables of JSON, and one test writes a capacity record under the test's
 * agents home. The sampler tests run the loop on the test's own thread against small shell
 * scripts. A rig replaces the pause, the record reader and the receiver with counters and a list,
 * and its pause can clear the running flag to end a run. The scripts log their arguments and pids,
 * so a test can count starts and check that a process is gone.
 */
#include "mux/client/meter.h"

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "claims/store/probes.h"

namespace jiv::client::meter {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// Bad JSON fails the test but yields a null value, so the caller carries on without dereferencing
// an empty optional.
Json meter_json(const std::string& text) {
  auto v = json_text::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

TEST(MeterSample, ProcessorText) {
  struct Case {
    std::string line;
    std::optional<std::string> plain, detailed;
  };
  // 0.234 is a fraction, shown as 23%, and 11.6 W rounds to 12. A power reading of the wrong type
  // is merely left out, while a wrong or absent processor reading voids the sample. "{not json"
  // counts as the first object line, so the good line after it is never tried. An invalid byte
  // voids the input even in an unrelated field.
  const Case cases[] = {
      {R"({"cpu_usage_pct": 0.234, "sys_power": 11.6})", "CPU 23% busy · 12 W", "cpu 23% 12W"},
      {R"({"cpu_usage_pct": 1})", "CPU 100% busy", "cpu 100%"},
      {R"({"cpu_usage_pct": 0.5, "sys_power": "11"})", "CPU 50% busy", "cpu 50%"},
      // Noise before the sample is passed over; only the first object line counts.
      {"starting up\n  {\"cpu_usage_pct\": 0.07}\n{\"cpu_usage_pct\": 0.9}", "CPU 7% busy", "cpu 7%"},
      {"{not json\n{\"cpu_usage_pct\": 0.9}", std::nullopt, std::nullopt},
      {R"({"cpu_usage_pct": "0.2"})", std::nullopt, std::nullopt},
      {R"({"sys_power": 3})", std::nullopt, std::nullopt},
      {"[0.2]", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"{\"cpu_usage_pct\": 0.2, \"x\": \"\xff\"}", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_vizira_sample(c.line, false), c.plain) << c.line;
    EXPECT_EQ(parse_vizira_sample(c.line, true), c.detailed) << c.line;
  }
}

TEST(MeterSegments, Memory) {
  struct Case {
    std::optional<std::string> record;
    std::string plain, detailed;
  };
  // Detailed text uses 16 * 0.61 = 9.76, shown as 10G, unless the compressor figure is present,
  // when 2.4 becomes 2G. The plain text ignores that figure. Both the total and the fraction are
  // needed, even though the plain text prints just one of them.
  const Case cases[] = {
      {R"({"memory": {"total_gb": 16, "used_fraction": 0.61}})", " · memory 61% full", " · mem 10G/16G"},
      {R"({"memory": {"total_gb": 16, "used_fraction": 0.61, "compressor_occupied_gb": 2.4}})", " · memory 61% full",
       " · mem 2G/16G"},
      {R"({"memory": {"total_gb": 16}})", "", ""},
      {R"({"memory": {"total_gb": "16", "used_fraction": 0.5}})", "", ""},
      {R"({"memory": 3})", "", ""},
      {R"({})", "", ""},
      {std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    std::optional<Json> record;
    if (c.record) record = meter_json(*c.record);
    EXPECT_EQ(memory_segment(record, false), c.plain) << c.record.value_or("none");
    EXPECT_EQ(memory_segment(record, true), c.detailed) << c.record.value_or("none");
  }
}

TEST(MeterSegments, CapacityAndAccounts) {
  struct Case {
    std::optional<std::string> record;
    std::string want;
  };
  // 42000 of 100000 tokens reads as 42%, but a limit of 0 falls back to the token amount. Amounts
  // below ten units keep one decimal, so 9999 becomes 10.0k while 15000 becomes 15k. A count of -1
  // drops only the workers part, whereas 3.0 as `effective` loses the whole capacity. An account
  // without a readable window is left out, and "yes" is not accepted as true.
  const Case cases[] = {
      {std::nullopt, " · cap unknown"},
      {R"({"effective": 3, "ceiling": 6, "workers_live": 2, "reason": "memory pressure"})",
       " · workers 2 live, cap 3 of 6, memory pressure"},
      {R"({"effective": 3, "ceiling": 6, "workers_live": -1, "reason": ""})", " · cap 3 of 6"},
      // Without a whole count the accounts are not shown either.
      {R"({"ceiling": 6, "accounts": [{"show": true, "provider": "claude", "spend_usd": 1}]})", " · cap unknown"},
      {R"({"effective": 3.0, "ceiling": 6})", " · cap unknown"},
      {R"({"effective": 0, "ceiling": 4, "accounts": [
          {"show": true, "provider": "claude", "spend_usd": 12.5, "windows": [{"window": "5h", "used_tokens": 9}]}]})",
       " · cap 0 of 4 · claude $12.50 this month"},
      {R"({"effective": 1, "ceiling": 2, "accounts": [
          {"show": true, "provider": "codex", "limit_tokens": 100000, "windows": [
            {"window": "5h", "used_tokens": 42000}, {"window": "weekly", "used_tokens": 1234567},
            {"window": "bad"}, {"used_tokens": 5}, {"window": "daily", "used_tokens": 950}]},
          {"show": false, "provider": "hidden", "spend_usd": 1},
          {"show": true, "provider": "", "spend_usd": 1},
          {"show": "yes", "provider": "quoted", "spend_usd": 1},
          {"show": true, "provider": "idle", "windows": [{"window": "x"}]},
          {"show": true, "provider": "nolimit", "limit_tokens": 0, "windows": [
            {"window": "5h", "used_tokens": 15000}, {"window": "d", "used_tokens": 9999},
            {"window": "m", "used_tokens": 12000000}]}]})",
       " · cap 1 of 2 · codex 5h 42%, wk 1.2M tok, daily 950 tok · nolimit 5h 15k tok, d 10.0k tok, m 12M tok"},
  };
  for (const auto& c : cases) {
    std::optional<Json> record;
    if (c.record) record = meter_json(*c.record);
    EXPECT_EQ(capacity_segment(record), c.want) << c.record.value_or("none");
  }
}

TEST(MeterRecord, ReadsThisMachinesRecord) {
  // The test's agents home holds no capacity directory yet.
  EXPECT_FALSE(capacity_state());
  // The file name has to match the one capacity_state looks for. On a mismatch both "no record"
  // checks would still pass, and only the last expectation would notice.
  std::string host = claims::machine_id();
  if (host.empty()) host = claims::hostname();
  if (host.empty()) host = "unknown-host";
  // Needs JIV_AGENTS_HOME to be set, since a path cannot be built from a null pointer.
  const fs::path file = fs::path(std::getenv("JIV_AGENTS_HOME")) / "capacity" / (host + ".json");
  write_file(file, "{\"effective\": 1,");
  EXPECT_FALSE(capacity_state()) << "a torn record reads as none";
  write_file(file, R"({"effective": 1, "ceiling": 3})");
  EXPECT_EQ(capacity_segment(capacity_state()), " · cap 1 of 3");
}

// A stand-in sampler: logs each start's arguments and its pid, then runs `body`.
fs::path fake_vizira(const std::string& name, const std::string& body) {
  const fs::path script = tree() / "bin" / name;
  // Both logs are appended to, so every start adds one line to each; `$$` is the pid of the shell
  // running the script.
  write_file(script, "#!/bin/sh\necho \"$*\" >> \"" + (tree() / (name + ".args")).string() + "\"\necho $$ >> \"" +
                         (tree() / (name + ".pids")).string() + "\"\n" + body + "\n");
  // The script is started as a program, so it needs the execute bit.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Only lines ended by a newline are returned; an unfinished last line is left out.
std::vector<std::string> lines_in(const fs::path& file) {
  std::vector<std::string> out;
  std::string text = read_file(file), line;
  for (char ch : text) {
    if (ch == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += ch;
    }
  }
  return out;
}

// Signal 0 delivers nothing and merely asks whether the pid exists. A killed child still exists
// until it has been waited for, hence the polling, which gives up after 5000 tries of about a
// millisecond.
bool process_gone(const std::string& pid) {
  for (int i = 0; i < 5000; ++i) {
    if (::kill(std::stoi(pid), 0) != 0) return true;
    ::usleep(1000);
  }
  return false;
}

// Runs the sampler without real pauses and records what it does. The callbacks capture `this`, so
// the rig must outlive the setup and the sender made from it. Plain counters are enough because
// run_sampler stays on the calling thread.
struct SamplerRig {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::vector<std::string> sent;
  int pauses = 0, reads = 0;
  int pauses_allowed = 0;  // the flag clears at the pause after this many
  bool receiver_gone = false;

  SamplerSetup setup(const fs::path& program, uint64_t refresh = 5) {
    SamplerSetup s = sampler_setup(running, refresh, false);
    s.program = program.string();
    s.pause = [this] {
      // With one pause allowed, the first leaves the flag set (1 > 1 is false) and the second
      // clears it, giving two runs of the tool. The default of 0 gives one.
      if (++pauses > pauses_allowed) running->store(false);
    };
    s.read_record = [this] {
      ++reads;
      return std::optional<Json>(meter_json(R"({"effective": 2, "ceiling": 4})"));
    };
    return s;
  }
  Sender sender() {
    return [this](std::string line) {
      // Refuses before recording, so `sent` stays empty for a receiver that is gone.
      if (receiver_gone) return false;
      sent.push_back(std::move(line));
      return true;
    };
  }
};

TEST(MeterSampler, IntervalAndLineWait) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  // An interval of 0 is raised to 1 before the two seconds are added, hence a wait of 3 s and not
  // 2.
  const SamplerSetup zero = sampler_setup(running, 0, true);
  EXPECT_EQ(zero.interval_secs, 1u);
  EXPECT_EQ(zero.line_wait, std::chrono::seconds(3));
  EXPECT_TRUE(zero.detailed);
  const SamplerSetup five = sampler_setup(running, 5, false);
  EXPECT_EQ(five.interval_secs, 5u);
  EXPECT_EQ(five.line_wait, std::chrono::seconds(7));
}

TEST(MeterSampler, SendsOneLinePerSampleAndRestartsAfterTheOutputEnds) {
  // The last sample has no newline and is delivered once the tool has exited. The garbage line
  // sends the sensor message without ending the run.
  const fs::path tool = fake_vizira("vizira", R"(echo '{"cpu_usage_pct": 0.234, "sys_power": 11.6}'
echo 'garbage'
echo '{"cpu_usage_pct": 0.1}'
printf '{"cpu_usage_pct": 0.5}')");
  SamplerRig rig;
  rig.pauses_allowed = 1;
  // Refresh 0 becomes an interval of 1 s, which the tool receives as "1000".
  SamplerSetup s = rig.setup(tool, 0);
  s.line_wait = std::chrono::seconds(60);  // the tool's end, not a wait, ends each run
  // The usable samples of each run come at 0 s, 0.5 s and 1.5 s: the record read
  // at the first is kept for the second and read again at the third.
  std::vector<Clock::time_point> clock;
  const auto t0 = Clock::now();
  for (int run = 0; run < 2; ++run)
    for (auto ms : {0, 500, 1500}) clock.push_back(t0 + std::chrono::milliseconds(run * 10000 + ms));
  size_t tick = 0;
  // The clock is asked once per usable sample, three times a run, so six entries suffice; a
  // further call would make at() throw.
  s.now = [&] { return clock.at(tick++); };
  run_sampler(s, rig.sender());
  const std::vector<std::string> one_run = {"CPU 23% busy · 12 W · cap 2 of 4", "meter: sensor unavailable",
                                            "CPU 10% busy · cap 2 of 4", "CPU 50% busy · cap 2 of 4"};
  std::vector<std::string> want = one_run;
  want.insert(want.end(), one_run.begin(), one_run.end());
  EXPECT_EQ(rig.sent, want);
  EXPECT_EQ(lines_in(tree() / "vizira.args"), (std::vector<std::string>{"pipe -s 0 -i 1000", "pipe -s 0 -i 1000"}));
  EXPECT_EQ(rig.pauses, 2);
  // In each run the record is read at 0 s, kept at 0.5 s, and read again at 1.5 s, as the 1 s
  // interval has passed: two reads in each of two runs.
  EXPECT_EQ(rig.reads, 4);
}

TEST(MeterSampler, AMissingToolSendsTheSensorMessageOnceAnInterval) {
  SamplerRig rig;
  rig.pauses_allowed = 2;
  run_sampler(rig.setup(tree() / "bin" / "no-such-vizira"), rig.sender());
  // Each failed start sends one message and then pauses. Pauses one and two are allowed and the
  // third clears the flag, so there are three of both.
  EXPECT_EQ(rig.sent, std::vector<std::string>(3, "meter: sensor unavailable"));
  EXPECT_EQ(rig.pauses, 3);
}

TEST(MeterSampler, ThreeMissedWaitsRestartTheTool) {
  const fs::path tool = fake_vizira("quiet", "sleep 300");
  SamplerRig rig;
  SamplerSetup s = rig.setup(tool);
  // Three waits of 20 ms pass without a line. Each sends the sensor message, and the third ends
  // the run.
  s.line_wait = std::chrono::milliseconds(20);
  run_sampler(s, rig.sender());
  EXPECT_EQ(rig.sent, std::vector<std::string>(3, "meter: sensor unavailable"));
  EXPECT_EQ(rig.pauses, 1);
  // The record is read only after a usable sample, and this tool gives none.
  EXPECT_EQ(rig.reads, 0);
  const auto pids = lines_in(tree() / "quiet.pids");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(process_gone(pids[0])) << "the silent tool was killed at its restart";
}

TEST(MeterSampler, EndsWhenTheLoopIsGoneOrTheFlagClears) {
  // The script never ends by itself, so its process disappears only if the sampler kills it.
  const fs::path tool = fake_vizira("busy", R"(while :; do echo '{"cpu_usage_pct": 0.1}'; sleep 1; done)");
  {
    SamplerRig rig;
    rig.receiver_gone = true;
    run_sampler(rig.setup(tool), rig.sender());
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_EQ(rig.pauses, 0) << "a gone receiver ends the task, not the run";
  }
  {
    SamplerRig rig;
    SamplerSetup s = rig.setup(tool);
    // Long enough that a slow start of the script does not add a sensor message to the two
    // expected lines.
    s.line_wait = std::chrono::seconds(60);
    auto sender = [&](std::string line) {
      rig.sent.push_back(std::move(line));
      // The sender still returns true here, so it is the flag check before the next wait that ends
      // the run, without a pause.
      if (rig.sent.size() == 2) rig.running->store(false);
      return true;
    };
    run_sampler(s, sender);
    EXPECT_EQ(rig.sent.size(), 2u);
    EXPECT_EQ(rig.pauses, 0);
  }
  {
    SamplerRig rig;
    rig.running->store(false);
    run_sampler(rig.setup(tool), rig.sender());
    EXPECT_TRUE(rig.sent.empty());
  }
  const auto pids = lines_in(tree() / "busy.pids");
  // Three blocks ran but only two started the script: with the flag already clear, the loop is
  // never entered.
  ASSERT_EQ(pids.size(), 2u) << "a cleared flag starts no tool";
  for (const auto& pid : pids) EXPECT_TRUE(process_gone(pid)) << pid;
}

}  // namespace
}  // namespace jiv::client::meter
