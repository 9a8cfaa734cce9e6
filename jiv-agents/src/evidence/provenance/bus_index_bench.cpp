// Loading the bus index over a live log and nine rotations of 100,000 lines
// each, beside reading and splitting the same ten files line by line, and beside
// what the index must also do whatever its parser: check each file is UTF-8 and
// keep every line's text with a row of views into it for the readers.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/text.h"

#include "base/testkit/bench_util.h"
#include "evidence/provenance/bus_index.h"
#include "os/safe_read/safe_read.h"

namespace fs = std::filesystem;
using namespace jiv;

// One id series runs across the ten files, and the same three counts are filled by the timed calls
// and checked after them, so a load that stopped early cannot pass unnoticed as a fast one.
int main() {
  // The process id keeps two runs at once from seeding or removing each other's files.
  const fs::path dir = fs::path(bench::scratch_dir()) / ("bus-index-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path log = dir / "messages.jsonl";
  std::vector<fs::path> files;
  for (int gen = 0; gen <= 9; ++gen) {
    // Generation 0 is the live log under its bare name; generation 3 becomes "messages.jsonl.3".
    fs::path p = gen == 0 ? log : fs::path(log.string() + "." + std::to_string(gen));
    std::string text;
    for (int i = 0; i < 100000; ++i)
      text += R"({"id":"jvmail-)" + std::to_string(gen * 100000 + i) +
              R"(","ts":"2026-01-01T00:00:00Z","from":"lead","to":"worker","from_session":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","body":"please rebase on main and run the tests again )" +
              std::to_string(i) + R"(","meta":{"to_session":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c"}})" "\n";
    FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
      std::fputs("could not seed the bus\n", stderr);
      return 1;
    }
    std::fclose(f);
    files.push_back(p);
  }
  std::size_t rows = 0, lines = 0, kept = 0;
  // The members a row keeps; each line's text stands in for them.
  struct Kept {
    std::string_view id, ts, body;
    std::optional<std::string_view> from_session, to_session;
  };
  // The order of these callables is the order of `runs`: the load is 0, the plain split 1, and the
  // split that keeps rows 2.
  auto runs = bench::time_calls_in_turn({[&] { rows = provenance::BusIndex::load(log).rows.size(); },
                                         [&] {
                                           // The call runs more than once, so the count starts
                                           // over rather than adding up across rounds.
                                           lines = 0;
                                           for (const auto& p : files) {
                                             // A seeded line runs to about 255 bytes, so a file is
                                             // some 25 MB and fits the 64 MiB given here.
                                             auto text = safe_read::read_regular(p, 64 * safe_read::kMiB);
                                             if (!text) continue;
                                             std::string_view rest(*text);
                                             for (std::size_t pos = 0, nl; pos < rest.size(); pos = nl + 1) {
                                               nl = rest.find('\n', pos);
                                               // A last line without a newline still counts; `pos`
                                               // then becomes size + 1, which ends the loop.
                                               if (nl == std::string_view::npos) nl = rest.size();
                                               ++lines;
                                             }
                                           }
                                         },
                                         [&] {
                                           // A deque leaves its strings in place as it grows, so
                                           // views into earlier texts stay valid.
                                           std::deque<std::string> texts;
                                           std::vector<Kept> out;
                                           // Room for every row up front keeps regrowth of the
                                           // vector out of the timing.
                                           out.reserve(1000000);
                                           for (const auto& p : files) {
                                             auto text = safe_read::read_regular(p, 64 * safe_read::kMiB);
                                             if (!text || !text::valid_utf8(*text)) break;
                                             std::string& copy = texts.emplace_back(std::move(*text));
                                             // The view is taken from the stored string, since
                                             // `text` has been moved from.
                                             std::string_view rest(copy);
                                             for (std::size_t pos = 0, nl; pos < rest.size(); pos = nl + 1) {
                                               nl = rest.find('\n', pos);
                                               if (nl == std::string_view::npos) nl = rest.size();
                                               const std::string_view line = rest.substr(pos, nl - pos);
                                               out.push_back(Kept{line, line, line, line, line});
                                             }
                                           }
                                           kept = out.size();
                                         }},
                                        5);
  // A mismatch only prints a warning; the timings are still reported and should be read with it in
  // mind.
  if (rows != 1000000 || lines != 1000000 || kept != 1000000)
    std::fprintf(stderr, "read %zu rows of %zu lines (%zu kept)\n", rows, lines, kept);
  bench::report("bus index load vs reading and splitting the ten files (goal <= 1.5x)", runs[0], runs[1]);
  bench::report("bus index load vs reading, checking, splitting and keeping each line with its row", runs[0], runs[2]);
  fs::remove_all(dir);
  return 0;
}
