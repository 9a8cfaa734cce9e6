/*
 * Runs git as a child process with a time limit to tell whether a checkout matches its remote
 * default ref, and writes the chosen source to two files. Git facts pass through one runner, and a
 * reader on top of it turns failure and blank output alike into a missing fact. The sync check
 * chains those facts and stops at the first one it lacks, leaving the reason in the detail. It
 * reads refs as they stand locally, with no fetch, so its answer is as fresh as the last one.
 * Recording checks its input before it touches the disk.
 */
#include "pr_watch/source_pin/source_pin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/bounded_spawn/bounded_spawn.h"
#include "os/private_mode/private_mode.h"

namespace jiv::source_pin {
namespace fs = std::filesystem;

namespace {

constexpr auto kGitLimit = std::chrono::seconds(5);
// A pin query prints a few lines; more than this is no answer.
constexpr size_t kGitOutputCap = 1u << 20;

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Nothing means that no finished run was seen; a git that ran and refused still gives an output
// with its code, so callers can tell the two apart.
std::optional<GitOutput> git(const fs::path& dir, const std::vector<std::string>& args) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  std::vector<std::string> words = {"-C", dir.string()};
  words.insert(words.end(), args.begin(), args.end());
  // The bounded spawn reads both pipes while it waits, so a chatty query cannot stall.
  auto child = bounded_spawn::spawn_bounded("git", words, dir);
  if (!child) return std::nullopt;
  child->set_output_cap(kGitOutputCap);
  if (bounded_spawn::wait_until(*child, std::chrono::steady_clock::now() + kGitLimit) != bounded_spawn::WaitEnd::exited) {
    // Aims at the whole group, since processes git started would outlive a kill of the child
    // alone.
    bounded_spawn::kill_process_group(*child);
    return std::nullopt;
  }
  const auto status = child->try_wait();
  if (!status) return std::nullopt;
  GitOutput out;
  out.out = text::utf8_lossy(child->out());
  out.err = text::utf8_lossy(child->err());
  out.code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  out.success = out.code == 0;
  return out;
}

std::optional<std::string> git_ok(const fs::path& dir, const std::vector<std::string>& args) {
  auto run = git(dir, args);
  if (!run || !run->success) return std::nullopt;
  std::string t(text::trim(run->out, text::Blanks::Unicode));
  if (t.empty()) return std::nullopt;
  return t;
}

std::string remote_ref(const fs::path& dir) {
  auto ref = git_ok(dir, {"symbolic-ref", "refs/remotes/origin/HEAD"});
  if (!ref) return "origin/main";
  // 13 is the length of "refs/remotes/", so "refs/remotes/origin/dev" becomes "origin/dev".
  if (ref->starts_with("refs/remotes/")) return ref->substr(13);
  return *ref;
}

std::string short_id(const std::optional<std::string>& id) {
  if (!id) return "?";
  return std::string(text::first_code_points(*id, 12));
}

Json SyncAnswer::to_json() const {
  return Json{{"status", status},
              {"behind", behind ? Json(*behind) : Json(nullptr)},
              {"source_head", opt(source_head)},
              {"remote_head", opt(remote_head)},
              {"detail", opt(detail)}};
}

SyncAnswer sync(const fs::path& p) {
  SyncAnswer a;
  a.source_head = git_ok(p, {"rev-parse", "HEAD"});
  if (!a.source_head) {
    a.detail = "source checkout HEAD is unreadable";
    return a;
  }
  const std::string ref = remote_ref(p);
  // The suffix makes git resolve the ref down to a commit, so the id can be compared directly with
  // that of HEAD.
  a.remote_head = git_ok(p, {"rev-parse", "--verify", ref + "^{commit}"});
  if (!a.remote_head) {
    a.detail = fmt::format("{} ref is unreadable", ref);
    return a;
  }
  if (*a.source_head == *a.remote_head) {
    a.status = "current";
    a.behind = 0;
    // Empty rather than missing: to_json prints "" for a settled answer and null for a detail
    // never set.
    a.detail = "";
    return a;
  }
  // Uses git and not git_ok because this query answers by exit code and prints nothing; git_ok
  // would take even a yes for a missing fact.
  auto ancestry = git(p, {"merge-base", "--is-ancestor", "HEAD", ref});
  if (!ancestry) {
    a.detail = "source-sync ancestry probe failed";
    return a;
  }
  if (!ancestry->success) {
    a.detail = fmt::format("source HEAD is not an ancestor of {}", ref);
    return a;
  }
  auto count = git_ok(p, {"rev-list", "--count", "HEAD.." + ref});
  if (!count) {
    a.detail = "source-sync distance probe failed";
    return a;
  }
  auto n = text::parse_decimal<uint64_t>(*count, {.plus = true});
  if (!n) {
    a.detail = "origin/main distance is not an integer";
    return a;
  }
  // The ids differ and HEAD is an ancestor, so at least one commit must lie between; a zero
  // contradicts that and is not reported as a distance.
  if (*n == 0) {
    a.detail = "origin/main distance is unavailable";
    return a;
  }
  a.status = "behind";
  a.behind = *n;
  a.detail = "";
  return a;
}

Result<void, std::string> atomic_write(const fs::path& target, std::string_view bytes, bool private_file) {
  if (!target.has_parent_path()) return Err(std::string("pin path has no parent directory"));
  const fs::path dir = target.parent_path();
  std::error_code ec;
  private_mode::create_private_directories(dir, ec);
  if (ec) return Err(ec.message());
  const std::string name = target.has_filename() ? text::utf8_lossy(target.filename().string()) : "pin";
  // The same directory keeps the rename within one filesystem, and the pid keeps two processes
  // from sharing a temporary.
  const fs::path tmp = dir / ("." + name + "." + std::to_string(::getpid()) + ".tmp");
  // A temporary left by an earlier run of this pid goes first; the new one is made
  // afresh, never through a link, and a private one is never readable by others.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, private_file ? 0600 : 0666);
  if (fd < 0) return Err(std::string(std::strerror(errno)));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error text is taken first, because close and unlink can overwrite errno.
      const std::string e = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return Err(e);
    }
    done += static_cast<size_t>(n);
  }
  if (private_file) (void)::fchmod(fd, 0600);
  // A close can report a late write error, so it is checked before the rename puts the file in
  // place.
  if (::close(fd) != 0) {
    const std::string e = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Err(e);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const std::string e = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Err(e);
  }
  return {};
}

