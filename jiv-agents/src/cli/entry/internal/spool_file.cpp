#include "cli/entry/internal/spool_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/atomic_file/atomic_file.h"
#include "os/fd/fd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::report_verb::spool_file {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

SpoolError os_error(const fs::path& spool, const char* step, int err) {
  return SpoolError{spool.string() + ": " + step + ": " + std::strerror(err)};
}

SpoolError read_error(const safe_read::ReadError& e) { return SpoolError{e.message()}; }

// Reads `n` bytes at `at`; fewer only at the end of the file.
Result<std::string, SpoolError> read_at(int fd, const fs::path& spool, off_t at, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Err(os_error(spool, "read", errno));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// A byte that makes its line count: empty lines (and a lone carriage return) are skipped.
bool content(char c) { return c != '\n' && c != '\r'; }

// Where the newest kMaxLines lines begin when older ones precede them; -1 when
// the spool holds no more than that. Read backwards, a chunk at a time.
Result<off_t, SpoolError> keep_from(int fd, const fs::path& spool, off_t size) {
  std::size_t lines = 0;
  bool in_line = false;
  off_t start = -1;
  for (off_t end = size; end > 0;) {
    off_t from = end > static_cast<off_t>(kChunk) ? end - static_cast<off_t>(kChunk) : 0;
    JIV_ASSIGN_OR_RETURN(std::string buf, read_at(fd, spool, from, static_cast<std::size_t>(end - from)));
    for (std::size_t i = buf.size(); i-- > 0;) {
      if (buf[i] == '\n') {
        if (in_line && ++lines == kMaxLines) start = from + static_cast<off_t>(i) + 1;
        in_line = false;
      } else if (content(buf[i])) {
        if (start >= 0) return start;  // a line older than the newest kMaxLines
        in_line = true;
      }
    }
    end = from;
  }
  return static_cast<off_t>(-1);
}

// The lines that begin before `end`, which follows a newline.
Result<std::size_t, SpoolError> lines_before(int fd, const fs::path& spool, off_t end) {
  std::size_t lines = 0;
  bool in_line = false;
  for (off_t at = 0; at < end;) {
    std::size_t n = static_cast<std::size_t>(std::min<off_t>(end - at, static_cast<off_t>(kChunk)));
    JIV_ASSIGN_OR_RETURN(std::string buf, read_at(fd, spool, at, n));
    if (buf.empty()) break;
    for (char c : buf) {
      if (c == '\n') {
        lines += in_line ? 1 : 0;
        in_line = false;
      } else if (content(c)) {
        in_line = true;
      }
    }
    at += static_cast<off_t>(buf.size());
  }
  return lines;
}

}  // namespace

Result<void, SpoolError> append_line(const fs::path& spool, std::string_view line) {
  // Read as well as appended to: the last byte says whether the spool ends a line.
  auto opened = safe_read::open_regular(spool, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!opened) return Err(read_error(opened.error()));
  os_fd::Fd f{*opened};
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return Err(os_error(spool, "stat", errno));
  std::string text;
  text.reserve(line.size() + 2);
  if (st.st_size > 0) {
    JIV_ASSIGN_OR_RETURN(std::string last, read_at(f.get(), spool, st.st_size - 1, 1));
    // A line an earlier writer left without its end stays a line of its own.
    if (last != "\n") text += '\n';
  }
  text.append(line);
  text += '\n';
  if (int err = atomic_file::write_all(f.get(), text); err != 0) {
    // Half a line would join the next one; the spool goes back to its old length.
    (void)!::ftruncate(f.get(), st.st_size);
    return Err(os_error(spool, "append", err));
  }
  if (::fsync(f.get()) != 0) return Err(os_error(spool, "sync", errno));
  return {};
}

Result<std::size_t, SpoolError> drop_oldest(const fs::path& spool) {
  auto opened = safe_read::open_regular(spool, O_RDONLY, 0);
  if (!opened && opened.error().kind == safe_read::ReadError::Kind::missing) return std::size_t{0};
  if (!opened) return Err(read_error(opened.error()));
  os_fd::Fd f{*opened};
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return Err(os_error(spool, "stat", errno));
  JIV_ASSIGN_OR_RETURN(off_t start, keep_from(f.get(), spool, st.st_size));
  if (start < 0) return std::size_t{0};
  JIV_ASSIGN_OR_RETURN(std::size_t dropped, lines_before(f.get(), spool, start));
  JIV_ASSIGN_OR_RETURN(std::string kept, read_at(f.get(), spool, start, static_cast<std::size_t>(st.st_size - start)));
  if (auto w = atomic_file::write_file_atomic(spool, kept); !w) return Err(SpoolError{w.error().message()});
  return dropped;
}

Result<std::vector<std::string>, SpoolError> read_lines(const fs::path& spool) {
  std::vector<std::string> out;
  auto text = safe_read::read_regular(spool, safe_read::kStoreDocCap);
  if (!text && text.error().kind == safe_read::ReadError::Kind::missing) return out;
  if (!text) return Err(read_error(text.error()));
  for (std::size_t at = 0; at < text->size();) {
    std::size_t nl = text->find('\n', at);
    std::size_t end = nl == std::string::npos ? text->size() : nl;
    std::size_t stop = end > at && (*text)[end - 1] == '\r' ? end - 1 : end;
    if (stop > at) out.push_back(text->substr(at, stop - at));
    at = end + 1;
  }
  return out;
}

Result<void, SpoolError> write_lines(const fs::path& spool, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  if (auto w = atomic_file::write_file_atomic(spool, text); !w) return Err(SpoolError{w.error().message()});
  return {};
}

}  // namespace jiv::report_verb::spool_file
