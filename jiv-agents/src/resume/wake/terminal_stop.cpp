#include "resume/wake/terminal_stop.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "graph/store/graph_store.h"
#include "home/paths/paths.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"
#include "session/lifecycle/pr_info.h"

namespace jiv::terminal_stop {

namespace {

constexpr const char* kUnread = "pr state unread; treating as open";

template <class J>
std::optional<std::uint64_t> non_negative(const J& v) {
  if (v.is_number_unsigned()) return v.template get<std::uint64_t>();
  if (v.is_number_integer() && v.template get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.template get<std::int64_t>());
  return std::nullopt;
}

// What the node's own row says: a label, "merged" (no label), or nothing to go on.
enum class RowSays { label, merged, unknown };
RowSays node_row_label(const paths::AgentsHome& home, std::string_view node, std::string* label) {
  // The backlog graph lies beside the agents home, in the same state root.
  auto rows = graph_store::read_rows(home.path().parent_path() / "graph.json");
  if (!rows) return RowSays::unknown;
  for (const auto& row : *rows) {
    auto id = row.find("id");
    if (id == row.end() || !id->is_string() || id->template get<std::string>() != node) continue;
    auto pr = row.find("pr_number");
    std::optional<std::uint64_t> number = pr == row.end() ? std::nullopt : non_negative(*pr);
    if (!number) return RowSays::unknown;
    auto status = row.find("merge_status");
    if (status != row.end() && status->is_string() && status->template get<std::string>() == "merged")
      return RowSays::merged;
    *label = "PR " + std::to_string(*number) + " open";
    return RowSays::label;
  }
  return RowSays::unknown;
}

}  // namespace

bool is_marker_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

Result<std::filesystem::path, std::string> write_marker(const std::filesystem::path& agents_home,
                                                        const std::string& session_id, const std::string& content) {
  // The id becomes a file name: anything else could name a path outside the directory.
  if (!is_marker_id(session_id)) return Err("refusing to write terminal-stop marker for invalid uuid: " + session_id);
  auto path = agents_home / "terminal-stop" / session_id;
  auto written = atomic_file::write_file_atomic(path, content);
  if (!written) return Err(written.error().text);
  return path;
}

std::vector<Marker> read_markers(const std::filesystem::path& agents_home) {
  // The reason is journaled and written into a registry row: only a small
  // regular file is read, never a device, a pipe or a huge file.
  constexpr std::size_t kMarkerCap = 4096;
  std::vector<Marker> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(agents_home / "terminal-stop", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!text::valid_utf8(name) || !is_marker_id(name)) continue;
    auto content = safe_read::read_regular(it->path(), kMarkerCap);
    out.push_back({name, content ? std::string(text::trim(*content)) : std::string()});
  }
  std::stable_sort(out.begin(), out.end(), [](const Marker& a, const Marker& b) { return a.session_id < b.session_id; });
  return out;
}

void remove_marker(const std::filesystem::path& agents_home, const std::string& session_id) {
  if (!is_marker_id(session_id)) return;
  const auto path = agents_home / "terminal-stop" / session_id;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    std::fprintf(stderr, "terminal_stop: failed to remove marker %s: %s\n", session_id.c_str(), std::strerror(errno));
}

std::optional<std::string> should_mark(bool agent_self, bool driver_lib, const std::string& session_id, bool open_pr) {
  if (!agent_self || driver_lib || open_pr || !is_marker_id(session_id)) return std::nullopt;
  return session_id;
}

std::optional<std::string> open_pr_label(const paths::AgentsHome& home, const std::optional<std::string>& node,
                                         const std::filesystem::path& cwd) {
  if (node) {
    std::string_view id = text::trim(*node);
    std::string label;
    if (!id.empty()) switch (node_row_label(home, id, &label)) {
        case RowSays::label:
          return label;
        case RowSays::merged:
          return std::nullopt;
        case RowSays::unknown:
          break;
      }
  }
  auto info = finalize::pr_info(cwd);
  if (!info || !info->is_object()) return kUnread;
  auto state = info->find("state");
  if (state == info->end() || !state->is_string()) return kUnread;
  if (state->get<std::string>() != "OPEN") return std::nullopt;
  auto number = info->find("number");
  std::optional<std::uint64_t> n = number == info->end() ? std::nullopt : non_negative(*number);
  if (!n) return kUnread;
  return "PR " + std::to_string(*n) + " open";
}

}  // namespace jiv::terminal_stop
