// `find KIND --events J1 --events J2 --since 7d --json` over two stores that
// are already up to date, beside the least any search must do: for each
// journal, the no-op import, one read of every accepted row with each line
// parsed, and one coverage call. The fold should add filtering and tallies,
// never a second read.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "base/time_text/time_text.h"
#include "doctor/event_cli/event_cli.h"
#include "journal/event_store/coverage.h"
#include "journal/event_store/import.h"
#include "journal/event_store/query.h"

namespace fs = std::filesystem;
using namespace jiv::bench;

namespace {

// `n` envelopes of four kinds over the last few days, about 200 bytes each.
void write_journal(const fs::path& path, int n, int salt) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::trunc);
  const char* kinds[] = {"agent_spawned", "deploy_done", "mail_sent", "node_touched"};
  const std::int64_t now = jiv::time_text::now_unix_ms();
  for (int i = 0; i < n; ++i) {
    const std::int64_t ts = now - 3 * 86'400'000LL + static_cast<std::int64_t>(i) * 200;
    out << fmt::format(R"({{"ts":"{}","type":"{}","source":"bench","data":{{"session_id":"s-{}","i":{},"j":{},"note":"{}"}}}})",
                       jiv::event_cli::rfc3339(ts), kinds[i % 4], i % 37, i, salt, std::string(60, 'x'))
        << "\n";
  }
}

// The same parse the fold makes of each stored line.
std::size_t parse_all(const std::vector<jiv::event_store::EventRow>& rows) {
  std::size_t objects = 0;
  for (const auto& row : rows) {
    auto v = jiv::json_text::parse_plain(row.line);
    if (!v) v = jiv::json_text::parse(row.line);
    objects += v && v->is_object();
  }
  return objects;
}

}  // namespace

int main() {
  const fs::path root = fs::path(scratch_dir()) / fmt::format("event-find-bench-{}", getpid());
  fs::remove_all(root);
  const int rows = short_run() ? 5'000 : 500'000;
  const std::vector<fs::path> journals = {root / "one" / "events.jsonl", root / "two" / "events.jsonl"};
  for (std::size_t k = 0; k < journals.size(); ++k) {
    write_journal(journals[k], rows, static_cast<int>(k));
    if (auto r = jiv::event_store::import_all(journals[k]); !r) {
      std::fprintf(stderr, "import: %s\n", r.error().text.c_str());
      return 1;
    }
  }

  const std::int64_t since = jiv::time_text::now_unix_ms() - 7 * 86'400'000LL;
  std::size_t floor_objects = 0;
  auto floor = [&] {
    for (const auto& j : journals) {
      (void)jiv::event_store::import_all(j);
      auto all = jiv::event_store::query_events(j, jiv::event_store::EventQuery{});
      if (all) floor_objects = parse_all(*all);
      (void)jiv::event_store::coverage(j, since, {"deploy_done"});
    }
  };
  const std::vector<std::string> words = {"deploy_done", "--events", journals[0].string(), "--events",
                                          journals[1].string(), "--since", "7d", "--json"};
  int code = -1;
  // The answer goes to /dev/null, as a reader piping it elsewhere would cost nothing here.
  const int null_fd = ::open("/dev/null", O_WRONLY);
  const int saved = ::dup(STDOUT_FILENO);
  auto search = [&] {
    std::fflush(stdout);
    ::dup2(null_fd, STDOUT_FILENO);
    code = jiv::event_cli::run_find(words);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
  };
  const auto stats = time_calls_in_turn({search, floor}, rounds(5));
  ::close(null_fd);
  ::close(saved);
  if (code != 0 || floor_objects != static_cast<std::size_t>(rows)) {
    std::fprintf(stderr, "find exit %d, floor parsed %zu of %d\n", code, floor_objects, rows);
    return 1;
  }
  report(fmt::format("find over two journals of {} rows", rows), stats[0], stats[1]);
  fs::remove_all(root);
  return 0;
}
