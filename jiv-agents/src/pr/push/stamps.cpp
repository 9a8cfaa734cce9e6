/*
 * Keeps one empty file per branch in an owner-only directory, whose modification time tells when
 * that branch was last pushed, and runs the helper programs that go with a push. The writer and
 * the reader both test the directory with stamps_dir_private and both build the file name with
 * sanitise_branch, so a change to either function moves both sides together. The content of a
 * stamp is never read. A stamp that cannot be written is dropped, and one that cannot be read
 * gives no age.
 */
#include "pr/push/stamps.h"

#include <fcntl.h>
#include <cctype>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "os/env/env.h"
#include "os/private_mode/private_mode.h"
#include "pr/push/history.h"
#include "pr/push/run_labeled.h"

namespace jiv::pr_push {

namespace fs = std::filesystem;

fs::path default_stamps_dir() {
  if (auto home = env::var("JIV_HOME")) return fs::path(*home) / "push-stamps";
  if (auto home = env::var("HOME")) return fs::path(*home) / ".jiv" / "push-stamps";
  // A shared name in the temporary directory could be made first by another
  // user, who could then fake a stamp for any branch: the fallback is per user.
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / (".jiv-push-stamps-" + std::to_string(::geteuid()));
}

// The result holds no "/", so with ".stamp" added it is a single name inside the stamps directory;
// even ".." only becomes "...stamp".
std::string sanitise_branch(std::string_view branch) {
  std::string out;
  for (std::size_t i = 0; i < branch.size();) {
    const unsigned char c = static_cast<unsigned char>(branch[i]);
    if (c < 0x80) {
      const bool kept = std::isalnum(c) || c == '-' || c == '.' || c == '_';
      out += kept ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    out += '_';
    // Steps over the whole decoded character, so its further bytes do not each add a "_".
    i += text::decode_lenient(branch, i).len;
  }
  return out;
}

bool stamps_dir_private(const fs::path& dir) {
  struct stat st{};
  // lstat looks at the link itself, so a link to a private directory fails the S_ISDIR test below.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  // 077 covers all group and other bits: mode 0700 passes, 0750 does not.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

void write_stamp(const PushCtx& ctx) {
  auto got = run_labeled("pr-push", ctx.git_bin, {"rev-parse", "--abbrev-ref", "HEAD"}, ctx.cwd,
                         std::chrono::seconds(60));
  // A detached checkout also prints "HEAD", so it shares the name used when git cannot start.
  std::string name = sanitise_branch(got ? std::string(text::trim(got->out)) : std::string("HEAD"));
  if (name.empty()) name = "HEAD";
  std::error_code ec;
  private_mode::create_private_directories(ctx.stamps_dir, ec);
  // Tested after the creation, because a directory that was already there may have another owner
  // or a wider mode.
  if (ec || !stamps_dir_private(ctx.stamps_dir)) return;
  const fs::path stamp = ctx.stamps_dir / (name + ".stamp");
  // O_NOFOLLOW makes the open fail on a link, so O_TRUNC cannot empty a file elsewhere.
  const int fd = ::open(stamp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Truncating an existing stamp does not always move its time.
  ::futimens(fd, nullptr);
  ::close(fd);
}

std::optional<std::uint64_t> stamp_age_secs(const fs::path& dir, std::string_view branch,
                                            std::chrono::system_clock::time_point now) {
  if (!stamps_dir_private(dir)) return std::nullopt;
  const fs::path stamp = dir / (sanitise_branch(branch) + ".stamp");
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; fstat then tests the very
  // file that was opened.
  const int fd = ::open(stamp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!ok) return std::nullopt;
  const auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Also keeps the unsigned cast below from turning a negative difference into a huge age.
  if (written > now) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - written).count());
}

void emit_bypass_row(const PushCtx& ctx) {
  json_text::Json payload = json_text::Json::object();
  payload["branch"] = current_branch_quoted(ctx);
  (void)run_labeled("pr-push-bypass", ctx.jiv_bin,
                    {"doctor", "event", "emit", "push_debounce_bypass", "--json", json_text::compact_dumps(payload)},
                    ctx.cwd, std::chrono::seconds(10));
}

std::optional<fs::path> resolve_preflight_runner(const std::string& git, const fs::path& cwd) {
  auto top = run_labeled("pr-push", git, {"rev-parse", "--show-toplevel"}, cwd, std::chrono::seconds(60));
  if (!top || !top->success) return std::nullopt;
  const fs::path runner = fs::path(std::string(text::trim(top->out))) / "scripts" / "ci" / "preflight.sh";
  struct stat st{};
  // stat follows links, so a linked script counts, and one execute bit of the three is enough.
  if (::stat(runner.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return std::nullopt;
  return runner;
}

PreflightRun run_preflight(const fs::path& runner, const fs::path& cwd, std::chrono::nanoseconds limit) {
  auto r = run_labeled("pr-push-preflight", runner.string(), {}, cwd, limit);
  if (!r) return {false, "preflight spawn failed"};
  return {r->success, std::move(r->err)};
}

}  // namespace jiv::pr_push
