/*
 * Lists recent agent transcripts found under project/session/subagents as rows for the top
 * document. The scan first collects paths and modification times within the window and sorts them
 * newest first; only then are files opened, one first line each, to fill the rows. That order
 * matters, because the first file seen for an id is the one listed. Directories and files that
 * can't be read are passed over, and only a failure to open the top directory adds a warning.
 */
#include <fstream>

#include "base/text/text.h"
#include "fleet/top/top.h"

namespace jiv::agents_top {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr std::int64_t kScanWindowS = 7'200;
// A transcript's first line is read up to this size; a longer one skips the
// file rather than reading a one-line transcript whole for each row.
constexpr std::size_t kFirstLineCap = 1 << 20;

std::optional<std::string> first_line(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the cap tells a file of exactly the cap, which is accepted without a line
  // feed, from a longer one.
  std::string buf(kFirstLineCap + 1, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  // A file shorter than the buffer sets the eof and fail bits, which is the normal case, so only
  // bad() counts as an error.
  if (in.bad()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(in.gcount()));
  const auto nl = buf.find('\n');
  if (nl == std::string::npos) {
    if (buf.size() > kFirstLineCap) return std::nullopt;
    return buf;
  }
  if (nl + 1 > kFirstLineCap) return std::nullopt;
  buf.resize(nl + 1);
  return buf;
}

std::optional<std::string> nonempty_text(const Json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string text_or_empty(const Json& line, const char* key) {
  auto it = line.find(key);
  return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whole seconds from `then` to `now`, 0 for a time in the future.
std::int64_t age_s(Clock::time_point then, Clock::time_point now) {
  if (then > now) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

}  // namespace

Json subagent_section(const fs::path& projects_dir, std::uint64_t live_threshold_s, Clock::time_point now) {
  Json out = Json::object();
  Json rows = Json::array();
  Json warnings = Json::array();
  std::vector<std::pair<Clock::time_point, fs::path>> candidates;

  std::error_code ec;
  fs::directory_iterator projects(projects_dir, ec);
  if (ec) {
    // A missing store is an ordinary state and gives empty rows without a warning.
    if (ec != std::errc::no_such_file_or_directory)
      warnings.push_back("subagents: projects store unreadable (" + ec.message() + "); no rows");
  } else {
    for (auto p = projects; p != fs::directory_iterator(); p.increment(ec)) {
      if (ec) break;
      std::error_code pec;
      fs::directory_iterator sessions(p->path(), pec);
      if (pec) continue;
      for (auto s = sessions; s != fs::directory_iterator(); s.increment(pec)) {
        if (pec) break;
        std::error_code sec;
        // symlink_status does not follow links, so a linked session directory is skipped along
        // with plain files.
        if (s->symlink_status(sec).type() != fs::file_type::directory) continue;
        fs::directory_iterator files(s->path() / "subagents", sec);
        if (sec) continue;
        for (auto f = files; f != fs::directory_iterator(); f.increment(sec)) {
          if (sec) break;
          const std::string name = text::utf8_lossy(f->path().filename().native());
          if (!name.starts_with("agent-") || !name.ends_with(".jsonl")) continue;
          std::error_code mec;
          const auto mtime = f->last_write_time(mec);
          if (mec) continue;
          const auto at = std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(mtime));
          // The age is in whole seconds: 7200.5 s counts as 7200 and stays, 7201 is dropped.
          // Future times are kept.
          if (at <= now && age_s(at, now) > kScanWindowS) continue;
          candidates.emplace_back(at, f->path());
        }
      }
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  std::unordered_set<std::string> listed;
  for (const auto& [at, path] : candidates) {
    auto line = first_line(path);
    if (!line || !text::valid_utf8(*line)) continue;
    auto parsed = json_text::parse(*line);
    if (!parsed || !parsed->is_object()) continue;
    // The name filter guarantees the six-character prefix that substr(6) removes. For
    // "agent-.jsonl" nothing remains, and the empty id is skipped below.
    std::string id;
    if (auto a = nonempty_text(*parsed, "agentId")) {
      id = *a;
    } else {
      // agent-{id}.jsonl: the name without its last extension and its prefix.
      id = text::utf8_lossy(path.stem().native()).substr(6);
    }
    // An id is claimed only after its file has parsed, so a broken newer file does not hide an
    // older good one.
    if (id.empty() || !listed.insert(id).second) continue;
    std::string parent;
    if (auto s = nonempty_text(*parsed, "sessionId"))
      parent = *s;
    else if (path.has_parent_path() && path.parent_path().has_parent_path())
      parent = text::utf8_lossy(path.parent_path().parent_path().filename().native());
    const std::int64_t age = age_s(at, now);
    Json row = Json::object();
    row["agent_id"] = id;
    // Cut by code points, so a multibyte character is not split.
    row["parent"] = std::string(text::first_code_points(parent, 8));
    row["branch"] = text_or_empty(*parsed, "gitBranch");
    row["age"] = age_label(age);
    // The limit is inclusive: with 600, an age of 600 is active and 601 idle.
    row["verdict"] = static_cast<std::uint64_t>(age) <= live_threshold_s ? "active" : "idle";
    row["cwd"] = text_or_empty(*parsed, "cwd");
    rows.push_back(std::move(row));
  }
  out["rows"] = std::move(rows);
  out["warnings"] = std::move(warnings);
  out["live_threshold"] = live_threshold_s;
  out["scan_window_h"] = kScanWindowS / 3600;
  return out;
}

}  // namespace jiv::agents_top
