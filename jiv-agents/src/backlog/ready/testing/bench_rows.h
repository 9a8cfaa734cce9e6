/*
 * Builds the same backlog on each run: status, links, plans and holds all follow from the row's
 * index, so timings are taken over equal data. Plan documents are written to disk while the rows
 * are made, and the rows refer to them by path.
 */
#pragma once

// The node rows the ready selection's benchmarks share: 5,000 rows, 2,000 of them
// ready, 500 with plan documents written under a directory, 200 holds.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_text/json_text.h"

namespace jiv::backlog_ready::bench_rows {

constexpr int kRows = 5000;
constexpr int kReady = 2000;
constexpr int kPlans = 500;
constexpr int kHolds = 200;

// The directory must exist already, because fopen does not create it. If the file cannot be
// opened, nothing is written and no error is returned.
inline void write_text(const std::filesystem::path& p, const std::string& text) {
  if (std::FILE* f = std::fopen(p.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
}

/// The rows, their plan documents written under `plans`; every row's working
/// directory and project are `cwd` and `project`.
inline std::vector<json_text::Json> make_rows(const std::filesystem::path& plans, const std::string& cwd = "/w/project",
                                              const std::string& project = "project") {
  using json_text::Json;
  std::vector<Json> rows;
  const char* statuses[] = {"done", "idea", "in_progress", "deferred"};
  for (int i = 0; i < kRows; ++i) {
    Json r{{"id", fmt::format("ab-{:08x}", i)},
           {"title", fmt::format("node {}", i)},
           {"status", i < kReady ? "ready" : statuses[i % 4]},
           {"priority", fmt::format("p{}", i % 4)},
           {"type", i % 50 == 0 ? "epic" : "task"},
           {"created_at", "2024-04-20T10:00:00Z"},
           {"cwd", cwd},
           {"project", project}};
    // Rows come in groups of 50 led by an epic: row 123 gets row 100 as its parent.
    if (i % 50 != 0) r["parent"] = fmt::format("ab-{:08x}", (i / 50) * 50);
    // The remainder wraps the last blocker into range: row 4998 is blocked by row 1.
    if (i % 7 == 0) r["blocked_by"] = Json::array({fmt::format("ab-{:08x}", (i + 3) % kRows)});
    if (i % 11 == 0) r["encounters"] = Json::array({Json{{"voter_key", "a"}}, Json{{"session_id", "b"}}});
    if (i % 5 == 0) r["rank"] = i;
    if (i < kPlans * 4 && i % 4 == 0) {
      const std::filesystem::path plan = plans / fmt::format("plan-{}.md", i);
      std::string fm = "---\nstatus: ready\ntitle: plan " + std::to_string(i) + "\n";
      // Holds in plans go to rows 0, 4, up to 396, which makes 100; the rows 1, 5, up to 397 carry
      // the other 100 themselves.
      if ((i / 4) < kHolds / 2)
        fm += "dispatch_hold:\n  reason: wait\n  release_when: later\n  set_by: bench\n  review_on: '2999-01-01'\n";
      write_text(plan, fm + "---\n\nbody\n");
      r["plan_path"] = plan.string();
    }
    if (i % 4 == 1 && i < kHolds * 2)
      r["dispatch_hold"] = Json{{"reason", "r"}, {"release_when", "w"}, {"set_by", "s"}, {"review_on", "2999-01-01"}};
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace jiv::backlog_ready::bench_rows
