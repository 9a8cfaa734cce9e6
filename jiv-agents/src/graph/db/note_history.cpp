#include "graph/db/note_history.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/digest/sha256.h"
#include "graph/db/graph_meta.h"
#include "os/private_mode/private_mode.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::note_history {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Compact JSON with non-ASCII written as UTF-8, as the journal's lines are.
std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string sha256_hex(std::string_view bytes) { return digest::hex(digest::sha256(bytes)); }

}  // namespace

fs::path history_path(const fs::path& graph_path) {
  fs::path anchor = backlog::database_path(graph_path);
  anchor.replace_extension("json");
  std::string name = anchor.has_filename() ? anchor.filename().string() : "graph.json";
  fs::path dir = anchor.has_parent_path() ? anchor.parent_path() : fs::path(".");
  return dir / (name + ".history") / "notes.jsonl";
}

Result<void, DbError> append(const fs::path& graph_path, std::string_view node_id, std::string_view reason,
                             std::optional<std::uint64_t> prior_revision, const std::optional<Json>& original) {
  fs::path path = history_path(graph_path);
  std::error_code ec;
  private_mode::create_private_directories(path.parent_path(), ec);
  if (ec) return Err(DbError::failure(fmt::format("{}: {}", path.parent_path().string(), ec.message())));
  Json orig = original ? *original : Json(nullptr);
  Json rec = Json::object();
  rec["node_id"] = std::string(node_id);
  rec["reason"] = std::string(reason);
  rec["prior_revision"] = prior_revision ? Json(*prior_revision) : Json(nullptr);
  rec["position"] = nullptr;
  rec["original"] = orig;
  rec["source_session_id"] = nullptr;
  rec["source_harness"] = nullptr;
  rec["content_hash"] = sha256_hex(compact(orig));
  std::string line = compact(rec) + "\n";
  auto opened = safe_read::open_regular_append(path, 0600);
  if (!opened) return Err(DbError::failure(opened.error().message()));
  int fd = *opened;
  ssize_t w = write(fd, line.data(), line.size());
  int werr = errno;
  bool synced = fsync(fd) == 0;
  close(fd);
  if (w != static_cast<ssize_t>(line.size()))
    return Err(DbError::failure(fmt::format("{}: {}", path.string(), std::strerror(werr))));
  if (!synced) return Err(DbError::failure(fmt::format("{}: sync failed", path.string())));
  auto text = safe_read::read_regular(path, safe_read::kStoreDocCap);
  bool found = false;
  for (std::size_t at = 0; text && at < text->size();) {
    std::size_t end = std::min(text->find('\n', at), text->size());
    if (text->substr(at, end - at) + "\n" == line) found = true;
    at = end + 1;
  }
  if (!found) return Err(DbError::failure(fmt::format("{}: the record did not read back", path.string())));
  return {};
}

}  // namespace jiv::backlog::note_history