Result<Json, std::string> record(const fs::path& cache, const fs::path& companion, std::istream& in) {
  std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Err(fmt::format("could not read stdin: {}", std::strerror(errno)));
  Json doc;
  try {
    doc = Json::parse(text::trim(input, text::Blanks::Unicode));
  } catch (const std::exception& e) {
    return Err(fmt::format("stdin is not valid JSON: {}", e.what()));
  }
  // The order matters: the member is read only once doc is known to be an object that has it, so
  // [1] gets this error and not an exception.
  if (!doc.is_object() || !doc.contains("path") || !doc["path"].is_string() || doc["path"].get<std::string>().empty())
    return Err(std::string("stdin JSON carries no usable path"));
  doc["schema"] = 1;
  doc["recorded_at"] = time_text::rfc3339_seconds(std::chrono::system_clock::now());
  // The companion goes first and is not rolled back, so a failed path file leaves the new
  // companion beside the old path.
  if (auto w = atomic_write(companion, doc.dump(2) + "\n", true); !w)
    return Err(fmt::format("companion write failed: {}", w.error()));
  if (auto w = atomic_write(cache, doc["path"].get<std::string>() + "\n", false); !w)
    return Err(fmt::format("legacy source-path write failed: {}", w.error()));
  return Json{{"recorded", true}, {"cache", cache.string()}, {"companion", companion.string()}};
}

int print_json(const Json& answer) {
  std::cout << answer.dump() << "\n" << std::flush;
  return 0;
}

}  // namespace jiv::source_pin
