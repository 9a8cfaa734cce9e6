// One append to the note journal when it holds 200,000 lines, beside the same
// append when it holds 10 (the floor: one line written, synced and read back).
// The duplicate check reads only the journal's last lines from its end, so the
// two stay close however long the journal grows.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "graph/db/note_history.h"

namespace fs = std::filesystem;
namespace nh = jiv::backlog::note_history;
using Json = nlohmann::ordered_json;

namespace {

void die(const std::string& what) {
  std::fprintf(stderr, "note_history_bench: %s\n", what.c_str());
  std::exit(1);
}

// A graph path whose journal holds `lines` distinct records.
fs::path journal_of(const std::string& name, int lines) {
  fs::path root = fs::path(jiv::bench::scratch_dir()) / fmt::format("note-history-bench-{}-{}", getpid(), name);
  fs::remove_all(root);
  fs::path graph = root / "db/graph.json";
  fs::path path = nh::history_path(graph);
  fs::create_directories(path.parent_path());
  std::string text;
  for (int i = 0; i < lines; ++i) {
    nh::HistoryRecord r;
    r.node_id = fmt::format("ab-{:04x}", i % 4096);
    r.reason = "note_migrated";
    r.prior_revision = 3;
    r.position = static_cast<std::uint64_t>(i);
    r.original = Json(fmt::format("legacy note {} of a node, long enough to look like one written by an agent", i));
    r.content_hash = nh::content_hash(r.original);
    text += r.to_line().dump() + "\n";
  }
  FILE* f = std::fopen(path.c_str(), "w");
  // Synced here, so that no append pays for flushing the seed.
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0 ||
      ::fsync(fileno(f)) != 0 || std::fclose(f) != 0)
    die("seed " + path.string());
  return graph;
}

}  // namespace

int main() {
  const fs::path big = journal_of("big", 200000);
  const fs::path small = journal_of("small", 10);
  int n = 0;
  auto append_to = [&](const fs::path& graph) {
    return [&n, graph] {
      auto r = nh::append(graph, "ab-0001", "state_cleared", static_cast<std::uint64_t>(++n), std::nullopt,
                          Json{{"body", "the cleared state of a node"}}, std::string("s-1"), std::string("codex"));
      if (!r) die(r.error().message());
    };
  };
  auto stats = jiv::bench::time_calls_in_turn({append_to(big), append_to(small)}, jiv::bench::rounds(200));
  jiv::bench::report("note journal append, 200,000 lines vs 10 (goal <= 1.5x)", stats[0], stats[1]);
  fs::remove_all(big.parent_path().parent_path());
  fs::remove_all(small.parent_path().parent_path());
  return 0;
}
