/*
 * Checks the spawn gate's measurements and the decisions built on them: memory and swap, CPU
 * share, live slots, provider lanes, the state-root grant and worker demotion. Inputs are staged,
 * not taken from the machine: a fake /proc tree, small shell scripts on PATH, registry and journal
 * files in the scratch home, and clocks that tests advance themselves. Pure parsers run over
 * tables of cases, while other tests follow a reading from its file to the verdict, count or
 * message. Environment and /proc overrides are scoped objects, so they must be created before the
 * call that reads them.
 */
#include "spawn/gate/axes.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/claims.h"
#include "drivers/claude/claude_drive.h"
#include "drivers/claude/supervisor_roster.h"
#include "fleet/capacity/capacity.h"
#include "os/census/census.h"
#include "os/machine/testing/proc_root.h"

#include <sys/wait.h>
#include <unistd.h>
#include "spawn/gate/lanes.h"

namespace jiv::spawn_gate {
namespace {

namespace t = jiv::testing;

// The sample mixes in lines that must not disturb the sum: active pages are not available memory,
// the malformed wired-down value is never counted, and the swap-in counter appears twice.
constexpr const char* kVmStat =
    "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
    "Pages free:                               1000.\n"
    "Pages active:                           999999.\n"
    "Pages inactive:                            200.\n"
    "Pages speculative:                          50.\n"
    "Pages wired down:                         12x4.\n"
    "Swapins:                                    42.\n"
    "Swapins:                                    43.\n";

TEST(Memory, VmStatAndSwapusage) {
  EXPECT_EQ(vm_stat_page_size(kVmStat), 16384u);
  // Free, inactive and speculative pages add up to 1000 + 200 + 50 = 1250. The purgeable line is
  // missing, which is allowed, unlike a missing free line.
  EXPECT_EQ(parse_vm_stat(kVmStat), 1250u * 16384u);
  // The first of the two swap-in lines wins, giving 42 and not 43.
  EXPECT_EQ(parse_swapins(kVmStat), (std::pair<std::uint64_t, std::uint64_t>{42, 16384}));
  struct Case {
    std::string text;
    std::optional<std::uint64_t> available;
  };
  const std::string head = "Mach Virtual Memory Statistics: (page size of 4096 bytes)\n";
  const Case cases[] = {
      {head + "Pages free: 10.\n", 40960},
      {head + "Pages inactive: 10.\nPages speculative: 5.\n", std::nullopt},  // no free line
      {head + "Pages free: 1o.\n", std::nullopt},                             // a counted value with a letter
      {"Mach Virtual Memory Statistics\nPages free: 10.\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_vm_stat(c.text), c.available) << c.text;

  struct Swap {
    const char* text;
    std::optional<std::pair<double, double>> pair;
  };
  // A total of zero yields none, as do a line cut off after "used" and a "used" whose value has a
  // unit but no number.
  const Swap swaps[] = {
      {"total = 2048.00M  used = 1024.50M  free = 1023.50M  (encrypted)", std::pair<double, double>{2048.0, 1024.5}},
      {"total = 0.00M  used = 0.00M  free = 0.00M", std::nullopt},
      {"total = 2048.00M  used", std::nullopt},
      {"total = 2048.00M used = M", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& s : swaps) EXPECT_EQ(parse_swapusage_mb(s.text), s.pair) << s.text;
}

// The floor refuses strictly below it, so 4.0 against 4.0 passes, while the ceiling already counts
// at 90.0. High swap alone is not enough: 1048576 bytes per second is 1.0 MiB/s and refuses,
// 524288 is half that and does not. An absent memory figure does not refuse.
TEST(Memory, FloorTermAndRowsSuffix) {
  struct Case {
    MemoryReading m;
    double floor, ceiling;
    std::optional<std::string> axis, reason;
  };
  const Case cases[] = {
      {{3.9, std::nullopt, std::nullopt},
       4.0,
       90.0,
       "ram_floor",
       "available RAM 3.9GB is below the min_free_gb floor 4.0GB"},
      {{4.0, std::nullopt, std::nullopt}, 4.0, 90.0, std::nullopt, std::nullopt},
      {{std::nullopt, 90.0, 1048576.0},
       0.0,
       90.0,
       "swap_pressure",
       "swap 90.0% used is at or above the max_swap_pct cap 90% and swap-in is 1.0 MiB/s"},
      {{std::nullopt, 95.0, 524288.0}, 4.0, 90.0, std::nullopt, std::nullopt},
      {{1.0, 95.0, 9e9}, 0.0, 0.0, std::nullopt, std::nullopt},  // both halves off
  };
  for (const auto& c : cases) {
    auto term = ram_floor_term(c.m, c.floor, c.ceiling);
    EXPECT_EQ(term ? std::optional<std::string>(term->first) : std::nullopt, c.axis);
    EXPECT_EQ(term ? std::optional<std::string>(term->second) : std::nullopt, c.reason);
  }
  EXPECT_EQ(held_rows_suffix(std::nullopt), "");
  EXPECT_EQ(held_rows_suffix(std::vector<std::string>{"a", "b", "c", "d", "e"}),
            "; the rows charged to you are a, b, c, d, e");
  // Five names fit; with seven the first five are kept and dots stand for the rest.
  EXPECT_EQ(held_rows_suffix(std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}),
            "; the rows charged to you are a, b, c, d, e...");
}

// An unusable answer is turned into a refusal, so a broken probe cannot admit a spawn. An `error`
// member overrides even an "admit" beside it. A missing `share_low` is accepted, but a wrongly
// typed one or a missing `axis` spoils the whole payload. A usable verdict passes through as
// spelled, so "Refuse" keeps its capital and gets no refusal reason.
TEST(Cpu, AxisReadings) {
  struct Case {
    std::optional<std::string> answer, error;
    std::string verdict, refusal_reason, detail;  // detail: a part of the reason
  };
  const Case cases[] = {
      {std::nullopt, "probe x could not run: gone", "refuse", "cpu_instrument_unreadable", "(probe x could not run"},
      {std::nullopt, std::nullopt, "refuse", "cpu_instrument_unreadable", "produced no payload"},
      {"not json", std::nullopt, "refuse", "cpu_instrument_unreadable", "unparseable payload"},
      {"{}", std::nullopt, "refuse", "cpu_instrument_unreadable", "carries no admission"},
      {R"({"admission":{"verdict":"admit","reason":"r"}})", std::nullopt, "refuse", "cpu_instrument_unreadable",
       "unparseable payload"},
      {R"({"error":"busted","admission":{"verdict":"admit","axis":"a","reason":"r"}})", std::nullopt, "refuse",
       "cpu_instrument_unreadable", "(busted)"},
      {R"({"admission":{"verdict":"admit","axis":"a","reason":"fine","share_low":"x"}})", std::nullopt, "refuse",
       "cpu_instrument_unreadable", "unparseable payload"},
      {R"({"admission":{"verdict":"admit","axis":"a","reason":"fine"}})", std::nullopt, "admit", "", "fine"},
      {R"({"admission":{"verdict":"Refuse","axis":"a","reason":"odd"}})", std::nullopt, "Refuse", "", "odd"},
      {R"({"admission":{"verdict":"undecidable","axis":"a","reason":"u"}})", std::nullopt, "undecidable",
       "cpu_share_undecidable", "u"},
  };
  for (const auto& c : cases) {
    auto r = check_cpu_axis(c.answer, c.error);
    EXPECT_EQ(r.admission.verdict, c.verdict) << c.answer.value_or("-");
    EXPECT_EQ(r.refusal_reason, c.refusal_reason) << c.answer.value_or("-");
    EXPECT_NE(r.admission.reason.find(c.detail), std::string::npos) << r.admission.reason;
  }
  AdmissionPayload a;
  // Shares are fractions and are printed as percentages with one decimal: 0.912 becomes 91.2% and
  // the ceiling 0.85 becomes 85.0%.
  a.share_low = 0.912;
  a.ceiling = 0.85;
  EXPECT_EQ(held_progress_line(a, 30), "still held: fleet 91.2% over 85.0%, waited 30s");
  a.top_holder = "cargo";
  EXPECT_EQ(held_progress_line(a, 1), "still held: fleet 91.2% over 85.0%, waited 1s; top holder cargo");
}

TEST(Cpu, ProcAnswerAndCache) {
  auto root = t::tree() / "proc";
  // The four numbered cpu lines set the core count, even though two of them are cut short. The
  // load figure is divided by that count.
  t::write_file(root / "stat", "cpu 1 0 1 10 0 0 0 0 0 0\ncpu0 1 0 1 10 0\ncpu1 1 0 1 10 0\ncpu2 1\ncpu3 1\n");
  t::write_file(root / "loadavg", "3.60 1 1 2/50 9\n");
  jiv::machine::testing::ProcRootScope proc(root);
  // A narrow PATH keeps a probe installed in some other directory from answering in place of the
  // fake /proc.
  t::EnvScope e("PATH", "/usr/bin:/bin");
  auto cache_path = std::filesystem::path(std::getenv("JIV_AGENTS_HOME")) / "footprint-cache.json";
  // An older, longer cache is replaced whole: nothing of it is left after the new answer.
  t::write_file(cache_path, std::string(5000, 'x'));
  // Besides returning the answer, this call writes the cache file that is read back below.
  auto [answer, error] = footprint_cause_raw();
  ASSERT_TRUE(answer) << error.value_or("");
  auto r = check_cpu_axis(answer, error);
  EXPECT_EQ(r.admission.verdict, "hold");  // 3.6 of 4 cores is 90%
  EXPECT_DOUBLE_EQ(r.admission.machine_cores, 4.0);
  auto cache = t::read_file(cache_path);
  EXPECT_EQ(cache.rfind("{\"written_at\":\"", 0), 0u);
  EXPECT_NE(cache.find("\"payload\":{"), std::string::npos);
  auto doc = json_text::parse(cache);
  ASSERT_TRUE(doc) << cache.substr(0, 200);
  // Compared as parsed documents, so the check does not depend on how the payload is laid out in
  // the cache.
  EXPECT_EQ((*doc)["payload"], *json_text::parse(*answer));
  t::write_file(root / "loadavg", "1.00 1 1 2/50 9\n");
  // A load of 1.00 on four cores is 25%, under the ceiling, so the same path now admits.
  EXPECT_EQ(check_cpu_axis(footprint_cause_raw().first, std::nullopt).admission.verdict, "admit");
}

// A bare name is searched along PATH and must be a regular file, whereas a name given as a path
// only has to exist, so the same directory fails one way and passes the other. The missing first
// PATH entry shows that the search goes on past it.
TEST(Cpu, ResolvesOnPath) {
  auto bin = t::tree() / "bin";
  t::write_file(bin / "tool", "x");
  std::filesystem::create_directories(bin / "dir-tool");
  t::EnvScope e("PATH", "/nonexistent:" + bin.string());
  EXPECT_TRUE(resolves_on_path("tool"));
  EXPECT_FALSE(resolves_on_path("dir-tool"));  // only regular files
  EXPECT_TRUE(resolves_on_path((bin / "dir-tool").string()));
  EXPECT_FALSE(resolves_on_path("missing"));
  t::EnvScope unset("PATH", std::nullopt);
  // With PATH unset there is nothing to search, and the answer is false, not an error.
  EXPECT_FALSE(resolves_on_path("tool"));
}

// The total is 3 from one row and two claims. The suspect claim, b, is the one named in the
// release command, while the live claim a is only counted. With no suspect claim and nobody
// waiting on an operator, both of those clauses vanish from the sentence.
TEST(Slots, RefusalLine) {
  capacity::Effective cap = capacity::effective("/x", 3);
  std::vector<SlotReservation> claims(2);
  claims[0].name = "a";
  claims[0].state = "live";
  claims[1].name = "b";
  claims[1].state = "suspect";
  EXPECT_EQ(slot_refusal_line(3, cap, 1, claims, 1, "refusing (--no-wait)."),
            "3 live worker slots >= max_live 3 (effective cap unknown, using ceiling) (1 registry rows, 2 headless "
            "reservations; 1 of the rows wait on an operator question); every counted row: jiv agents gate-status, "
            "field slot_rows; free a dead reservation: jiv agents claim release worker:b --force --reason \"<why>\"; "
            "refusing (--no-wait).");
  EXPECT_EQ(slot_refusal_line(0, cap, 0, {}, 0, "c"),
            "0 live worker slots >= max_live 3 (effective cap unknown, using ceiling) (0 registry rows, 0 headless "
            "reservations); every counted row: jiv agents gate-status, field slot_rows; c");
}

TEST(Slots, IncarnationOfAProcess) {
  // Pid 1 is rejected although that process is always running, so a row carrying it cannot hold a
  // slot.
  EXPECT_FALSE(pid_is_incarnation(1, std::nullopt));
  EXPECT_TRUE(pid_is_incarnation(static_cast<std::uint32_t>(::getpid()), std::nullopt));
  // The process is alive but did not start at microsecond 1, so the given start time belongs to
  // some earlier holder of the pid.
  EXPECT_FALSE(pid_is_incarnation(static_cast<std::uint32_t>(::getpid()), 1));  // a reused pid
  EXPECT_FALSE(pid_is_incarnation(0x7ffffffe, std::nullopt));
}

// One bad entry discards the whole provider_limits table: with "Bad" present the valid anthropic
// cap is lost as well, zai falls back to 5 and its subagent cap becomes none, not 1. A valid table
// without zai drops zai's default cap. An entry with only `subagents` leaves openai uncapped,
// shown as a dash, while zai in the same position keeps 5.
TEST(Lanes, CapsFromConfiguration) {
  struct Case {
    const char* toml;
    std::string caps;  // provider=cap, uncapped as provider=-
    std::optional<std::uint32_t> zai_subagents;
  };
  const Case cases[] = {
      {"", "zai=5", 1},
      {"[agents.provider_limits]\nanthropic = 4\nBad = 2\n", "zai=5", std::nullopt},
      {"[agents.provider_limits]\nanthropic = 4\nzai = { subagents = 2 }\n", "anthropic=4 zai=5", 2},
      {"[agents.provider_limits]\nopenai = { subagents = 2 }\n", "openai=-", std::nullopt},
      {"[agents.provider_limits]\nopenai = { lanes = 0 }\n", "zai=5", std::nullopt},
      {"[agents.provider_limits]\nopenai = { lanes = 2, extra = 1 }\n", "zai=5", std::nullopt},
      {"[agents.max_lanes]\nopenai = 2\n", "openai=2", 1},
  };
  for (const auto& c : cases) {
    t::write_file(t::tree() / "c.toml", c.toml);
    t::EnvScope e("JIV_CONFIG", (t::tree() / "c.toml").string());
    std::string got;
    // The expected strings depend on the order in which the caps are iterated, for example
    // anthropic before zai.
    for (const auto& [p, cap] : spawn_gate_lanes::provider_lane_caps(t::tree()))
      got += (got.empty() ? "" : " ") + p + "=" + (cap ? std::to_string(*cap) : "-");
    EXPECT_EQ(got, c.caps) << c.toml;
    EXPECT_EQ(spawn_gate_lanes::provider_subagents_cap(t::tree(), "zai"), c.zai_subagents) << c.toml;
  }
}

// Caps come from configuration alone and are reported even when counting is impossible. In that
// case each capped vendor gets an error entry and `vendor_counts` stays an empty object, so a
// failed count cannot be mistaken for zero.
TEST(Lanes, VendorLaneReadings) {
  t::write_file(t::tree() / "c.toml", "[agents.provider_limits]\nanthropic = 4\nzai = { subagents = 2 }\n");
  t::EnvScope e("JIV_CONFIG", (t::tree() / "c.toml").string());
  EXPECT_EQ(json_text::compact_dumps(spawn_gate_lanes::vendor_lane_readings(t::tree(), std::nullopt)),
            R"j({"vendor_caps":{"anthropic":4,"zai":5},"vendor_counts":{},"vendor_count_errors":{"anthropic":"jiv registry home unavailable","zai":"jiv registry home unavailable"}})j");
  // A registry that cannot be read replaces each count with the reason.
  std::filesystem::create_directories(t::tree() / "reg.json");
  // The registry path is a directory here, so reading it fails even for root, which removing file
  // permissions would not achieve.
  const auto r = spawn_gate_lanes::vendor_lane_readings(t::tree(), t::tree() / "reg.json");
  EXPECT_EQ(r["vendor_caps"].size(), 2u);
  EXPECT_TRUE(r["vendor_counts"].empty());
  ASSERT_TRUE(r["vendor_count_errors"]["zai"].is_string());
  EXPECT_EQ(r["vendor_count_errors"]["zai"].get<std::string>().rfind("jiv registry unreadable: ", 0), 0u)
      << r.dump();
}

TEST(Lanes, AwaitingOperator) {
  auto projects = t::tree() / "projects";
  t::EnvScope e("JIV_CLAUDE_PROJECTS_DIR", projects.string());
  // The ids differ within their first eight characters, because one question below names its asker
  // by that short form only, in capitals.
  const std::string old_id = "abcdef01-0000-4000-8000-000000000001", new_id = "abcdef02-0000-4000-8000-000000000002";
  auto stale = projects / "p" / (old_id + ".jsonl");
  t::write_file(stale, "{}\n");
  // This transcript is dated 901 seconds back, while the other is written just now; that age is
  // what separates a waiting agent from one still at work.
  std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(901));
  t::write_file(projects / "p" / (new_id + ".jsonl"), "{}\n");
  auto row = [](std::string name, std::string harness, std::string sid) {
    state::RegistryEntry r;
    r.name = std::move(name);
    r.harness = std::move(harness);
    r.harness_session_id = std::move(sid);
    return r;
  };
  // The codex row carries the same session id as "old" but must not be reported, so the harness
  // matters as well as the id.
  std::vector<state::RegistryEntry> rows{row("old", "claude", old_id), row("fresh", "claude", new_id),
                                         row("codex", "codex", old_id)};
  // The closing event for q0 stands before its opening, so the reader must gather closings from
  // the whole journal and not just follow the order of lines. Otherwise "old" could be given q0.
  const std::string journal =
      R"({"type":"operator_question_closed","data":{"question_id":"q0"}})"
      "\n"
      R"({"type":"operator_question","data":{"question_id":"q0","session_id":")" +
      old_id + R"("}})" + "\n" + R"({"type":"operator_question","data":{"question_id":"q1","asker":"ABCDEF01"}})" +
      "\n" + R"({"type":"operator_question","data":{"question_id":"q2","session_id":")" + new_id + R"("}})" + "\n";
  auto waiting = spawn_gate_lanes::awaiting_operator(rows, journal);
  // q0 is closed before it opens; q1 matches by asker; the fresh transcript still works.
  ASSERT_EQ(waiting.size(), 1u);
  // The result maps a row's name to the id of the question it waits on.
  EXPECT_EQ(waiting["old"], "q1");
}

