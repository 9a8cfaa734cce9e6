/*
 * Packs a session transcript into one byte envelope, unpacks such an envelope, and writes a
 * received transcript into the local store of its harness. build_envelope and parse_envelope share
 * one layout and must change together: the magic, then the meta JSON, the transcript and the
 * origin record, each behind its own 8-byte length. place_bundle takes the unpacked pieces, checks
 * the path the sender named and creates the file. locate works the other way, from a session id to
 * a file, its harness and its path relative to that store's root.
 */
#include "history/transcript_transfer/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/json_text/strict.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "history/transcript_tail/transcript_tail.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::transcript_transfer {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Writes the lowest byte first by shifting, so the result does not depend on the machine's byte
// order: 258 becomes 02 01 and six zero bytes.
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The 8-byte little-endian length at `at`; none when it does not fit before the end.
std::optional<uint64_t> get_u64(std::string_view bytes, uint64_t at) {
  // The first test keeps the subtraction from wrapping below zero, and subtracting avoids `at +
  // 8`, which could overflow.
  if (at > bytes.size() || bytes.size() - at < 8) return std::nullopt;
  uint64_t v = 0;
  // The step through unsigned char matters: where char is signed, a byte of 0x80 or more would be
  // sign-extended and set all the higher bits.
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

// a + b, none when it overflows 64 bits.
std::optional<uint64_t> add(uint64_t a, uint64_t b) {
  if (a > UINT64_MAX - b) return std::nullopt;
  return a + b;
}

// read_meta checks the fields in this order, so the first missing or mistyped one here is the one
// reported. A new key also needs its own assignment in that loop.
constexpr const char* kMetaKeys[] = {"version", "harness", "session_id", "branch", "rel"};

Result<BundleMeta, std::string> read_meta(std::string_view text) {
  auto parsed = json_text::parse_strict(text);
  if (!parsed) return Err(parsed.error().text);
  const Json& v = parsed->value;
  // Taken once from the end of the parsed value, so each complaint about a field carries this same
  // position.
  const std::string at = json_text::position_suffix(text, parsed->end);
  if (!v.is_object())
    return Err(fmt::format("invalid type: {}, expected struct BundleMeta{}", json_text::found_word(v), at));
  BundleMeta meta;
  for (const char* key : kMetaKeys) {
    auto it = v.find(key);
    if (it == v.end()) return Err(fmt::format("missing field `{}`{}", key, at));
    if (std::string_view(key) == "version") {
      // A number above 4294967295 or below zero fails here and is reported as an invalid value,
      // while 1.0 or "1" is reported as an invalid type.
      if (it->is_number_unsigned() && it->get<uint64_t>() <= UINT32_MAX) {
        meta.version = static_cast<uint32_t>(it->get<uint64_t>());
      } else if (it->is_number_integer()) {
        return Err(fmt::format("invalid value: integer `{}`, expected u32{}", it->dump(), at));
      } else {
        return Err(fmt::format("invalid type: {}, expected u32{}", json_text::found_word(*it), at));
      }
      continue;
    }
    if (!it->is_string())
      return Err(fmt::format("invalid type: {}, expected a string{}", json_text::found_word(*it), at));
    std::string value = it->get<std::string>();
    if (std::string_view(key) == "harness") meta.harness = std::move(value);
    if (std::string_view(key) == "session_id") meta.session_id = std::move(value);
    if (std::string_view(key) == "branch") meta.branch = std::move(value);
    if (std::string_view(key) == "rel") meta.rel = std::move(value);
  }
  return meta;
}

// Paths and values of a received bundle come from the sender: printed raw, an
// escape sequence in one would move or clear the receiver's terminal.
std::string shown(const fs::path& p) { return text::visible_controls(text::utf8_lossy(p.string())); }

std::string shown_text(std::string_view s) { return text::visible_controls(s); }

// strerror may reuse its buffer, so the text is copied at once. It also serves the error_code
// values below, which hold errno numbers on POSIX.
std::string os_text(int e) { return std::strerror(e); }

// The safe form of a received relative path: backslashes read as "/", empty and
// "." segments dropped; none when it is absolute, climbs with "..", or names nothing.
std::optional<fs::path> safe_relative(std::string_view rel) {
  std::string r(rel);
  // Done before any check, so that "a\..\b" is seen as "a/../b" and refused.
  for (char& c : r)
    if (c == '\\') c = '/';
  if (r.empty() || r.front() == '/') return std::nullopt;
  fs::path out;
  size_t start = 0;
  bool any = false;
  // The bound includes r.size(), so the segment after the last slash is visited, even when empty.
  // "./a//b/" gives "a/b", and "./" leaves nothing and so gives none.
  while (start <= r.size()) {
    size_t end = r.find('/', start);
    if (end == std::string::npos) end = r.size();
    std::string_view seg(r.data() + start, end - start);
    // Refused wherever it stands, even in "a/../b", which would stay inside. Only the exact
    // segment counts: "..." is an ordinary name.
    if (seg == "..") return std::nullopt;
    if (!seg.empty() && seg != ".") {
      out /= std::string(seg);
      any = true;
    }
    start = end + 1;
  }
  if (!any) return std::nullopt;
  return out;
}

// True when every component of `root` begins `p`.
bool lies_under(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator
    // Whole components are compared, so /s/ab does not lie under /s/a as it would by string
    // prefix. Equal paths do count as under.
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

Result<std::string, std::string> build_envelope(const BundleMeta& meta, std::string_view transcript,
                                                const std::optional<session_origin::SessionOrigin>& origin) {
  Json m = Json::object();
  m["version"] = meta.version;
  m["harness"] = meta.harness;
  m["session_id"] = meta.session_id;
  m["branch"] = meta.branch;
  m["rel"] = meta.rel;
  std::string meta_text;
  try {
    // Bytes that are not valid UTF-8 become replacement characters; the default handler would
    // throw on them. The length below is taken from this final text.
    meta_text = m.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
  // Without an origin the section is still written, with length zero, so the reader always finds
  // three lengths.
  std::string origin_text = origin ? session_origin::record_compact_text(*origin) : std::string();
  std::string out;
  // 30 is the 6 bytes of the magic plus three 8-byte lengths.
  out.reserve(30 + meta_text.size() + transcript.size() + origin_text.size());
  out += kMagic;
  put_u64(out, meta_text.size());
  out += meta_text;
  put_u64(out, transcript.size());
  out += transcript;
  put_u64(out, origin_text.size());
  out += origin_text;
  return out;
}

// Each section's end is checked before its bytes are used. With 100 bytes of meta, 1000 of
// transcript and no origin, the meta ends at 114, the transcript runs from 122 to 1122, and the
// origin length ends at 1130.
Result<Parsed, std::string> parse_envelope(std::string_view bytes) {
  if (bytes.size() < kMagic.size() || bytes.substr(0, kMagic.size()) != kMagic)
    return Err(std::string("not an jiv session bundle (bad header)"));
  const std::string truncated = "truncated bundle";
  auto m = get_u64(bytes, 6);
  if (!m) return Err(truncated);
  // The sender chooses the length, so the sum is checked for overflow: 2^64 - 1 plus 14 would wrap
  // to 13 and pass the size test.
  auto meta_end = add(14, *m);
  if (!meta_end || *meta_end > bytes.size()) return Err(truncated);
  auto meta = read_meta(bytes.substr(14, *m));
  if (!meta) return Err("bundle meta unreadable: " + meta.error());
  auto t = get_u64(bytes, *meta_end);
  if (!t) return Err(truncated);
  // Adding 8 cannot overflow, because get_u64 has just found those 8 bytes inside the buffer.
  auto t_end = add(*meta_end + 8, *t);
  if (!t_end || *t_end > bytes.size()) return Err(truncated);
  auto o = get_u64(bytes, *t_end);
  if (!o) return Err(truncated);
  auto o_end = add(*t_end + 8, *o);
  if (!o_end || *o_end > bytes.size()) return Err(truncated);
  // Checked after all the lengths, so a cut-off bundle of another version is reported as
  // truncated. It comes before the origin record is read.
  if (meta->version != 1) return Err("unsupported bundle format version " + std::to_string(meta->version));
  Parsed out;
  out.meta = std::move(*meta);
  out.transcript = bytes.substr(*meta_end + 8, *t);
  // A zero length means that no origin was sent, and the field stays unset.
  if (*o > 0) {
    auto origin = session_origin::read_record_text(bytes.substr(*t_end + 8, *o));
    if (!origin) return Err("origin record unreadable: " + origin.error().message());
    out.origin = std::move(*origin);
  }
  return out;
}

// Returns true once the transcript is written. Refusals go to `err` and return false, and the path
// and harness are checked before the disk is touched.
bool place_bundle(const BundleMeta& meta, std::string_view transcript,
                  std::optional<session_origin::SessionOrigin> origin, std::ostream& out, std::ostream& err) {
  const std::string p = "transcript receive: ";
  auto rel = safe_relative(meta.rel);
  if (!rel) {
    err << p << "bundle names an unsafe transcript path " << text::debug_quoted(meta.rel) << "\n";
    return false;
  }
  fs::path root;
  if (meta.harness == "claude") {
    root = transcript_tail::claude_projects_dir();
  } else if (meta.harness == "codex") {
    root = transcript_tail::codex_sessions_dir();
  } else {
    err << p << "bundle names an unknown store " << text::debug_quoted(meta.harness) << "\n";
    return false;
  }
  const fs::path dest = root / *rel;
  struct stat st {};
  // stat follows links, so a dangling link at this name looks absent here and is left to the
  // exclusive open below.
  if (::stat(dest.c_str(), &st) == 0) {
    err << p << shown(dest) << " already exists; the session is already here\n";
    return false;
  }
  const fs::path parent = dest.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    err << p << shown(parent) << ": " << os_text(ec.value()) << "\n";
    return false;
  }
  // canonical fails on a path that does not exist, so both calls have to come after
  // create_directories.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) {
    err << p << shown(root) << ": " << os_text(ec.value()) << "\n";
    return false;
  }
  if (parent.empty()) {
    err << p << shown(dest) << " has no parent\n";
    return false;
  }
  const fs::path real_parent = fs::canonical(parent, ec);
  if (ec) {
    err << p << shown(parent) << ": " << os_text(ec.value()) << "\n";
    return false;
  }
  // safe_relative sees only the text of the path. If a directory in the store is a link to /other,
  // the resolved parent is /other and shows up here.
  if (!lies_under(real_parent, real_root)) {
    err << p << shown(dest) << " escapes the " << shown_text(meta.harness) << " store through a symlink\n";
    return false;
  }
  // Exclusive and without following a final link: a dangling link at the name
  // is never written through.
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    err << p << shown(dest) << ": " << os_text(errno) << "\n";
    return false;
  }
  int e = atomic_file::write_all(fd, transcript);
  // The file is closed even after a failed write, but the first error is the one kept. Some file
  // systems report a write error only at close.
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    err << p << shown(dest) << ": " << os_text(e) << "\n";
    return false;
  }
  out << "unpacked: " << shown(dest) << "\n";
  // The transcript is already in place, so a failure to write the origin record is reported but
  // does not change the result.
  if (origin) {
    auto wrote = session_origin::write_record_beside(dest, *origin);
    if (!wrote)
      err << p << "origin record: " << wrote.error().message() << "\n";
    else if (*wrote)
      out << "origin: " << shown_text(origin->host) << ", " << shown_text(origin->harness) << " session "
          << shown_text(origin->session_id) << "\n";
  }
  if (!meta.branch.empty()) out << "branch on the sending machine: " << shown_text(meta.branch) << "\n";
  // The else branch can only mean claude, since other harness names were refused when the root was
  // chosen.
  if (meta.harness == "codex")
    out << "next: check out that branch here, then jiv agents adopt " << shown_text(meta.session_id)
        << " and jiv agents resume; a different harness goes through a handoff doc\n";
  else
    out << "next: check out that branch here, then claude --resume " << shown_text(meta.session_id)
        << " (same harness) or a handoff for a different one\n";
  return true;
}

