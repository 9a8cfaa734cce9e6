#include "graph/db/note_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/digest/sha256.h"
#include "base/text/text.h"
#include "graph/db/graph_meta.h"
#include "os/private_mode/private_mode.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::note_history {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kBuffer = 8192;

// Compact JSON with non-ASCII written as UTF-8, as the journal's lines are.
std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

DbError fail(std::string_view what, int err) { return DbError::failure(fmt::format("{}: {}", what, std::strerror(err))); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Hands each line from byte `from` on to `fn` (without its LF, and without a CR
// just before it), reading through an 8192-byte buffer; a last line without LF
// is a line too. `fn` answers false to stop. A failed read is the errno.
std::optional<int> each_line_from(int fd, off_t from, const std::function<bool(std::string_view)>& fn) {
  if (::lseek(fd, from, SEEK_SET) < 0) return errno;
  std::string line;
  char buf[kBuffer];
  auto hand = [&]() {
    std::string_view v(line);
    if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    return fn(v);
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    for (;;) {
      std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      if (!hand()) return std::nullopt;
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) hand();
  return std::nullopt;
}

bool blank(std::string_view line) { return text::trim(line, text::Blanks::Unicode).empty(); }

std::optional<std::uint64_t> count_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> text_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whether one of the whole lines of `window` holds a record of `identity`:
// only the lines holding `hash` or a \\u escape are parsed.
bool lines_hold(std::string_view window, const std::string& identity, std::string_view hash,
                const std::boyer_moore_horspool_searcher<std::string_view::const_iterator>& hash_search) {
  std::size_t next_line = 0;  // where the next unchecked line starts
  auto check_at = [&](std::size_t hit) {
    std::size_t begin = hit == 0 ? std::string_view::npos : window.rfind('\n', hit - 1);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    std::size_t end = window.find('\n', hit);
    if (end == std::string_view::npos) end = window.size();
    next_line = end + 1;
    std::string_view line = window.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank(line) || !text::valid_utf8(line)) return false;
    auto r = record_from_line(line);
    return r && logical_identity(*r) == identity;
  };
  auto find_hash = [&](std::size_t from) {
    if (hash.empty()) return from < window.size() ? from : std::string_view::npos;
    if (from >= window.size()) return std::string_view::npos;
    auto p = std::search(window.begin() + static_cast<std::ptrdiff_t>(from), window.end(), hash_search);
    return p == window.end() ? std::string_view::npos : static_cast<std::size_t>(p - window.begin());
  };
  auto find_escape = [&](std::size_t from) {
    while (from < window.size()) {
      const void* p = ::memchr(window.data() + from, '\\', window.size() - from);
      if (!p) break;
      std::size_t at = static_cast<std::size_t>(static_cast<const char*>(p) - window.data());
      if (at + 1 < window.size() && window[at + 1] == 'u') return at;
      from = at + 2;  // an escaped character is never the start of another escape
    }
    return std::string_view::npos;
  };
  std::size_t h = find_hash(0), u = find_escape(0);
  while (h != std::string_view::npos || u != std::string_view::npos) {
    if (check_at(std::min(h, u))) return true;
    if (h != std::string_view::npos && h < next_line) h = find_hash(next_line);
    if (u != std::string_view::npos && u < next_line) u = find_escape(next_line);
  }
  return false;
}

// Whether one of the journal's last `kRecentLines` lines holds a record of
// `identity`, read backwards from `size` in blocks, so an append costs the same
// however long the journal grows. Unlike a forward read, which stops at the
// first line that is not UTF-8, a bad line here hides nothing after it; that can
// only keep a duplicate out, never let one in.
//
// A line can only hold the identity when its stored hash is `hash`: hex digits
// appear in the line as they are unless a \u escape spells them, so only lines
// holding the hash or such an escape are parsed.
bool recent_has(int fd, off_t size, const std::string& identity, std::string_view hash) {
  constexpr off_t kBlock = 64 * 1024;
  std::vector<std::string> blocks;  // last block first
  off_t at = size;
  off_t start = 0;  // file offset where the window's first line begins
  std::size_t lines = 0;
  bool last = true;
  while (at > 0) {
    off_t step = std::min(kBlock, at);
    at -= step;
    std::string block(static_cast<std::size_t>(step), '\0');
    std::size_t got = 0;
    while (got < block.size()) {
      ssize_t n = ::pread(fd, block.data() + got, block.size() - got, at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // an unreadable journal holds nothing to match
      got += static_cast<std::size_t>(n);
    }
    // A last line ends at EOF or at a final LF; the LF before the 4096th line
    // from the end marks where the window starts.
    std::size_t end = block.size();
    if (last && block.back() == '\n') --end;
    last = false;
    bool found = false;
    for (std::size_t i = end; i > 0 && !found;) {
      const void* lf = ::memrchr(block.data(), '\n', i);
      if (!lf) break;
      i = static_cast<std::size_t>(static_cast<const char*>(lf) - block.data());
      if (++lines == kRecentLines) {
        start = at + static_cast<off_t>(i) + 1;
        found = true;
      }
    }
    blocks.push_back(std::move(block));
    if (found) break;
  }
  // The window is scanned oldest block first, whole lines at a time, through a
  // buffer of one block and the line it ends inside.
  const std::boyer_moore_horspool_searcher hash_search(hash.begin(), hash.end());
  std::string cur;
  std::size_t skip = static_cast<std::size_t>(start - at);
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    cur.append(*it, skip, std::string::npos);
    skip = 0;
    bool final_block = std::next(it) == blocks.rend();
    std::size_t complete = final_block ? cur.size() : cur.rfind('\n');
    if (complete == std::string::npos) continue;
    if (!final_block) ++complete;
    if (lines_hold(std::string_view(cur.data(), complete), identity, hash, hash_search)) return true;
    cur.erase(0, complete);
  }
  return false;
}

}  // namespace

fs::path history_path(const fs::path& graph_path) {
  fs::path anchor = backlog::database_path(graph_path);
  anchor.replace_extension("json");
  std::string name = anchor.has_filename() ? anchor.filename().string() : "graph.json";
  fs::path dir = anchor.has_parent_path() ? anchor.parent_path() : fs::path(".");
  return dir / (name + ".history") / "notes.jsonl";
}

Json HistoryRecord::to_line() const {
  Json rec = Json::object();
  rec["node_id"] = node_id;
  rec["reason"] = reason;
  rec["prior_revision"] = prior_revision ? Json(*prior_revision) : Json(nullptr);
  rec["position"] = position ? Json(*position) : Json(nullptr);
  rec["original"] = original;
  rec["source_session_id"] = source_session_id ? Json(*source_session_id) : Json(nullptr);
  rec["source_harness"] = source_harness ? Json(*source_harness) : Json(nullptr);
  rec["content_hash"] = content_hash;
  return rec;
}

std::optional<HistoryRecord> record_from_line(std::string_view line) {
  Json v = Json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto node = text_of(v, "node_id");
  if (!node) return std::nullopt;
  HistoryRecord r;
  r.node_id = std::move(*node);
  r.reason = text_of(v, "reason").value_or("");
  r.prior_revision = count_of(v, "prior_revision");
  r.position = count_of(v, "position");
  if (auto it = v.find("original"); it != v.end()) r.original = *it;
  r.source_session_id = text_of(v, "source_session_id");
  r.source_harness = text_of(v, "source_harness");
  r.content_hash = text_of(v, "content_hash").value_or("");
  return r;
}

std::string logical_identity(std::string_view node_id, std::string_view reason,
                             std::optional<std::uint64_t> prior_revision, std::optional<std::uint64_t> position,
                             std::string_view content_hash) {
  auto count = [](std::optional<std::uint64_t> n) { return n ? std::to_string(*n) : std::string("-"); };
  return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}", node_id, reason, count(prior_revision), count(position),
                     content_hash);
}

