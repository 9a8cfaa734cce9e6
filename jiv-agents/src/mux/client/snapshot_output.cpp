/*
 * Renders a composed frame as HTML or SVG text and either replaces the output file with it or has
 * a headless browser draw it into a PNG. `write` is the way in: it renders, puts the wanted font
 * in front and sends text formats to `write_text`. For a PNG it picks a browser with
 * `find_chrome`, and `capture_png` then runs that on a page in a scratch directory, under a time
 * limit. Failures in these steps come back as error text.
 */
#include "mux/client/snapshot_output.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "home/paths/paths.h"
#include "mux/client/frame_html.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"

extern char** environ;

namespace jiv::mux_client::snapshot {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Follows symlinks, so a linked program counts and a directory does not. The error code turns a
// failed lookup into false instead of an exception.
bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The file at `out` is replaced whole, never written through: a link or a
// device left there is refused rather than followed.
Result<void, std::string> write_text(const fs::path& out, std::string_view text) {
  std::error_code ec;
  // symlink_status looks at the link itself, where status would report its target. A missing file
  // passes, as does a failed lookup, which leaves the verdict to the write.
  const auto st = fs::symlink_status(out, ec);
  if (!ec && fs::exists(st) && !fs::is_regular_file(st))
    return Err("cannot write " + out.string() + ": not a regular file");
  if (auto w = atomic_file::write_file_atomic(out, text, 0644); !w)
    return Err("cannot write " + out.string() + ": " + error_text(w.error()));
  return {};
}

Result<void, std::string> capture_png(const fs::path& browser, const std::string& svg, const proto::Frame& frame,
                                      const fs::path& out) {
  const auto [width, height] = window_size(frame.rows, frame.cols);
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec) / ("jiv-snapshot-" + std::to_string(::getpid()));
  // The first test must come before create_directories, which overwrites `ec`; the comma then
  // tests what that call set.
  if (ec || (fs::create_directories(dir, ec), ec)) return Err("temp dir: " + ec.message());
  if (auto w = atomic_file::write_file_atomic(
          dir / "shot.html", "<!doctype html><style>html,body{margin:0;overflow:hidden}svg{display:block}</style>" + svg);
      !w)
    return Err("temp page: " + error_text(w.error()));
  // Has an error code of its own, so `ec` still holds the failure that is reported after the
  // cleanup.
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  };
  if (out.empty()) {
    cleanup();
    return Err(out.string() + ": cannot make an empty path absolute");
  }
  const fs::path abs_out = fs::absolute(out, ec).lexically_normal();
  if (ec) {
    cleanup();
    return Err(out.string() + ": " + ec.message());
  }
  std::vector<std::string> argv = {browser.string(),
                                   "--headless=new",
                                   "--user-data-dir=" + (dir / "profile").string(),
                                   "--disable-gpu",
                                   "--hide-scrollbars",
                                   "--force-device-scale-factor=2",
                                   "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                                   "--screenshot=" + abs_out.string(),
                                   "file://" + (dir / "shot.html").string()};
  std::vector<std::string> envs;
  const auto home = paths::passwd_home();
  // With a home from the passwd entry, the inherited HOME is left out and the browser sees just
  // the one added below. The comparison includes the equals sign, so HOMEBREW_PREFIX stays.
  for (char** e = environ; *e; ++e)
    if (!home || std::strncmp(*e, "HOME=", 5) != 0) envs.emplace_back(*e);
  if (home) envs.push_back("HOME=" + home->string());
  // These point into the strings of `argv` and `envs`, which must not change before the spawn.
  // Both lists end in a null pointer.
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Gives back the error number itself instead of setting errno, and does not search PATH.
  const int rc = ::posix_spawn(&pid, browser.c_str(), &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    cleanup();
    return Err("cannot run " + browser.string() + ": " + std::strerror(rc));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  std::optional<Clock::time_point> settle;
  for (;;) {
    if (!settle && present(abs_out)) settle = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      // Saved first, since the cleanup may change errno.
      const int err = errno;
      cleanup();
      return Err("cannot wait for " + browser.string() + ": " + std::strerror(err));
    }
    if (w == pid) {
      cleanup();
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && present(abs_out)) return {};
      return Err(browser.string() + " exited " + status_text(status) + " and wrote no png");
    }
    const auto now = Clock::now();
    // Once a file is seen at the target, the browser gets five more seconds to exit, but the
    // overall limit still holds: seen at 3s, the wait ends at about 8s; seen at 118s, it ends at
    // 120s.
    if (now < deadline && (!settle || now < *settle)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      continue;
    }
    const bool wrote = present(abs_out);
    ::kill(pid, SIGKILL);
    // Reaps the killed browser, so no zombie is left and the scratch directory goes only after
    // that process has ended.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    if (wrote) return {};
    return Err(browser.string() + " hung past 120s and wrote no png");
  }
}

}  // namespace

std::string with_font(std::string text, const std::optional<std::string>& font) {
  if (!font) return text;
  const std::string from = "'SF Mono',", to = "'" + *font + "','SF Mono',";
  std::string out;
  std::size_t at = 0;
  // Searches the original text and builds the result apart, because each replacement contains the
  // searched string again. With Iosevka, "x'SF Mono',y" becomes "x'Iosevka','SF Mono',y".
  for (auto hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
    out.append(text, at, hit - at);
    out += to;
    at = hit + from.size();
  }
  out.append(text, at);
  return out;
}

ChromeSearch chrome_search_from_env() {
  ChromeSearch s;
  s.jiv_chrome = env::var("JIV_CHROME");
  s.path = env::var("PATH");
  return s;
}

Result<fs::path, std::string> find_chrome(const ChromeSearch& where) {
  // Taken as given, with no look at the disk; a wrong path shows up when the browser is started.
  if (where.jiv_chrome && !where.jiv_chrome->empty()) return fs::path(*where.jiv_chrome);
  if (present(where.bundle)) return where.bundle;
  if (where.path) {
    std::vector<std::string> dirs;
    std::size_t start = 0;
    for (;;) {
      const auto colon = where.path->find(':', start);
      // On the last entry `colon` is npos, and substr cuts the oversized count to what is left.
      dirs.push_back(where.path->substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    // Names are the outer loop, so google-chrome in a late directory wins over chromium in an
    // early one.
    for (const char* name : {"google-chrome", "chromium", "chromium-browser"})
      for (const auto& d : dirs)
        if (regular_file_at(fs::path(d) / name)) return fs::path(d) / name;
  }
  return Err(std::string("png needs Chrome or Chromium: set JIV_CHROME to its binary, or use --format svg"));
}

// Rounds up so that no part of a pixel is cut off: 81 columns make 680.4, hence 681.
std::pair<uint64_t, uint64_t> window_size(uint16_t rows, uint16_t cols) {
  // 8.4 by 17 is the SVG's cell, so the window holds the image exactly.
  return {uint64_t(std::ceil(double(cols) * 8.4)), uint64_t(std::ceil(double(rows) * 17.0))};
}

Result<void, std::string> write(const proto::Frame& frame, const SnapshotArgs& args, const ChromeSearch& where) {
  if (args.format == SnapshotFormat::Html)
    return write_text(args.out, with_font(frame_html::screen_html(frame, args.theme), args.font));
  const std::string svg = with_font(frame_html::frame_svg(frame, args.theme), args.font);
  if (args.format == SnapshotFormat::Svg) return write_text(args.out, svg);
  auto browser = find_chrome(where);
  if (!browser) return Err(browser.error());
  return capture_png(*browser, svg, frame, args.out);
}

}  // namespace jiv::mux_client::snapshot
