#include "mux/settings/theme_fetch.h"

#include <sys/wait.h>

#include <chrono>

#include "base/text/text.h"
#include "mux/settings/theme_import.h"
#include "os/bounded_spawn/bounded_spawn.h"

namespace jiv::theme_import {

namespace {

// curl gives up after its own 10 seconds; this bound only catches a fetcher that
// ignores its time limit, so the import task always ends.
constexpr auto kReaderDeadline = std::chrono::seconds(15);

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
  const auto end = bounded_spawn::wait_until(child, std::chrono::steady_clock::now() + kReaderDeadline);
  if (end != bounded_spawn::WaitEnd::exited) {
    bounded_spawn::kill_process_group(child);
    if (end == bounded_spawn::WaitEnd::deadline) return Err(exit_message(28));
    // Only an oversized body is the file's fault; a flood on stderr is the fetcher's.
    return Err(child.out().size() > kMaxThemeBytes ? kTooLarge : std::string("The GitHub theme fetch failed."));
  }
  const int status = *child.try_wait();
  if (child.out().size() > kMaxThemeBytes) return Err(kTooLarge);
  if (WIFSIGNALED(status)) return Err(std::string("The GitHub theme fetch failed."));
  if (int code = WEXITSTATUS(status); code != 0) return Err(exit_message(code));
  if (!text::valid_utf8(child.out())) return Err(std::string("The GitHub theme file is not valid UTF-8."));
  return child.out();
}

}  // namespace jiv::theme_import
