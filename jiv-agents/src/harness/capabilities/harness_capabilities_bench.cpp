// Cost of the harness contract: the first lookup in a fresh process and a cached
// lookup. The first lookup unpacks the records the build parsed, checked and packed;
// beside it stands the parse and check of the same TOML document that a first lookup
// used to run, a fresh process reading the document's bytes, and a whole fast verb.
// The contract is consulted on every hook, so the first lookup must stay small against
// a fast verb's whole run.
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "base/testkit/bench_util.h"
#include "harness/capabilities/harness_capabilities.h"

namespace hc = jiv::harness_capabilities;

namespace {

std::string read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << f.rdbuf();
  return bytes.str();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  const std::string doc = scratch_dir() + "/harness_capabilities.toml";

  // Helper modes: one fresh process doing just one thing.
  if (argc == 2 && std::string(argv[1]) == "--first-lookup") {
    auto r = hc::packaged_mail_header_at("claude");
    return r && *r ? 0 : 1;
  }
  if (argc == 2 && std::string(argv[1]) == "--first-parse") {
    hc::ContractCache cache{std::string(hc::packaged_text())};
    auto r = hc::mail_header_at(cache, "claude");
    return r && *r ? 0 : 1;
  }
  if (argc == 2 && std::string(argv[1]) == "--read-bytes") return read_bytes(doc).empty() ? 1 : 0;

  {
    std::ofstream out(doc, std::ios::binary | std::ios::trunc);
    out << hc::packaged_text();
  }
  const std::string self = self_exe();
  fmt::print("packaged contract: {} bytes of TOML\n", hc::packaged_text().size());

  auto fresh_lookup = time_command({self, "--first-lookup"}, 150);
  auto fresh_parse = time_command({self, "--first-parse"}, 150);
  auto fresh_read = time_command({self, "--read-bytes"}, 150);
  report("first lookup in a fresh process: packed records vs parsing and checking the TOML", fresh_lookup, fresh_parse);
  report("first lookup in a fresh process vs a fresh process reading the file", fresh_lookup, fresh_read);

  auto read_in_process = time_calls([&] { (void)read_bytes(doc); }, 300);
  auto unpack = time_calls([] { (void)hc::HarnessContract::packaged(); }, 1000);
  auto parse = time_calls([] { (void)hc::HarnessContract::parse(hc::packaged_text()); }, 300);
  report("first lookup in process: unpacking the packed records vs one parse and check of the TOML", unpack, parse);
  report("one parse and check of the packaged TOML vs reading the file", parse, read_in_process);

  const std::string agents = bin_dir() + "/jiv-agents";
  if (access(agents.c_str(), X_OK) == 0) {
    auto fast_verb = time_command({agents, "state-root"}, 150);
    report("first lookup in process (packed) vs a whole fast verb (state-root)", unpack, fast_verb);
    report("parse and check of the TOML vs a whole fast verb (state-root)", parse, fast_verb);
  }

  (void)hc::packaged_mail_header_at("claude");
  auto cached = time_calls([] { (void)hc::packaged_mail_header_at("codex"); }, 20000);
  report("cached lookup vs reading the file", cached, read_in_process);
  return 0;
}