TEST(Cpu, MachineNotesFromTheSampleAndTheCachedAnswer) {
  auto root = t::tree() / "proc";
  t::write_file(root / "stat", "cpu 1 0 1 10 0 0 0 0 0 0\ncpu0 1 0 1 10 0\n");
  t::write_file(root / "loadavg", "0.10 1 1 2/50 9\n");
  jiv::machine::testing::ProcRootScope proc(root);
  t::EnvScope e("PATH", "/usr/bin:/bin");
  auto home = std::filesystem::path(std::getenv("JIV_AGENTS_HOME"));
  auto cache = home / "footprint-cache.json";
  auto journal = home / "events.jsonl";
  // The sample has no CPU figure, which is why the machine line is expected to begin with
  // "unmeasured% busy".
  const std::string sample = R"({"type":"machine_sample","ts":")" + time_text::rfc3339_seconds(time_text::now()) +
                             R"(","data":{"cores":8,"verdict":"calm"}})"
                             "\n";
  // Stamps the payload with the present time, so the cached answer is fresh enough to be used in
  // place of a new probe run.
  auto cached = [](const std::string& payload) {
    return R"({"written_at":")" + time_text::rfc3339_seconds(time_text::now()) + R"(","payload":)" + payload + "}";
  };
  const std::string no_sample = "no machine_sample row yet; the daemon's machine_watch arm writes one every 300s";
  struct Case {
    std::string journal;  // empty: no journal
    std::string cache;
    std::string line_end;  // the end of the machine line, or the whole sentence without a sample
    std::optional<std::string> keeper;
  };
  // A pool of zero processes is left out even when it claims 1.5 cores. The keeper is recognised
  // by its `--store-keeper` argument and is reported without a machine sample; "vim" before it,
  // with no CPU figure, is passed over.
  const Case cases[] = {
      {"", cached("{}"), no_sample, std::nullopt},
      // The spare pool is shown beside a sample only, with two decimals of cores.
      {"", cached(R"({"spare_pool_process_count":3,"spare_pool_cpu_cores":1.5})"), no_sample, std::nullopt},
      {sample, cached(R"({"spare_pool_process_count":3,"spare_pool_cpu_cores":1.5})"),
       "workers; band default) claude_spare_pool=3proc/1.50cores", std::nullopt},
      {sample, cached(R"({"spare_pool_process_count":0,"spare_pool_cpu_cores":1.5})"),
       "(2 leads + 8 workers; band default)", std::nullopt},
      // A wrongly typed answer is no answer: no spare pool, no keeper note.
      {sample, cached(R"({"spare_pool_process_count":"3","top":[{"command":"/x/jiv-agents --store-keeper"}]})"),
       "(2 leads + 8 workers; band default)", std::nullopt},
      {"", cached(R"({"top":[{"command":"vim"},{"cpu_percent":50.0,"command":"/opt/jiv-agents --store-keeper"}]})"),
       no_sample, "store keeper: /opt/jiv-agents (not the installed release path)"},
  };
  for (const auto& c : cases) {
    // The sample of the case before must not stay behind, since an empty journal string means that
    // no file exists.
    std::filesystem::remove(journal);
    if (!c.journal.empty()) t::write_file(journal, c.journal);
    t::write_file(cache, c.cache);
    auto notes = machine_reading_notes();
    // The subtraction below is unsigned: a line shorter than the expected ending would wrap round
    // and make `substr` throw, so the test stops here instead.
    ASSERT_GE(notes.machine_line.size(), c.line_end.size()) << c.cache;
    EXPECT_EQ(notes.machine_line.substr(notes.machine_line.size() - c.line_end.size()), c.line_end) << c.cache;
    if (!c.journal.empty()) {
      EXPECT_EQ(notes.machine_line.rfind("unmeasured% busy", 0), 0u) << notes.machine_line;
    }
    EXPECT_EQ(notes.keeper_note, c.keeper) << c.cache;
  }
}

}  // namespace
}  // namespace jiv::spawn_gate

