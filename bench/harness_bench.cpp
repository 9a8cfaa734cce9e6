// Cost of the harness contract: the first lookup in a fresh process (which parses and
// checks the whole packaged document) and a cached lookup, each beside reading the
// same document's bytes from a file. The contract is consulted on every hook, so the
// first lookup must stay small against a fast verb's whole run.
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "bench_util.h"
#include "harness_capabilities/harness_capabilities.h"

namespace hc = jiv::harness_capabilities;

namespace {

std::string read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << f.rdbuf();
  return bytes.str();
}

std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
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
  if (argc == 2 && std::string(argv[1]) == "--read-bytes") return read_bytes(doc).empty() ? 1 : 0;

  {
    std::ofstream out(doc, std::ios::binary | std::ios::trunc);
    out << hc::packaged_text();
  }
  const std::string self = self_path();
  fmt::print("packaged contract: {} bytes\n", hc::packaged_text().size());

  auto fresh_lookup = time_command({self, "--first-lookup"}, 150);
  auto fresh_read = time_command({self, "--read-bytes"}, 150);
  report("first lookup in a fresh process vs a fresh process reading the file", fresh_lookup, fresh_read);

  auto read_in_process = time_calls([&] { (void)read_bytes(doc); }, 300);
  auto first_parse = time_calls([] { (void)hc::HarnessContract::packaged(); }, 300);
  report("one parse and check of the packaged contract vs reading the file", first_parse, read_in_process);

  (void)hc::packaged_mail_header_at("claude");
  auto cached = time_calls([] { (void)hc::packaged_mail_header_at("codex"); }, 20000);
  report("cached lookup vs reading the file", cached, read_in_process);
  return 0;
}