std::string logical_identity(const HistoryRecord& r) {
  return logical_identity(r.node_id, r.reason, r.prior_revision, r.position, r.content_hash);
}

std::string content_hash(const Json& original) { return digest::hex(digest::sha256(compact(original))); }

Result<Page, DbError> read(const fs::path& graph_path, std::optional<std::string_view> node_id, std::size_t offset,
                           std::size_t limit) {
  fs::path path = history_path(graph_path);
  auto opened = safe_read::open_regular(path, O_RDONLY | O_CLOEXEC, 0);
  if (!opened) {
    int err = opened.error().err;
    return Err(DbError::failure("history read: " + (err ? std::string(std::strerror(err)) : opened.error().reason)));
  }
  Fd fd{*opened};
  // Paging does not shorten the scan: the total counts every match.
  std::size_t end = limit > std::numeric_limits<std::size_t>::max() - offset ? std::numeric_limits<std::size_t>::max()
                                                                             : offset + limit;
  Page page;
  (void)each_line_from(fd.fd, 0, [&](std::string_view line) {
    if (!text::valid_utf8(line)) return false;
    if (blank(line)) return true;
    auto r = record_from_line(line);
    if (!r || (node_id && r->node_id != *node_id)) return true;
    if (page.total >= offset && page.total < end) page.records.push_back(r->to_line());
    ++page.total;
    return true;
  });
  return page;
}

