// The ready selection over 5,000 node rows (2,000 ready, 500 with plan
// documents, 200 holds) beside its floor: reading each plan's front matter once
// and one pass building the by-id table, which are the inputs it cannot avoid.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/ready/plan_rung.h"
#include "backlog/ready/select.h"
#include "base/testkit/bench_util.h"

namespace fs = std::filesystem;
using jiv::json_text::Json;
namespace br = jiv::backlog_ready;

namespace {

constexpr int kRows = 5000;
constexpr int kReady = 2000;
constexpr int kPlans = 500;
constexpr int kHolds = 200;
constexpr std::int64_t kNow = 1714557600000;

void write(const fs::path& p, const std::string& text) {
  if (std::FILE* f = std::fopen(p.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
}

std::vector<Json> make_rows(const fs::path& plans) {
  std::vector<Json> rows;
  const char* statuses[] = {"done", "idea", "in_progress", "deferred"};
  for (int i = 0; i < kRows; ++i) {
    Json r{{"id", fmt::format("ab-{:08x}", i)},
           {"title", fmt::format("node {}", i)},
           {"status", i < kReady ? "ready" : statuses[i % 4]},
           {"priority", fmt::format("p{}", i % 4)},
           {"type", i % 50 == 0 ? "epic" : "task"},
           {"created_at", "2024-04-20T10:00:00Z"},
           {"cwd", "/w/project"},
           {"project", "project"}};
    if (i % 50 != 0) r["parent"] = fmt::format("ab-{:08x}", (i / 50) * 50);
    if (i % 7 == 0) r["blocked_by"] = Json::array({fmt::format("ab-{:08x}", (i + 3) % kRows)});
    if (i % 11 == 0) r["encounters"] = Json::array({Json{{"voter_key", "a"}}, Json{{"session_id", "b"}}});
    if (i % 5 == 0) r["rank"] = i;
    if (i < kPlans * 4 && i % 4 == 0) {
      const fs::path plan = plans / fmt::format("plan-{}.md", i);
      std::string fm = "---\nstatus: ready\ntitle: plan " + std::to_string(i) + "\n";
      if ((i / 4) < kHolds / 2)
        fm += "dispatch_hold:\n  reason: wait\n  release_when: later\n  set_by: bench\n  review_on: '2999-01-01'\n";
      write(plan, fm + "---\n\nbody\n");
      r["plan_path"] = plan.string();
    }
    if (i % 4 == 1 && i < kHolds * 2)
      r["dispatch_hold"] = Json{{"reason", "r"}, {"release_when", "w"}, {"set_by", "s"}, {"review_on", "2999-01-01"}};
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/jiv-select-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  const fs::path plans(dir);
  const auto rows = make_rows(plans);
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
