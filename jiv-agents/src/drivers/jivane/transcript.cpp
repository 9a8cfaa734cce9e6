/*
 * Finds session transcripts on disk, reads them and rewrites them as rows for tool counting. A
 * transcript is a JSON Lines file, root/slug/id.jsonl, lying beside the session directory
 * root/slug/id. read_records is strict and fails on the first bad line, while JivaneSource::read
 * skips lines it cannot use. JivaneSource::sessions lists the files by age and working directory,
 * and a path from that list can be given to read, whose output is what tool_uses expects.
 */
#include "drivers/jivane/transcript.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/claude_rows.h"
#include "home/paths/paths.h"
#include "home/paths/paths_daemon.h"

namespace fs = std::filesystem;

namespace jiv::jivane_harness::transcript {

// Sessions lie beside the spaces directory: /h/spaces gives /h/sessions. A bare relative name has
// no parent, so there they go inside it.
fs::path sessions_root() {
  fs::path spaces = paths::spaces_root_dir();
  fs::path parent = spaces.parent_path();
  if (parent.empty()) return spaces / "sessions";
  return parent / "sessions";
}

std::string project_slug(const fs::path& cwd) {
  auto root = paths::canonical_repo_root(cwd);
  if (!root) return "_none";
  return paths::space_slug(*root);
}

// Joins the id unchecked, so it should have passed is_session_component: joining an absolute path
// would replace the root altogether.
fs::path session_dir(const fs::path& root, const fs::path& cwd, std::string_view session_id) {
  return root / project_slug(cwd) / std::string(session_id);
}

bool is_session_component(std::string_view session_id) {
  // A leading "-" is harmless here (no program sees the id as an argument); only the path rules matter.
  if (session_id.empty() || session_id.size() > 255 || session_id == "." || session_id == "..") return false;
  // A slash would split the id into several components, and a NUL would cut the path short in
  // system calls.
  return session_id.find('/') == std::string_view::npos && session_id.find('\0') == std::string_view::npos;
}

// For callers that know the id but not the project: tries each directory under the root. The test
// is on the transcript file, so the returned session directory itself may not exist. If two
// projects hold the same id, the first in directory order wins, and that order is unspecified.
std::optional<fs::path> find_session_dir(const fs::path& root, std::string_view session_id) {
  if (!is_session_component(session_id)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::nullopt;
  const std::string file = fmt::format("{}.jsonl", session_id);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    // Kept apart from ec so that an entry that cannot be examined does not end the walk.
    std::error_code fe;
    if (fs::is_regular_file(entry / file, fe)) return entry / std::string(session_id);
  }
  return std::nullopt;
}

}  // namespace jiv::jivane_harness::transcript