Result<HistoryRecord, DbError> append(const fs::path& graph_path, std::string_view node_id, std::string_view reason,
                                      std::optional<std::uint64_t> prior_revision,
                                      std::optional<std::uint64_t> position, const Json& original,
                                      const std::optional<std::string>& source_session_id,
                                      const std::optional<std::string>& source_harness) {
  fs::path path = history_path(graph_path);
  HistoryRecord rec;
  rec.node_id = std::string(node_id);
  rec.reason = std::string(reason);
  rec.prior_revision = prior_revision;
  rec.position = position;
  rec.original = original;
  rec.source_session_id = source_session_id;
  rec.source_harness = source_harness;
  rec.content_hash = content_hash(original);
  const std::string identity = logical_identity(rec);

  std::error_code ec;
  private_mode::create_private_directories(path.parent_path(), ec);
  if (ec) return Err(DbError::failure("history mkdir: " + ec.message()));

  // The descriptor is opened for appending before the duplicate check, so the
  // size the check and the read-back start from is the file this write extends.
  auto opened = safe_read::open_regular_append(path, 0600);
  if (!opened) {
    int err = opened.error().err;
    return Err(DbError::failure("history open: " + (err ? std::string(std::strerror(err)) : opened.error().reason)));
  }
  Fd out{*opened};
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return Err(fail("history read", errno));
  const off_t before = st.st_size;

  {
    Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd >= 0 && recent_has(in.fd, before, identity, rec.content_hash)) {
      // The journal holds the record already: answer the first copy of it. A
      // line that is not UTF-8 is passed over here as the recent check passes
      // it over, so the copy that check saw is always reached.
      std::optional<HistoryRecord> found;
      if (auto err = each_line_from(in.fd, 0, [&](std::string_view line) {
            if (blank(line) || !text::valid_utf8(line)) return true;
            auto r = record_from_line(line);
            if (r && logical_identity(*r) == identity) {
              found = std::move(r);
              return false;
            }
            return true;
          });
          err && !found)
        return Err(fail("history read", *err));
      if (!found) return Err(DbError::failure("history dedupe hit vanished between scan and read"));
      return *found;
    }
  }

  std::string line;
  try {
    line = compact(rec.to_line());
  } catch (const std::exception& e) {
    return Err(DbError::failure(fmt::format("history serialize: {}", e.what())));
  }
  line += '\n';
  // One write call carries the whole line, so concurrent appenders never interleave inside one.
  for (std::size_t done = 0; done < line.size();) {
    ssize_t w = ::write(out.fd, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Err(fail("history write", w < 0 ? errno : EIO));
    done += static_cast<std::size_t>(w);
  }
  if (::fsync(out.fd) != 0) return Err(fail("history sync", errno));

  // The file only grows, so the line is at or after the size it had before.
  Fd back{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (back.fd < 0) return Err(fail("history readback", errno));
  std::string_view want(line.data(), line.size() - 1);
  bool found = false;
  (void)each_line_from(back.fd, before, [&](std::string_view l) {
    if (!text::valid_utf8(l)) return false;
    found = l == want;
    return !found;
  });
  if (!found)
    return Err(DbError::failure(fmt::format("history readback missing the record just written to {}", path.string())));
  return rec;
}

}  // namespace jiv::backlog::note_history
