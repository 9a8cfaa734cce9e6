/*
 * Appends records as JSON lines to a journal kept beside the graph, and reports success only after
 * the line was written, synced and read back. append builds the record, hashes the original it
 * carries and then checks each file step in turn. New records go at the end, and nothing here
 * rewrites or removes earlier ones.
 */
#include "graph/store/note_history.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "graph/store/graph_db.h"

namespace jiv::backlog::note_history {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Compact JSON with non-ASCII written as UTF-8, as the journal's lines are.
std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Each byte is printed as two digits, so 0x0a gives "0a" and the 32 bytes of a SHA-256 digest give
// 64 characters.
std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

}  // namespace

// A database path of /g/graph.db, for example, gives /g/graph.json.history/notes.jsonl; a bare
// file name is placed under ".".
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
  fs::create_directories(path.parent_path(), ec);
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
  // Hashes the same compact text that stands under "original" in the line, so a reader can
  // recompute it from the record. Without an original it is the hash of the four characters null.
  rec["content_hash"] = sha256_hex(compact(orig));
  // dump escapes line breaks inside strings, so this newline is the record's only one and getline
  // below gets the record back whole.
  std::string line = compact(rec) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Err(DbError::failure(fmt::format("{}: {}", path.string(), std::strerror(errno))));
  ssize_t w = write(fd, line.data(), line.size());
  // Saved at once because fsync and close may set errno themselves. The results are judged only
  // after close, so no error return leaves the descriptor open.
  int werr = errno;
  bool synced = fsync(fd) == 0;
  close(fd);
  if (w != static_cast<ssize_t>(line.size()))
    return Err(DbError::failure(fmt::format("{}: {}", path.string(), std::strerror(werr))));
  if (!synced) return Err(DbError::failure(fmt::format("{}: sync failed", path.string())));
  std::ifstream in(path);
  std::string got;
  bool found = false;
  while (std::getline(in, got))
    if (got + "\n" == line) found = true;
  if (!found) return Err(DbError::failure(fmt::format("{}: the record did not read back", path.string())));
  return {};
}

}  // namespace jiv::backlog::note_history
