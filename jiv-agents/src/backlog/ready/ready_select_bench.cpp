// The ready selection over 5,000 node rows (2,000 ready, 500 with plan
// documents, 200 holds) beside its floor: reading each plan's front matter once
// and one pass building the by-id table, which are the inputs it cannot avoid.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/ready/plan_rung.h"
#include "backlog/ready/select.h"
#include "backlog/ready/testing/bench_rows.h"
#include "base/testkit/bench_util.h"

namespace fs = std::filesystem;
using jiv::json_text::Json;
namespace br = jiv::backlog_ready;

namespace {

constexpr std::int64_t kNow = 1714557600000;

}  // namespace

int main() {
  char tmpl[] = "/tmp/jiv-select-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  const fs::path plans(dir);
  const auto rows = br::bench_rows::make_rows(plans);
  std::vector<std::string> plan_paths;
  for (const auto& r : rows)
    if (r.contains("plan_path")) plan_paths.push_back(r["plan_path"].get<std::string>());
  br::ReadyOpts opts;
  opts.now_ms = kNow;
  opts.all_projects = true;
  std::size_t sink = 0;
  auto stats = jiv::bench::time_calls_in_turn(
      {[&] {
         auto reply = br::select(rows, opts);
         sink += reply ? reply->rows.size() : 0;
       },
       [&] {
         for (const auto& p : plan_paths) sink += br::read_frontmatter(p) ? 1 : 0;
         br::RowIndex index;
         for (const auto& r : rows)
           if (r.is_object() && r.contains("id")) index.insert_or_assign(r["id"].get<std::string>(), r);
         sink += index.size();
       }},
      jiv::bench::rounds(9));
  jiv::bench::report("backlog_ready::select, 5000 rows (2000 ready, 500 plans, 200 holds)", stats[0], stats[1]);
  std::error_code ec;
  fs::remove_all(plans, ec);
  return sink == 0 ? 1 : 0;
}