namespace jiv::spawn_gate {
namespace {

// The grant gate refuses a harness the contract does not know once there is a state root to carry.
// The wrapping checks hold on machines with and without taskpolicy, because every unwrapped case
// returns the given argv in either situation.
TEST(Admission, StateRootGrantAndQos) {
  EXPECT_FALSE(state_root_grant_gate("nonesuch", "thread", {}));  // no roots: the contract is not read
  auto r = state_root_grant_gate("nonesuch", "thread", {"/a", "/b"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 84);
  EXPECT_FALSE(r->receipt);

  auto bin = t::tree() / "bin";
  // The program has to resolve on PATH, or the wrapper would return argv unchanged and the size
  // check could not tell why.
  t::write_file(bin / "worker", "#!/bin/sh\n");
  t::EnvScope e({{"PATH", bin.string()}, {"JIV_CONFIG", (t::tree() / "c.toml").string()}});
  t::write_file(t::tree() / "c.toml", "[agents]\nworker_qos = \"OFF\"\n");
  const bool taskpolicy = std::filesystem::exists("/usr/sbin/taskpolicy");
  std::vector<std::string> argv{"worker", "--x"};
  auto wrapped = qos_wrap(t::tree(), argv);
  // The prefix is four words, so two arguments become six. The setting is compared exactly, case
  // included.
  EXPECT_EQ(wrapped.size(), taskpolicy ? 6u : 2u);  // "OFF" is not the word off
  t::write_file(t::tree() / "c.toml", "[agents]\nworker_qos = \"off\"\n");
  EXPECT_EQ(qos_wrap(t::tree(), argv), argv);
  t::write_file(t::tree() / "c.toml", "");
  EXPECT_EQ(qos_wrap(t::tree(), {"not-on-path"}), std::vector<std::string>{"not-on-path"});
  // Emptiness is tested before the first argument is looked up, so an empty vector comes back
  // empty.
  EXPECT_TRUE(qos_wrap(t::tree(), {}).empty());
}

}  // namespace
}  // namespace jiv::spawn_gate

namespace jiv::spawn_gate {
namespace {

// The journal lies one level above the agents home: from <home>/registry.json the reader goes up
// two parents and finds questions.jsonl there.
TEST(Lanes, QuestionJournalBesideTheAgentsHome) {
  auto registry = std::filesystem::path(std::getenv("JIV_AGENTS_HOME")) / "registry.json";
  auto journal = registry.parent_path().parent_path() / "questions.jsonl";
  t::write_file(
      journal,
      R"({"ts":"2026-01-01T00:00:00.000Z","type":"operator_question","source":"agents","data":{"question_id":"q1"}})"
      "\n"
      R"({"ts":"2026-01-01T00:00:01.000Z","type":"agent_spawned","source":"agents","data":{}})"
      "\n");
  std::vector<std::string> warnings;
  auto text = spawn_gate_lanes::read_questions_journal(registry, warnings);
  EXPECT_NE(text.find("\"q1\""), std::string::npos);
  EXPECT_TRUE(warnings.empty());
  std::filesystem::remove(journal);
  // A directory in place of the journal makes the read fail. The result is then empty text plus
  // one warning, so the caller can go on without the questions.
  std::filesystem::create_directories(journal);
  EXPECT_EQ(spawn_gate_lanes::read_questions_journal(registry, warnings), "");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("operator questions unreadable (", 0), 0u);
}

}  // namespace
}  // namespace jiv::spawn_gate