namespace jiv::jivane_transcript {

namespace {
// read_records fails on a type not listed here unless the record is marked ignorable, so a new
// record type has to be added to this table, with the array size raised to match.
constexpr std::array<std::string_view, 14> kKnownTypes = {
    "header",     "turn_context", "user_input",      "model_request", "model_attempt", "model_response", "tool_call",
    "tool_start", "tool_result",  "effect_decision", "hook_decision", "usage",         "compaction",     "terminal"};
}  // namespace

bool is_known_type(std::string_view type) {
  return std::find(kKnownTypes.begin(), kKnownTypes.end(), type) != kKnownTypes.end();
}

// Takes the session directory and names the file next to it: /r/p/S1 with id S1 gives
// /r/p/S1.jsonl.
fs::path transcript_file(const fs::path& path, std::string_view session_id) {
  fs::path parent = path.parent_path();
  const std::string name = fmt::format("{}.jsonl", session_id);
  return parent.empty() ? path / name : parent / name;
}

// All or nothing: an error on one line discards the records read before it.
Result<std::vector<json_text::Json>, std::string> read_records(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::make_unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  std::vector<json_text::Json> out;
  std::string line;
  size_t lineno = 0;
  while (std::getline(in, line)) {
    // Blank lines are counted too, so the number in an error matches the line in the file.
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!text::valid_utf8(line))
      return tl::make_unexpected(fmt::format("{}: stream did not contain valid UTF-8", path.string()));
    if (text::trim(line).empty()) continue;
    std::string err;
    auto v = json_text::parse(line, &err);
    if (!v) return tl::make_unexpected(fmt::format("{}:{}: not JSON: {}", path.string(), lineno, err));
    // Stays empty for a value that is not an object or has no string type. The empty name is not
    // in the table, so such a record is refused as unknown.
    std::string type;
    bool ignorable = false;
    if (v->is_object()) {
      auto t = v->find("type");
      if (t != v->end() && t->is_string()) type = t->get<std::string>();
      auto ig = v->find("ignorable");
      // Just the boolean true counts; a number or string under this key leaves the record subject
      // to the type check.
      ignorable = ig != v->end() && ig->is_boolean() && ig->get<bool>();
    }
    if (!is_known_type(type) && !ignorable)
      return tl::make_unexpected(
          fmt::format("{}:{}: unknown record type {}", path.string(), lineno, text::debug_quoted(type)));
    out.push_back(std::move(*v));
  }
  // getline also stops at the normal end of the file; bad() singles out a real read error.
  if (in.bad()) return tl::make_unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  return out;
}

}  // namespace jiv::jivane_transcript

namespace jiv::jivane_harness::source {

namespace {

// The working directory a transcript's header names: data."cwd" of its first line.
std::optional<fs::path> header_cwd(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto v = json_text::parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  auto d = v->find("data");
  if (d == v->end() || !d->is_object()) return std::nullopt;
  auto c = d->find("cwd");
  if (c == d->end() || !c->is_string()) return std::nullopt;
  return fs::path(c->get<std::string>());
}

// Component by component, so /a/bc is not under /a/b.
bool under(const fs::path& p, const fs::path& base) {
  // Compares the names as written, without resolving links or dots, so /a/./b does not count as
  // under /a/b.
  auto b = base.begin(), pe = p.begin();
  for (; b != base.end(); ++b, ++pe) {
    if (b->empty()) continue;
    if (pe == p.end() || *pe != *b) return false;
  }
  return true;
}

// Appends the file to out if it passes the tests for name, age and directory. The directory test
// comes last because it has to open the file.
void consider(const fs::directory_entry& entry, std::uint32_t days, std::optional<std::int64_t> now,
              const std::optional<std::vector<fs::path>>& filter, std::vector<SessionFile>& out) {
  const fs::path& p = entry.path();
  if (p.extension() != ".jsonl" || p.stem().empty() || p.filename() == ".jsonl") return;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return;
  SessionFile f;
  f.path = p;
  f.session_id = text::utf8_lossy(p.stem().string());
  // Times at or before 1970 become 0, which the age test below treats as unknown and drops.
  f.mtime = st.st_mtime > 0 ? static_cast<std::int64_t>(st.st_mtime) : 0;
  f.size = static_cast<std::uint64_t>(st.st_size);
  // Zero days, or no usable clock, turns the age test off.
  if (days > 0 && now) {
    // Widened before multiplying, since 86400 times a large day count would overflow 32 bits. For
    // 7 days the window is 604800 seconds, and a file of exactly that age is kept. A time in the
    // future counts as age 0.
    const std::int64_t window = static_cast<std::int64_t>(days) * 86400;
    const std::int64_t age = std::max<std::int64_t>(0, *now - f.mtime);
    if (f.mtime == 0 || age > window) return;
  }
  // With a filter set, a file whose header names no directory is left out. A filter that is
  // present but empty keeps nothing, as any_of over no elements is false.
  if (filter) {
    auto cwd = header_cwd(p);
    if (!cwd) return;
    bool kept = std::any_of(filter->begin(), filter->end(), [&](const fs::path& r) { return under(*cwd, r); });
    if (!kept) return;
  }
  out.push_back(std::move(f));
}

// Gives null for a missing key or a non-object, so the rewriting code can chain lookups without
// testing each step.
json_text::Json member(const json_text::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? json_text::Json(nullptr) : *it;
}

}  // namespace

std::vector<SessionFile> JivaneSource::sessions(std::uint32_t days) const {
  const auto secs = time_text::now_unix_ms() / 1000;
  // A clock before 1970 is passed on as no time at all, which lists sessions of any age.
  return sessions_at(days, secs >= 0 ? std::optional<std::int64_t>(secs) : std::nullopt);
}

std::vector<SessionFile> JivaneSource::sessions_at(std::uint32_t days, std::optional<std::int64_t> now) const {
  std::vector<SessionFile> out;
  std::error_code ec;
  fs::directory_iterator top(root, ec);
  if (ec) return out;
  for (; top != fs::directory_iterator(); top.increment(ec)) {
    if (ec) break;
    // Errors inside one project directory go here and skip the rest of that directory; ec is for
    // the walk over the root.
    std::error_code de;
    if (!top->is_directory(de)) continue;
    fs::directory_iterator inner(top->path(), de);
    if (de) continue;
    for (; inner != fs::directory_iterator(); inner.increment(de)) {
      if (de) break;
      consider(*inner, days, now, cwd_filter, out);
    }
  }
  // Newest first; files with the same second keep the order in which they were found.
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionFile& a, const SessionFile& b) { return a.mtime > b.mtime; });
  return out;
}

