// The newest attestation of a branch in a journal of 100,000 attestations,
// beside the journal read it cannot do without: the stored attestation lines of
// that journal, already imported.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "loopcheck/reads/bounded_run.h"
#include "review/publish/publish_held.h"

namespace fs = std::filesystem;

namespace {

constexpr int kAttestations = 100000;

void die(const std::string& what) {
  std::fprintf(stderr, "newest_attestation_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  std::string where = jiv::bench::scratch_dir() + "/newest-attestation-bench-XXXXXX";
  if (!::mkdtemp(where.data())) die("mkdtemp " + where);
  const fs::path scratch = where;
  const fs::path journal = scratch / ".jiv" / "events.jsonl";
  fs::create_directories(journal.parent_path());
  {
    std::ofstream out(journal);
    for (int i = 0; i < kAttestations; ++i)
      out << fmt::format(
          R"({{"ts":"2026-01-01T{:02}:{:02}:{:02}.{:03}Z","type":"review_attestation","source":"subagent","data":{{"reviewer":"code-review","session_id":"s{}","head_sha":"{:040x}","branch":"h/nd-{:04x}-work","verdict":"fail","findings":[{{"finding_key":"k{}","category":"logic","summary":"a finding"}}]}}}})"
          "\n",
          (i / 3600000) % 24, (i / 60000) % 60, (i / 1000) % 60, i % 1000, i % 50, i, i % 200, i);
  }
  // Import once, so both sides time the read of a store that is up to date.
  if (!jiv::loopcheck::stored_event_lines(journal, {"review_attestation"}, std::nullopt)) die("import");
  auto newest = [&] {
    if (!jiv::publish_review::newest_branch_attestation({journal}, "h/nd-0007-work")) die("no attestation");
  };
  auto floor = [&] {
    auto lines = jiv::loopcheck::stored_event_lines(journal, {"review_attestation"}, std::nullopt);
    if (!lines || lines->size() != static_cast<std::size_t>(kAttestations)) die("read");
  };
  auto stats = jiv::bench::time_calls_in_turn({newest, floor}, jiv::bench::rounds(5));
  jiv::bench::report(fmt::format("newest branch attestation of {} vs the journal read (goal <= 1.2x)", kAttestations),
                     stats[0], stats[1]);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
