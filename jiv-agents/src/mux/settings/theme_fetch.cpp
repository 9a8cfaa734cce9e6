#include "mux/settings/theme_fetch.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>

#include "base/text/text.h"
#include "mux/settings/theme_import.h"
#include "os/bounded_spawn/bounded_spawn.h"

namespace jiv::theme_import {

namespace {

// curl gives up after its own 10 seconds; this bound only catches a fetcher that
// ignores its time limit, so the import task always ends.
constexpr auto kReaderDeadline = std::chrono::seconds(15);
constexpr int kMaxNapMs = 50;

const std::string kTooLarge = "The GitHub theme file is larger than 65,536 bytes.";

std::string exit_message(int code) {
  switch (code) {
    case 6: return "GitHub host could not be resolved.";
    case 22: return "GitHub did not return a public theme file.";
    case 28: return "The GitHub theme fetch timed out.";
    case 63: return kTooLarge;
    default: return "The GitHub theme fetch failed.";
  }
}

}  // namespace

std::vector<std::string> fetch_args() {
  return {"-q",     "-sS",          "-f", "-L",         "--proto", "=https",         "--proto-redir",
          "=https", "--max-redirs", "3",  "--max-time", "10",      "--max-filesize", "65536"};
}

Result<std::string, std::string> fetch_with(const std::string& program, std::string_view url) {
  auto canonical = canonical_github_url(url);
  if (!canonical) return Err(std::move(canonical).error());
  std::vector<std::string> args = fetch_args();
  args.push_back(*canonical);
  auto started = bounded_spawn::spawn_bounded(program, args, {});
  if (!started) return Err(std::string("Cannot start curl to fetch the public GitHub theme file."));
  bounded_spawn::Child child = std::move(*started);
  // One byte past the limit is enough to know the body is too large.
  child.set_output_cap(kMaxThemeBytes);
  const auto until = std::chrono::steady_clock::now() + kReaderDeadline;
  int nap = 1;
  std::optional<int> status;
  while (!(status = child.try_wait())) {
    if (child.out().size() > kMaxThemeBytes) {
      bounded_spawn::kill_process_group(child);
      return Err(kTooLarge);
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      bounded_spawn::kill_process_group(child);
      return Err(exit_message(28));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    child.wait_event(static_cast<int>(std::min<long long>(nap, left)));
    nap = std::min(nap * 2, kMaxNapMs);
  }
  if (child.out().size() > kMaxThemeBytes) return Err(kTooLarge);
  if (WIFSIGNALED(*status)) return Err(std::string("The GitHub theme fetch failed."));
  if (int code = WEXITSTATUS(*status); code != 0) return Err(exit_message(code));
  if (!text::valid_utf8(child.out())) return Err(std::string("The GitHub theme file is not valid UTF-8."));
  return child.out();
}

}  // namespace jiv::theme_import
