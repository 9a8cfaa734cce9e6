// `jiv-agents digest --session S --json` in a fresh process over a journal
// store of 1,000,000 events (1,000 of the session), beside its floor: a fresh
// process making the one read the digest cannot do without, the store's four
// folded types of that session. Goal: at most 1.5x.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "fleet/digest/digest.h"
#include "journal/event_store/import.h"
#include "loopcheck/engine/holds.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSession = "s-bench-0001";

int die(const std::string& what) {
  std::fprintf(stderr, "digest bench: %s\n", what.c_str());
  return 1;
}

int floor_read(const std::string& journal) {
  auto lines = jiv::loopcheck::review_findings::event_lines_of(journal, jiv::digest::folded_types(), kSession);
  return lines && !lines->empty() ? 0 : 1;
}

// One event in `every` is the session's stop-hook decision; the rest are other
// sessions' events of many types, the session's own among them.
void write_journal(const fs::path& path, std::size_t events) {
  static const char* kTypes[] = {"control_plane_tick", "machine_sample", "lead_checkin", "loop_check",
                                 "spawn_gate_refused", "mail_sent",      "node_claimed", "session_started"};
  const std::size_t every = events / 1000;
  std::ofstream out(path);
  for (std::size_t i = 0; i < events; ++i) {
    const std::uint64_t secs = 1735689600 + i / 10;
    const std::string ts = fmt::format("2025-01-{:02}T{:02}:{:02}:{:02}.{:03}Z", 1 + secs / 86400 % 28 ,
                                       secs / 3600 % 24, secs / 60 % 60, secs % 60, i % 1000);
    if (i % every == 0) {
      const char* decision = (i / every) % 3 == 2 ? "allow" : "block";
      out << fmt::format(
          R"({{"ts":"{}","type":"loop_check","source":"hook","data":{{"session_id":"{}","decision":"{}",)"
          R"("ci":"FAILURE: lint","fingerprint":"h{}|OPEN|FAILURE|none","seq":{}}}}})",
          ts, kSession, decision, i / every / 4, i)
          << '\n';
    } else {
      out << fmt::format(R"({{"ts":"{}","type":"{}","source":"bench","data":{{"session_id":"s-{:04}","n":{}}}}})", ts,
                         kTypes[i % 8], i % 977, i)
          << '\n';
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  if (argc == 3 && std::string(argv[1]) == "--floor") return floor_read(argv[2]);
  const fs::path scratch = fs::path(scratch_dir()) / "digest-bench";
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch / "home" / ".jiv" / "agents");
  point_home_at((scratch / "home").string());
  const fs::path journal = scratch / "events.jsonl";
  const fs::path ledger = scratch / "ledger.json";
  write_journal(journal, short_run() ? 20'000 : 1'000'000);
  {
    std::ofstream l(ledger);
    l << fmt::format(R"({{"entries":[{{"session_id":"{}","cost_usd":3.5,"pr_number":7}}]}})", kSession);
  }
  if (auto imported = jiv::event_store::import_all(journal); !imported) return die(imported.error().message());
  const std::vector<std::string> verb{bin_dir() + "/jiv-agents", "digest",   "--session",      kSession, "--json",
                                      "--events",                journal.string(), "--ledger", ledger.string()};
  const std::vector<std::string> floor{self_exe(), "--floor", journal.string()};
  if (run_child(verb) != 0) return die("digest failed");
  if (run_child(floor) != 0) return die("the floor's read failed");
  const auto times = time_commands({floor, verb}, rounds(20));
  report(std::string("digest --session --json, ") + (short_run() ? "20,000" : "1,000,000") +
             " events (1,000 of the session), vs a fresh process reading its four types",
         times[1], times[0]);
  fs::remove_all(scratch, ec);
  return 0;
}
