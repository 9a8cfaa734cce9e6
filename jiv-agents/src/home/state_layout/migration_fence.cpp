#include "home/state_layout/migration_fence.h"

#include <signal.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include <fmt/format.h>

#include "base/text/text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::state_layout_sqlite {

namespace fs = std::filesystem;

namespace {

constexpr auto kFenceWait = std::chrono::seconds(30);
constexpr auto kFencePoll = std::chrono::milliseconds(100);

// A process that no longer exists (the check failing for a reason other than
// lacking permission).
bool process_gone(const std::string& pid_text) {
  std::string_view t = text::trim(pid_text);
  if (t.size() > 10) return false;
  auto pid = text::parse_decimal<std::int64_t>(t, {.plus = false});
  if (!pid || *pid <= 0 || *pid > INT32_MAX) return false;
  return kill(static_cast<pid_t>(*pid), 0) != 0 && errno != EPERM;
}

}  // namespace

Result<void, FenceError> wait_for_fence(const fs::path& state_root) {
  fs::path fence = state_root / "db" / ".migrating";
  auto deadline = std::chrono::steady_clock::now() + kFenceWait;
  std::string holder;
  for (;;) {
    auto read = safe_read::read_regular(fence, safe_read::kSmallRecordCap);
    if (!read) return {};
    holder = std::move(*read);
    if (process_gone(holder)) {
      std::error_code ec;
      fs::remove(fence, ec);
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kFencePoll);
  }
  // Opening while the layout migration still moves files could write a store that
  // is about to be replaced; the open waits its turn or fails.
  while (!holder.empty() && std::isspace(static_cast<unsigned char>(holder.back()))) holder.pop_back();
  return Err(FenceError{
      fmt::format("state layout migration in progress at {} (held by {}) past the {}s wait; retry once it "
                  "finishes, or remove the fence if that process is not migrating",
                  fence.string(), holder.empty() ? std::string("an unnamed holder") : holder, kFenceWait.count())});
}

}  // namespace jiv::state_layout_sqlite
