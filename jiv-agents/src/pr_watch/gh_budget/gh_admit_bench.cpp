// `admit` from 8 processes at once, beside its floor in the same run: the same
// number of lock-and-rewrite cycles of a ledger file through the one lock guard
// and the one atomic write, the durable write an admission costs.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "base/testkit/bench_util.h"
#include "os/atomic_file/atomic_file.h"
#include "os/file_lock/file_lock.h"
#include "pr_watch/gh_budget/gh_budget.h"

namespace fs = std::filesystem;

namespace {

constexpr int kProcs = 8, kEach = 20;

// Runs `work(p)` in kProcs children at once and waits for all of them.
void in_parallel(const std::function<void(int)>& work) {
  pid_t kids[kProcs];
  for (int p = 0; p < kProcs; ++p) {
    kids[p] = ::fork();
    if (kids[p] == 0) {
      work(p);
      ::_exit(0);
    }
  }
  for (pid_t k : kids) {
    int st = 0;
    ::waitpid(k, &st, 0);
  }
}

}  // namespace

int main() {
  using namespace jiv::bench;
  const fs::path scratch = fs::absolute(scratch_dir()) / "gh-admit-bench";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  const fs::path ledger = scratch / "budget" / "github-request-budget.json";
  const fs::path floor_file = scratch / "floor" / "ledger.json";
  const std::int64_t now = jiv::gh_budget::now_ms();
  auto subject = [&] {
    in_parallel([&](int p) {
      for (int i = 0; i < kEach; ++i) (void)jiv::gh_budget::admit(ledger, {"pr", "view"}, now + p, 1'000'000);
    });
    fs::remove(ledger);
  };
  auto floor = [&] {
    in_parallel([&](int p) {
      for (int i = 0; i < kEach; ++i) {
        auto lock = jiv::file_lock::lock_exclusive(fs::path(floor_file.string() + ".lock"), std::chrono::hours(1),
                                                   std::chrono::milliseconds(2));
        (void)jiv::atomic_file::write_file_atomic(floor_file, "{\"stamps\":[[" + std::to_string(now + p) + ",1]]}");
      }
    });
  };
  auto t = time_calls_in_turn({subject, floor}, rounds(10));
  report("admit from 8 processes at once (20 each) vs as many lock-and-rewrite cycles of the ledger (goal <= 1.3x)",
         t[0], t[1]);
  fs::remove_all(scratch);
  return 0;
}
