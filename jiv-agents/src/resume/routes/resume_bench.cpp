// The resume road's two quick answers as a user runs them. `resume-argv claude U`
// renders one contract form, beside `jiv-agents version` (goal: at most 1.3x).
// `resume --print-command` of one row in a registry of 10,000 rows finds the row
// and prints its command, beside a start of the program plus one read and decode
// of those rows (goal: at most 1.5x).
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/testkit/bench_util.h"
#include "home/paths/paths.h"
#include "registry/doors/registry_json.h"
#include "registry/row/registry_entry.h"
#include "registry/row/testing/sample_registry.h"
#include "registry/state/update.h"

namespace {

namespace fs = std::filesystem;
using jiv::json_text::Json;

bool seed_registry(const fs::path& registry, const fs::path& work) {
  auto doc = jiv::json_text::parse(jiv::state::testing::sample_registry_text(10'000));
  if (!doc) return false;
  auto rows = jiv::registry_json::entries_of_document(*doc, registry);
  if (!rows) return false;
  auto done = jiv::state::update_registry(registry, [&](jiv::state::Registry& r) {
    for (const auto& row : *rows)
      if (auto e = jiv::state::decode_entry(row)) r.agents.push_back(*e);
    auto pi = jiv::state::decode_entry_text(R"({"name":"p1","harness":"pi","harness_session_id":"S","node":"n1",)"
                                            R"("cwd":")" +
                                            work.string() + "\"}");
    if (pi) r.agents.push_back(*pi);
  });
  return done.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  // The baseline's own run: one fresh process that reads and decodes the rows.
  if (argc == 2 && std::string(argv[1]) == "--read-rows")
    return jiv::registry_json::load_registry_entries(jiv::paths::AgentsHome::from_env().registry_json()) ? 0 : 1;
  const fs::path home = fs::path(scratch_dir()) / ("resume-bench-" + std::to_string(::getpid()));
  point_home_at(home.string());
  const fs::path work = home / "W";
  fs::create_directories(work);
  const std::string program = bin_dir() + "/jiv-agents";

  const auto words = time_commands({{program, "version"}, {program, "resume-argv", "claude", "U"}}, 200);
  report("resume-argv claude U, vs jiv-agents version", words[1], words[0]);

  const fs::path registry = jiv::paths::AgentsHome::from_env().registry_json();
  if (!seed_registry(registry, work)) {
    std::fprintf(stderr, "resume bench: could not write the registry\n");
    return 1;
  }
  const auto print = time_commands(
      {{program, "version"}, {self_exe(), "--read-rows"}, {program, "resume", "p1", "--print-command"}}, 30);
  report_one("a fresh process reading and decoding the 10,000 rows", print[1]);
  report(
      "resume --print-command of one row in a registry of 10,000 rows, vs a process reading and decoding those "
      "rows",
      print[2], print[1]);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
