/*
 * Carries out the sink's file, routing, journal and command work on the real system. Whole-file
 * writes go through a temporary sibling that `write_whole` fills and syncs; `write_atomic` then
 * renames it over the target, while `create_new` links it into place only if the target is absent.
 * The temporary name depends on the path alone, so writes to the same path must come one at a
 * time. System errors are handed back as text in the result.
 */
#include "needs/attention_arm/sink_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/text/text.h"
#include "feed/operator_notice/operator_notice.h"
#include "home/paths/paths.h"
#include "loops/runtime/dispatch.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::attention_arm::pass {

namespace {

namespace fs = std::filesystem;

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// The error is dropped on purpose: if the directory is still missing, the open or rename that
// follows fails and reports it.
void make_parent(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
}

Result<void, std::string> write_whole(const fs::path& path, const std::string& text) {
  // A symbolic link at the temporary name makes the open fail instead of being written through,
  // and truncation discards what an interrupted write left behind.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return Err(os_error(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop continues from `done` until all of it is
    // out.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because `close` may overwrite `errno`.
      const int err = errno;
      ::close(fd);
      return Err(os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Synced before the caller gives the file its final name, so that name should not come to stand
  // for content that never reached the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return Err(os_error(errno));
  return {};
}

/// The last line of `err` that is not blank, trimmed.
std::string last_line(const std::string& err) {
  // Bytes that are not valid UTF-8 are replaced, not refused. As an example, "queued\ndelivered
  // (hosted)  \n\n" gives "delivered (hosted)".
  const std::string text = text::utf8_lossy(err);
  std::string last;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    const std::string_view line =
        std::string_view(text).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    const auto trimmed = text::trim(line);
    if (!trimmed.empty()) last = std::string(trimmed);
  }
  return last;
}

}  // namespace

// Maps `page.md` to `page.md.tmp`. It stays in the same directory, so rename and link never cross
// file systems, and its extension is `.tmp`, so `list_md` passes over it.
fs::path temp_sibling(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("md.tmp");
  return tmp;
}

Result<std::string, ReadError> RealIo::read(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The flag is true only when the file does not exist, which lets a caller tell absence from a
  // real read failure.
  if (fd < 0) return Err(ReadError{os_error(errno), errno == ENOENT});
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Err(ReadError{os_error(err), false});
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!text::valid_utf8(text)) return Err(ReadError{"stream did not contain valid UTF-8", false});
  return text;
}

Result<void, std::string> RealIo::write_atomic(const fs::path& path, const std::string& text) {
  make_parent(path);
  const fs::path tmp = temp_sibling(path);
  if (auto wrote = write_whole(tmp, text); !wrote) return wrote;
  struct stat before {};
  // Taken before the rename, since afterwards the path names the new file and the old mode can no
  // longer be read.
  const bool existed = ::stat(path.c_str(), &before) == 0;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Err(os_error(errno));
  // The operator's page keeps the permission bits it had.
  if (existed) (void)::chmod(path.c_str(), before.st_mode & 07777);
  return {};
}

// Returns true when this call created the file and false when one was already there, which is left
// untouched; other failures are errors.
Result<bool, std::string> RealIo::create_new(const fs::path& path, const std::string& text) {
  make_parent(path);
  const fs::path tmp = temp_sibling(path);
  if (auto wrote = write_whole(tmp, text); !wrote) return Err(wrote.error());
  // A hard link makes the complete file visible in one step and never
  // replaces one that is already there.
  const int linked = ::link(tmp.c_str(), path.c_str());
  // Kept before `unlink`, which may change it. Removing the temporary name is right in both cases:
  // after a successful link the content lives on under `path`.
  const int err = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return true;
  if (err == EEXIST) return false;
  return Err(os_error(err));
}

Result<void, std::string> RealIo::rename(const fs::path& from, const fs::path& to) {
  make_parent(to);
  if (::rename(from.c_str(), to.c_str()) != 0) return Err(os_error(errno));
  return {};
}

// Sorted by raw path bytes, because directory order is unspecified. A directory that cannot be
// opened gives an empty list.
std::vector<fs::path> RealIo::list_md(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".md") out.push_back(p);
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return out;
}

bool RealIo::path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<attention_route::Routing, std::string> RealIo::route(const attention::AttentionItem& item) {
  // The registry is loaded on the first call only. A failed load is kept as well, so later calls
  // return the same error without trying again.
  if (!router_)
    router_ = attention_route::Router::load(cwd_, paths::AgentsHome::from_env().path() / "registry.json");
  if (!*router_) return Err(router_->error());
  return (*router_)->route(item);
}

Result<std::string, std::string> RealIo::record(const attention::AttentionItem& item, const std::string& sink,
                                                const AnswerChoice& answer) {
  auto receipt = append_answer_row(item.id, sink, answer, "file_edit", "file:" + item.id);
  if (!receipt) return Err(receipt.error());
  return receipt->summary;
}

Result<std::string, std::string> RealIo::clear(const std::string& question_id, const std::string& answer) {
  bounded_cmd::Command cmd = loop_dispatch::jiv_cmd("jiv");
  cmd.args = {"inbox", "outstanding", "clear", question_id, "--answer", answer};
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), clear_secs_);
  if (!ran) return Err(ran.error().text);
  if (!ran->success()) {
    // A timeout and a run without an exit code both read as -1.
    const int code = ran->timed_out ? -1 : ran->exit_code().value_or(-1);
    return Err("clear exited " + std::to_string(code));
  }
  // The receipt is taken from the error stream, where its last line that is not blank tells how
  // the answer's mail fared.
  return last_line(ran->err);
}

bool RealIo::notify(const std::string& subject, const std::string& body) {
  return operator_notice::notify_operator_confirmed(subject, body, std::nullopt);
}

}  // namespace jiv::attention_arm::pass