// Returns empty text when the file cannot be read or is not UTF-8 as a whole, so a caller cannot
// tell that from a transcript with no usable rows.
std::string JivaneSource::read(const fs::path& path) const {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::valid_utf8(all)) return {};
  std::string out;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    // A view into all, which therefore must not change during the loop. For "a\nb" the first pass
    // takes "a" and moves pos to 2, the second finds no newline, takes "b" and sets pos to the
    // size, which ends the loop.
    std::string_view line(all.data() + pos, (nl == std::string::npos ? all.size() : nl) - pos);
    pos = nl == std::string::npos ? all.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto v = json_text::parse(line);
    if (!v || !v->is_object()) continue;
    auto t = v->find("type");
    if (t == v->end() || !t->is_string()) continue;
    const std::string type = t->get<std::string>();
    const json_text::Json data = member(*v, "data");
    json_text::Json row = json_text::Json::object();
    if (type == "user_input") {
      row["type"] = "user";
      row["timestamp"] = member(*v, "ts");
      json_text::Json msg = json_text::Json::object();
      msg["role"] = "user";
      // If the text is missing, content is null but the row is still written.
      msg["content"] = member(data, "text");
      row["message"] = std::move(msg);
      const json_text::Json origin = member(data, "origin");
      // Only what the operator typed is a turn of its own; everything else is context the harness injected.
      if (!(origin.is_string() && origin.get<std::string>() == "operator")) row["isMeta"] = true;
    } else if (type == "tool_call") {
      // Each call becomes an assistant row of its own holding one tool_use entry, the row form
      // handed to claude_rows::tool_uses. Just the name is carried over, not the arguments.
      row["type"] = "assistant";
      row["timestamp"] = member(*v, "ts");
      json_text::Json use = json_text::Json::object();
      use["type"] = "tool_use";
      use["name"] = member(data, "name");
      json_text::Json msg = json_text::Json::object();
      msg["content"] = json_text::Json::array({std::move(use)});
      row["message"] = std::move(msg);
    } else {
      continue;
    }
    out += json_text::compact_dumps(row, false);
    out += '\n';
  }
  return out;
}

// Expects the output of read, not the raw file, whose records have a different shape.
std::uint64_t JivaneSource::tool_uses(std::string_view rewritten) const { return claude_rows::tool_uses(rewritten); }

}  // namespace jiv::jivane_harness::source