namespace jiv::spawn_gate {
namespace {

TEST(Lanes, PaneLivenessFromTheMux) {
  auto jiv = t::tree() / "jiv";
  auto log = t::tree() / "jiv.log";
  t::write_file(jiv, "#!/bin/sh\necho \"$*\" >> '" + log.string() +
                         "'\nif [ \"$3\" = wait ]; then exit \"$FAKE_WAIT\"; fi\nprintf '%s' \"$FAKE_LS\"\nexit "
                         "\"${FAKE_LS_EXIT:-0}\"\n");
  std::filesystem::permissions(jiv, std::filesystem::perms::owner_all);
  using P = spawn_gate_lanes::PaneLiveness;
  struct Case {
    std::string wait, ls, ls_exit;
    P want;
    bool listed;
  };
  // Exit codes 0, 11 and 12 from the wait settle the matter without a listing. Code 3 falls back
  // to the listing, where pane 4 present means alive and a list of other panes means gone. An
  // empty, unparsable or failed listing proves nothing and stays unknown, so such a pane is not
  // taken for dead.
  const Case cases[] = {
      {"0", "", "0", P::Alive, false},
      {"11", "", "0", P::Alive, false},
      {"12", "", "0", P::Gone, false},
      {"3", R"([{"pane_id":4}])", "0", P::Alive, true},
      {"3", R"([{"pane_id":5}])", "0", P::Gone, true},
      {"3", "[]", "0", P::Unknown, true},
      {"3", "not json", "0", P::Unknown, true},
      {"3", R"([{"pane_id":4}])", "1", P::Unknown, true},
  };
  for (const auto& c : cases) {
    // The log is appended to, so it is removed to leave the calls of this case alone.
    std::filesystem::remove(log);
    t::EnvScope e({{"JIV_BIN", jiv.string()}, {"FAKE_WAIT", c.wait}, {"FAKE_LS", c.ls}, {"FAKE_LS_EXIT", c.ls_exit}});
    EXPECT_EQ(spawn_gate_lanes::mux_pane_alive("main", 4), c.want) << c.wait << " " << c.ls;
    auto calls = t::read_file(log);
    EXPECT_EQ(calls.rfind("mux pane wait --server main 4 --timeout 0\n", 0), 0u) << calls;
    EXPECT_EQ(calls.find("mux pane ls --server main --json") != std::string::npos, c.listed) << calls;
  }
  t::EnvScope missing("JIV_BIN", (t::tree() / "no-jiv").string());
  // A program that cannot be started gives unknown as well, not gone.
  EXPECT_EQ(spawn_gate_lanes::mux_pane_alive("main", 4), P::Unknown);
}

TEST(Memory, ToolsStandInWhereProcIsMissing) {
  auto bin = t::tree() / "bin";
  // 262144 pages of 4096 bytes are exactly 1 GiB, the 1.0 expected below.
  t::write_file(bin / "vm_stat",
                "#!/bin/sh\nprintf 'Mach Virtual Memory Statistics: (page size of 4096 bytes)\\nPages free: "
                "262144.\\nSwapins: 5.\\n'\n");
  // Fails for any other arguments, so the test also pins the exact sysctl query. 950 of 1000 is
  // 95% used.
  t::write_file(bin / "sysctl",
                "#!/bin/sh\n[ \"$1 $2\" = '-n vm.swapusage' ] || exit 1\n"
                "echo 'total = 1000.00M  used = 950.00M  free = 50.00M'\n");
  for (const char* f : {"vm_stat", "sysctl"}) std::filesystem::permissions(bin / f, std::filesystem::perms::owner_all);
  // An empty /proc root makes the direct readings fail on Linux too, which forces the fallback to
  // the two tools.
  std::filesystem::create_directories(t::tree() / "empty-proc");
  jiv::machine::testing::ProcRootScope proc(t::tree() / "empty-proc");
  t::EnvScope e("PATH", bin.string() + ":/bin");
  int sleeps = 0;
  // The clock is real, but sleeping only counts, so the second between the two swap-in samples
  // costs the test no time.
  Waits w{[] { return std::chrono::steady_clock::now(); }, [&](std::chrono::milliseconds) { ++sleeps; }};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto m = read_memory(4.0, 90.0, w, deadline);
  EXPECT_EQ(m.available_gb, 1.0);
  EXPECT_EQ(m.swap_used_pct, 95.0);
  EXPECT_EQ(m.swapin_bytes_per_s, 0.0);  // the counter did not move in the second
  // One sleep means two samples were taken, which happens because 95% is over the 90% ceiling.
  EXPECT_EQ(sleeps, 1);
  // A deadline already spent reads nothing, rather than waiting on the tools.
  auto spent = read_memory(4.0, 90.0, w, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(spent.available_gb);
  EXPECT_FALSE(spent.swap_used_pct);
}

}  // namespace
}  // namespace jiv::spawn_gate

namespace jiv::spawn_gate {
namespace {

// Absent values leave their keys out of the row entirely, which is how the tests get rows without
// a pid, a start time or a provider stamp.
Json registry_row(const std::string& name, const std::string& status, std::optional<std::uint32_t> pid,
                  std::optional<std::uint64_t> start, const std::string& provider) {
  Json r{{"name", name}, {"cwd", "/w"}, {"harness", "codex"}, {"status", status}, {"substrate", "pane"}};
  if (pid) r["pid"] = *pid;
  if (start) r["pid_start_time"] = *start;
  if (!provider.empty()) r["provider"] = provider;
  return r;
}

TEST(Slots, LiveRowsAndTheLaneCount) {
  auto me = static_cast<std::uint32_t>(::getpid());
  auto start = census::start_time_micros(me);
  // The test's own process is the one known to be alive, so its start time must be readable before
  // the rows below mean anything.
  ASSERT_TRUE(start);
  pid_t gone = ::fork();
  // The child leaves through `_exit`, so it neither runs the parent's exit handlers nor flushes a
  // copy of its buffers. The wait then reaps it, since an unreaped child would still hold its pid.
  if (gone == 0) ::_exit(0);
  int st = 0;
  ::waitpid(gone, &st, 0);
  // Three rows count as live. The others drop out one reason at a time: a start time one second
  // off, an exited process, a failed status, pid 1, and no pid at all.
  Json rows = Json::array({
      registry_row("alive", "busy", me, start, "zai"),
      registry_row("no-start", "idle", me, std::nullopt, "openai"),
      registry_row("reused", "busy", me, *start + 1000000, "zai"),
      registry_row("exited-proc", "busy", static_cast<std::uint32_t>(gone), std::nullopt, "zai"),
      registry_row("failed", "failed", me, start, "zai"),
      registry_row("init", "live", 1, std::nullopt, "zai"),
      registry_row("pidless", "live", std::nullopt, std::nullopt, "zai"),
      registry_row("unstamped", "live", me, start, ""),
  });
  auto registry = std::filesystem::path(std::getenv("JIV_AGENTS_HOME")) / "registry.json";
  t::write_file(registry, Json{{"schema_version", 40}, {"agents", rows}}.dump());
  std::vector<std::string> notes;
  std::string names;
  for (const auto& r : live_rows(registry, notes)) names += r.name + " ";
  EXPECT_EQ(names, "alive no-start unstamped ");
  EXPECT_TRUE(notes.empty());

  // The claims are held by this live process for ten minutes, so they do not lapse while the test
  // runs.
  claims::AcquireOpts o;
  o.ttl_ms = 600000;
  o.pid = static_cast<std::int32_t>(me);
  o.root = claims_root::global_claims_root();
  o.metadata = Json{{"model_provider", "zai"}};
  ASSERT_TRUE(claims::acquire("worker:zai-slot", "other", o).acquired());
  ASSERT_TRUE(claims::acquire("worker:alive", "other", o).acquired());  // already counted as a row
  o.metadata = Json{{"model_provider", "__uncapped__"}};
  // This slot is marked as uncapped and not as zai, so it takes a machine slot but no zai lane.
  ASSERT_TRUE(claims::acquire("worker:free-slot", "other", o).acquired());
  std::vector<std::string> warnings;
  // The lane count is 2: the row "alive" and the claim "zai-slot". The claim "worker:alive" names
  // a row already counted and is skipped. The live row without a provider is not charged to zai
  // but leaves a warning.
  auto lane = spawn_gate_lanes::provider_live_count_with_questions(registry, "zai", "", {}, std::nullopt, warnings);
  ASSERT_TRUE(lane) << lane.error();
  EXPECT_EQ(lane->live, std::vector<std::string>{"alive"});
  ASSERT_EQ(lane->slot_claims.size(), 1u);
  EXPECT_EQ(lane->slot_claims[0].first, "zai-slot");
  EXPECT_EQ(lane->count, 2u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "1 live row(s) were minted without a provider stamp (harness=codex, origin=unknown)");
  // A row the gate cannot prove by pid or pane fails the count instead of guessing.
  auto openai =
      spawn_gate_lanes::provider_live_count_with_questions(registry, "openai", "", {}, std::nullopt, warnings);
  ASSERT_FALSE(openai);
  EXPECT_EQ(openai.error(), "process incarnation token missing for no-start");
  std::vector<std::string> n2;
  // The machine-wide count does not match claims against rows, so "alive" is counted once as a row
  // and once as a claim, unlike in the lane count.
  EXPECT_EQ(slot_count(registry, n2), 6u);  // three rows and three claims
}

}  // namespace
}  // namespace jiv::spawn_gate

namespace jiv::spawn_gate {
namespace {

TEST(Cpu, CacheIsUsedUntilItIsTooOld) {
  auto root = t::tree() / "proc";
  // A working fake /proc lets the fresh probe succeed, so a rejected cache still ends in an
  // answer.
  t::write_file(root / "stat", "cpu 1 0 1 10 0 0 0 0 0 0\ncpu0 1 0 1 10 0\n");
  t::write_file(root / "loadavg", "0.10 1 1 2/50 9\n");
  jiv::machine::testing::ProcRootScope proc(root);
  t::EnvScope e("PATH", "/usr/bin:/bin");
  auto cache = std::filesystem::path(std::getenv("JIV_AGENTS_HOME")) / "footprint-cache.json";
  // A negative age gives a stamp in the future, which must not count as fresh.
  auto written = [](int ago) { return time_text::rfc3339_seconds(time_text::now() - std::chrono::seconds(ago)); };
  struct Case {
    std::string doc;
    bool cached;
  };
  // The stamp has whole seconds and the test may be slowed down between writing
  // and reading, so the ages sit well inside and well past the bound.
  const Case cases[] = {
      {R"({"written_at":")" + written(590) + R"(","payload":{"cached":1}})", true},
      {R"({"written_at":")" + written(610) + R"(","payload":{"cached":1}})", false},
      {R"({"written_at":")" + written(-60) + R"(","payload":{"cached":1}})", false},  // from the future
      {R"({"written_at":5,"payload":{"cached":1}})", false},
      {R"({"written_at":")" + written(1) + R"("})", false},
      {"torn {", false},
  };
  for (const auto& c : cases) {
    // Written again for each case, because a fresh run in the case before has replaced the file.
    t::write_file(cache, c.doc);
    auto [answer, error] = footprint_cache::footprint_cause_cached(std::chrono::seconds(600));
    ASSERT_TRUE(answer) << error.value_or("");
    // The marker payload appears in no real probe answer, so seeing it means that the cache was
    // used.
    EXPECT_EQ(*answer == R"({"cached":1})", c.cached) << c.doc;
    // A fresh run rewrites the cache.
    EXPECT_EQ(t::read_file(cache) == c.doc, c.cached) << c.doc;
  }
}

}  // namespace
}  // namespace jiv::spawn_gate

namespace jiv::spawn_gate {
namespace {

// Time is simulated: each sleep moves the fake clock forward by the time asked for, so the
// ten-second wait ends at once and the number of sleeps can be checked exactly.
TEST(Admission, BgWorkerDemotionWaitsTenSecondsForTheRoster) {
  // An empty configuration leaves worker QoS on; with "off" the function would return before its
  // first look and the count would stay 0.
  t::write_file(t::tree() / "c.toml", "");
  t::EnvScope e("JIV_CONFIG", (t::tree() / "c.toml").string());
  auto at = std::chrono::steady_clock::now();
  int looks = 0;
  Waits w{[&] { return at; },
          [&](std::chrono::milliseconds d) {
            at += d;
            ++looks;
          }};
  qos_demote_bg_worker(t::tree(), "", w);
  EXPECT_EQ(looks, 0);  // no id: the roster is not read
  qos_demote_bg_worker(t::tree(), "abc", w);
  // The roster is checked before the deadline, so 21 looks, from 0 s to 10 s inclusive, are
  // separated by 10000 / 500 = 20 sleeps, and it is the sleeps that this counter holds.
  EXPECT_EQ(looks, 20);  // every 500 ms until 10 s have passed
  claude_roster::ClaudeRoster r;
  r.workers["1"].session_id = "abc-123";
  r.workers["1"].pid = 7;
  r.workers["2"].session_id = "abd";
  EXPECT_EQ(r.find("abc")->pid, 7u);
  EXPECT_EQ(r.find("abc-123")->pid, 7u);
  // "ab" begins both session ids, and no worker is returned for it, so a worker is not picked at
  // random for demotion.
  EXPECT_FALSE(r.find("ab"));
}

}  // namespace
}  // namespace jiv::spawn_gate
