#include "graph/db/note_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_set>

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

// The journal's last `kRecentLines` lines, read backwards from `size` in blocks,
// so an append costs the same however long the journal grows. Unlike a forward
// read, which stops at the first line that is not UTF-8, a bad line here hides
// nothing after it; that can only keep a duplicate out, never let one in.
std::unordered_set<std::string> recent_identities(int fd, off_t size) {
  std::unordered_set<std::string> out;
  constexpr off_t kBlock = 64 * 1024;
  std::string tail;
  off_t at = size;
  // A last line ends at EOF or at a final LF; one more LF before the 4096th
  // line from the end marks where the window starts.
  auto window_found = [&](std::size_t& start) {
    std::size_t end = tail.size();
    if (end > 0 && tail[end - 1] == '\n') --end;
    std::size_t lines = 0;
    for (std::size_t i = end; i > 0; --i) {
      if (tail[i - 1] != '\n') continue;
      if (++lines == kRecentLines) {
        start = i;
        return true;
      }
    }
    return false;
  };
  std::size_t start = 0;
  while (at > 0) {
    off_t step = std::min(kBlock, at);
    at -= step;
    std::string block(static_cast<std::size_t>(step), '\0');
    std::size_t got = 0;
    while (got < block.size()) {
      ssize_t n = ::pread(fd, block.data() + got, block.size() - got, at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return out;  // an unreadable journal holds nothing to match
      got += static_cast<std::size_t>(n);
    }
    tail.insert(0, block);
    if (window_found(start)) break;
  }
  std::string_view rest(tail);
  rest.remove_prefix(start);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank(line) || !text::valid_utf8(line)) continue;
    if (auto r = record_from_line(line)) out.insert(logical_identity(*r));
  }
  return out;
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
    if (in.fd >= 0 && recent_identities(in.fd, before).count(identity)) {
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