Result<Located, std::string> locate(std::string_view session_id) {
  const std::string id(session_id);
  // A malformed id is ignored by the search, so it ends in the same message as an unknown one.
  auto found = transcript_tail::find_transcripts({id});
  auto it = found.find(id);
  if (it == found.end()) return Err("no transcript for " + id + " (claude projects and codex sessions searched)");
  auto store = transcript_tail::classify_transcript_path(it->second);
  // The search also covers the projects of isolated accounts, which are not among the two standard
  // roots, so a transcript can be found and still be refused here.
  if (!store) return Err(shown(it->second) + " sits outside the known transcript stores");
  return Located{it->second, store->first, store->second};
}

// On a detached HEAD git prints the word HEAD, and that is returned as the branch.
std::string current_branch() {
  bounded_cmd::Command cmd("git", {"rev-parse", "--abbrev-ref", "HEAD"});
  // git's own message on a failure goes nowhere: outside a repository the branch is just empty.
  auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), 10);
  // Output collected before a timeout is dropped, so a partial name is not returned.
  if (!r || r->timed_out) return "";
  return std::string(text::trim(text::utf8_lossy(r->out)));
}

// Splits "--name=value" into two words, so later code need handle only the spaced form. Only the
// first "=" counts: "--to=a=b" gives "--to" and "a=b", and "--to=" gives an empty second word.
// "x=y" and "-o=x" pass unchanged.
std::vector<std::string> expand_eq(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos && w.compare(0, 2, "--") == 0 && eq >= 2) {
      out.push_back(w.substr(0, eq));
      out.push_back(w.substr(eq + 1));
    } else {
      out.push_back(w);
    }
  }
  return out;
}

}  // namespace jiv::transcript_transfer
