// A `status-read` answered from a fresh row of the cache, beside a floor that
// does what that road must: one `git remote get-url origin` child, one read of
// the newest row file and one read of the budget ledger.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"
#include "pr_status/door/run_door.h"
#include "pr_watch/gh_budget/gh_budget.h"

namespace fs = std::filesystem;

int main() {
  using namespace jiv::bench;
  const fs::path scratch = fs::absolute(scratch_dir()) / "status-read-bench";
  fs::remove_all(scratch);
  const fs::path repo = scratch / "repo", cache = scratch / "cache";
  fs::create_directories(repo);
  fs::create_directories(cache);
  ::setenv("HOME", (scratch / "home").c_str(), 1);
  ::setenv("JIV_STATE_DIR", (scratch / "state").c_str(), 1);
  ::setenv("JIV_PR_STATUS_CACHE_DIR", cache.c_str(), 1);
  (void)std::system(("git -C '" + repo.string() + "' init -q && git -C '" + repo.string() +
                     "' remote add origin https://github.com/o/r.git")
                        .c_str());
  // A row written far ahead, so it stays fresh for the whole run.
  const fs::path row = cache / "o--r-5-0123456789ab.json";
  {
    jiv::json_text::Json r = jiv::json_text::Json::object();
    r["ts"] = 9999999999.0;
    r["exit"] = 0;
    r["output"] = jiv::json_text::Json::parse(
        R"({"pr":"5","head":"abc","verdict":"green","settled":true,"green":true,"pr_state":"OPEN","ready":false})");
    std::FILE* f = std::fopen(row.c_str(), "w");
    const std::string text = r.dump();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  jiv::json_text::Json request = jiv::json_text::Json::object();
  request["cwd"] = repo.string();
  request["pr"] = 5;
  auto subject = [&] { (void)jiv::pr_status::cache::run_door("status-read", request); };
  auto floor = [&] {
    jiv::bounded_cmd::Command cmd("git", {"remote", "get-url", "origin"});
    cmd.cwd = repo;
    (void)jiv::bounded_cmd::output_with_timeout(std::move(cmd), 10);
    (void)jiv::safe_read::read_regular(row, jiv::safe_read::kRequestCap);
    (void)jiv::gh_budget::snapshot(jiv::gh_budget::ledger_path(), jiv::gh_budget::now_ms());
  };
  auto t = time_calls_in_turn({subject, floor}, rounds(30));
  report("status-read from a fresh cache row vs one git child, one row read and one ledger read (goal <= 1.5x)", t[0],
         t[1]);
  fs::remove_all(scratch);
  return 0;
}
