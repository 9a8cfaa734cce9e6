// `jiv doctor lint style --files F --surface markdown` in a fresh process on a
// 1 MiB Markdown document, beside its floor in the same run: `mask` of the same
// text in a fresh process (this program re-run in its masking mode). The rules
// add sentence work over the masked lines; the patterns are compiled once and
// lines without trigger characters skip the replacements.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "backlog/style_check/style_check.h"
#include "base/testkit/bench_util.h"

namespace fs = std::filesystem;

namespace {

std::string document() {
  // Prose with the material masking must see: code spans, links, paths, flags,
  // fences and tables, in paragraphs of one physical line.
  const std::string block =
      "# Section heading\n\n"
      "Run `make check` before you push, and read [the guide](docs/guide.md) first.\n\n"
      "- Pass --force only with a reason in src/tools/run.sh today.\n"
      "- Keep snake_case names out of prose.\n\n"
      "```\ncode line one; two\n```\n\n"
      "| a | b |\n|---|---|\n| 1 | 2 |\n\n"
      "Plain words carry most of the text in a long document like this one.\n\n";
  std::string doc;
  while (doc.size() < (1u << 20)) doc += block;
  return doc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--mask") {
    std::ifstream in(argv[2], std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const std::string masked = jiv::backlog::style_check::mask(text);
    return masked.empty() ? 1 : 0;
  }
  const fs::path dir = fs::path(jiv::bench::scratch_dir()) / ("jiv-style-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path doc = dir / "doc.md";
  std::ofstream(doc, std::ios::binary) << document();
  const std::string jiv = jiv::bench::bin_dir() + "/jiv";
  const std::string self = fs::canonical("/proc/self/exe").string();
  const int runs = jiv::bench::rounds(5);
  auto times = jiv::bench::time_commands(
      {{jiv, "doctor", "lint", "style", "--files", doc.string(), "--surface", "markdown"}, {self, "--mask", doc.string()}},
      runs);
  jiv::bench::report("jiv doctor lint style on a 1 MiB Markdown file, against mask alone", times[0], times[1]);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
