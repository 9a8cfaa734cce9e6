// Filling an empty route-slot request, as every spawn does, against a
// configuration of 10 profiles and 30 declared models, beside parsing the same
// configuration files once with the TOML library. Filling reads and parses the
// files, reads the benchmark snapshot and asks the harness contract of each
// harness; it should stay a small multiple of one parse (goal: at most 3x).
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "base/testkit/bench_util.h"
#include "os/safe_read/safe_read.h"
#include "routing/route_gather/route_gather.h"

namespace {

namespace fs = std::filesystem;

std::string configuration() {
  std::string text = "[routing]\nobjective = \"best-available\"\noperator_access = \"local\"\n\n";
  const char* harnesses[] = {"claude", "codex", "gemini"};
  for (int i = 0; i < 10; ++i) {
    text += "[agents.profiles.p" + std::to_string(i) + "]\non_low = \"prefer_healthy\"\non_exhausted = \"skip\"\n";
    text += "by_difficulty = { hard = \"m" + std::to_string(i) + "\", easy = \"m0\" }\n";
    text += "lanes = [\"m" + std::to_string(i) + "\", { provider = \"" + harnesses[i % 3] + "\", model = \"x" +
            std::to_string(i) + "\", effort = \"high\" }]\n\n";
  }
  for (int i = 0; i < 30; ++i) {
    text += "[[routing.models]]\nname = \"m" + std::to_string(i) + "\"\nharness = \"" + harnesses[i % 3] +
            "\"\nmodel = \"model-" + std::to_string(i) + "\"\nroute = \"vendor/r" + std::to_string(i) +
            "\"\nband = \"high\"\neffort = \"high\"\ncost_per_mtok_in = " + std::to_string(i) + ".5\n\n";
  }
  return text;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

int main() {
  using namespace jiv::bench;
  const fs::path home = fs::path(scratch_dir()) / ("route-gather-bench-" + std::to_string(::getpid()));
  point_home_at(home.string());
  const fs::path global = home / ".jiv/config.toml";
  const fs::path project = home / "proj";
  write(global, configuration());
  write(project / ".jiv/config.toml", "[routing]\nprefer_harness = \"codex\"\n");
  write(home / ".jiv/benchmarks.json",
        R"({"fetched_at":"2026-01-01","source":"bench","models":[{"name":"m1","coding_percentile":91}]})");
  const std::vector<fs::path> files = {project / ".jiv/config.toml", global};

  const auto filled = jiv::route_gather::fill(jiv::route_gather::Json::object(), project);
  if (filled["inventory"]["rows"].size() != 39 || filled["slot_by_verb"].size() != 15) return 1;

  std::size_t sink = 0;
  auto parse_once = [&] {
    for (const auto& f : files) {
      auto text = jiv::safe_read::read_regular(f, jiv::safe_read::kConfigCap);
      if (text) sink += toml::parse(*text).size();
    }
  };
  auto fill_once = [&] { sink += jiv::route_gather::fill(jiv::route_gather::Json::object(), project).size(); };
  const auto timed = time_calls_in_turn({parse_once, fill_once}, 300);
  report("route-slot fill, 10 profiles and 30 models, vs one TOML parse of the files", timed[1], timed[0]);
  std::error_code ec;
  fs::remove_all(home, ec);
  return sink == 0 ? 1 : 0;
}
