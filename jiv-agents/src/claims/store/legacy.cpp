/*
 * Reads claims kept as one YAML file each and retires the directory that held them. A file passes
 * from YAML through JSON into a record, and is then checked for version and soundness. Retirement
 * writes a pending marker, checks that the whole directory reads, moves it into the backups and
 * renames the marker onto the freed path. That order lets a later call recognise a half-done
 * handoff on disk and finish it. The path returned by retire_directory is what migrate_auxiliary
 * takes to move side entries out.
 */
#include "claims/store/legacy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/claims_root.h"
#include "os/atomic_file/atomic_file.h"

namespace jiv::claims {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Scalars keep their YAML reading: integers, booleans and null where YAML 1.1 plain scalars say so.
Json yaml_to_json(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Sequence: {
      Json a = Json::array();
      for (const auto& e : n) a.push_back(yaml_to_json(e));
      return a;
    }
    case YAML::NodeType::Map: {
      Json o = Json::object();
      for (const auto& kv : n) o[kv.first.as<std::string>()] = yaml_to_json(kv.second);
      return o;
    }
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string& s = n.Scalar();
  // yaml-cpp tags a quoted scalar "!", so a quoted "42" or "null" stays text while the plain form
  // is converted below.
  if (n.Tag() == "!") return s;  // quoted
  if (s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // A leading sign is accepted, so +5 becomes the number 5. Scalars that do not parse as a 64-bit
  // integer stay text.
  if (auto i = text::parse_decimal<std::int64_t>(s, {.plus = true, .minus = true})) return *i;
  return s;
}

}  // namespace

Result<ClaimRecord, ReadError> read_legacy_claim_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::error_code ec;
    // GoneAway needs a clear answer that the path does not exist. If the existence check itself
    // fails, the file counts as Corrupted, so a claim is not taken for released by mistake.
    if (!fs::exists(path, ec) && !ec) return Err(ReadError{ReadError::Kind::GoneAway, {}});
    return Err(ReadError{ReadError::Kind::Corrupted, fmt::format("claim read failed: {}", std::strerror(errno))});
  }
  std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Json doc;
  // The conversion sits inside the try as well, because a map key that cannot be read as a string
  // throws a YAML::Exception too.
  try {
    auto docs = YAML::LoadAll(body);
    if (docs.size() != 1) throw YAML::Exception(YAML::Mark::null_mark(), "expected exactly one document");
    doc = yaml_to_json(docs[0]);
  } catch (const YAML::Exception& e) {
    return Err(ReadError{ReadError::Kind::Corrupted, fmt::format("claim parse/schema failed: {}", e.what())});
  }
  auto rec = from_json(doc);
  if (!rec)
    return Err(ReadError{ReadError::Kind::Corrupted, fmt::format("claim parse/schema failed: {}", rec.error())});
  // Checked ahead of validate_record, so that a record from a newer writer is refused for its
  // version and not for a rule that may have changed.
  if (rec->schema_version > 2)
    return Err(ReadError{ReadError::Kind::Corrupted,
                         fmt::format("claim schema_version={} > supported={}; refusing to read from a newer writer",
                                     rec->schema_version, 2)});
  if (auto ok = validate_record(*rec); !ok) return Err(ReadError{ReadError::Kind::Corrupted, ok.error()});
  return std::move(*rec);
}

}  // namespace jiv::claims

namespace jiv::claim_store {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

bool ends_with(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

// For /s/claims this gives /s/backups/claims-table. Staying under the same parent matters because
// the directory is moved by rename, which does not work across file systems.
fs::path backup_dir_of(const fs::path& dir) { return dir.parent_path() / "backups" / "claims-table"; }

Result<std::string, std::string> slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return Err(fmt::format("{}: {}", p.string(), std::strerror(errno)));
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Written exclusively and synced before the rename that makes it the fence.
Result<void, std::string> write_marker(const fs::path& pending, const fs::path& retired) {
  // The source path is what ties a marker to its retired directory: interrupted_handoff and later
  // calls of retire_directory read it back.
  Json m = Json::object();
  m["storage"] = "graph.db";
  m["source"] = retired.string();
  m["remedy"] = "upgrade jiv; claims are stored in graph.db";
  std::string body = json_text::compact_dumps(m, false);
  int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Err(std::string(std::strerror(errno)));
  if (int err = atomic_file::write_all(fd, body); err != 0) {
    ::close(fd);
    return Err(std::string(std::strerror(err)));
  }
  if (::fsync(fd) != 0) {
    // The message is taken before close, which may overwrite errno.
    std::string e = std::strerror(errno);
    ::close(fd);
    return Err(e);
  }
  ::close(fd);
  return {};
}

}  // namespace

Result<std::vector<claims::ClaimRecord>, std::string> read_legacy_directory(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err(fmt::format("{}: {}", dir.string(), ec.message()));
  std::vector<claims::ClaimRecord> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Err(ec.message());
    const fs::path& p = it->path();
    std::string name = text::utf8_lossy(p.filename().native());
    if (!ends_with(name, ".lock")) continue;
    // The link itself is examined, so a symlink named like a claim is refused even when it points
    // to a regular file.
    auto st = it->symlink_status(ec);
    if (ec) return Err(ec.message());
    if (!fs::is_regular_file(st)) return Err(fmt::format("{} is not a regular claim file", p.string()));
    // A file that vanishes after being listed also fails the read, as GoneAway is an error here
    // like the rest.
    auto rec = claims::read_legacy_claim_file(p);
    if (!rec) return Err(fmt::format("{}: {}", p.string(), rec.error().message()));
    // The key inside must encode to the file's own name, so a renamed or copied lock file cannot
    // pass as a claim on another key.
    if (name != claims::encode_key(rec->key) + ".lock")
      return Err(fmt::format("{} filename does not match key {}", p.string(), rec->key));
    out.push_back(std::move(*rec));
  }
  // A failed increment turns the iterator into the end iterator, so the loop exits before its own
  // check and the error has to be picked up here.
  if (ec) return Err(ec.message());
  return out;
}

// A marker counts as pending when the directory named as its source exists. One written before a
// crash that came ahead of the first rename names a directory that was never created, and is
// passed over.
Result<std::optional<std::pair<fs::path, fs::path>>, std::string> interrupted_handoff(const fs::path& backup) {
  std::error_code ec;
  fs::directory_iterator it(backup, ec);
  if (ec) return Err(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Err(ec.message());
    std::string name = it->path().filename().native();
    if (!text::valid_utf8(name) || name.size() < 7 || name.rfind("marker-", 0) != 0) continue;
    JIV_ASSIGN_OR_RETURN(auto body, slurp(it->path()));
    auto v = json_text::parse(body);
    // An unparsable marker, such as one cut short by a crash, is skipped and the search goes on.
    if (!v) continue;
    if (v->is_object() && v->contains("source") && (*v)["source"].is_string()) {
      fs::path src = (*v)["source"].get<std::string>();
      if (fs::is_directory(src, ec)) return std::optional<std::pair<fs::path, fs::path>>({it->path(), src});
    }
  }
  if (ec) return Err(ec.message());
  return std::optional<std::pair<fs::path, fs::path>>();
}

Result<std::optional<fs::path>, std::string> retire_directory(const fs::path& dir) {
  using Out = std::optional<fs::path>;
  if (!dir.has_parent_path() || dir.parent_path() == dir) return Err(std::string("claims directory has no parent"));
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  // Symlinks are not followed, so a link at this path is neither a marker nor a directory and is
  // refused below.
  auto st = fs::symlink_status(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Err(ec.message());
  bool absent = !fs::exists(st);
  // A regular file here means an earlier call already finished. Its marker yields the same retired
  // directory again, so a caller can repeat the steps that follow; a file that is not a marker is
  // an error.
  if (!absent && fs::is_regular_file(st)) {
    JIV_ASSIGN_OR_RETURN(auto body, slurp(dir));
    std::string err;
    auto v = json_text::parse(body, &err);
    if (!v) return Err(fmt::format("{}: invalid claims migration marker: {}", dir.string(), err));
    if (!v->is_object() || !v->contains("storage") || (*v)["storage"] != "graph.db")
      return Err(fmt::format("{} is not a claims migration marker", dir.string()));
    if (v->contains("source") && (*v)["source"].is_string()) return Out(fs::path((*v)["source"].get<std::string>()));
    return Out();
  }
  if (!absent && !fs::is_directory(st)) return Err(fmt::format("{} is not a regular claims directory", dir.string()));
  fs::path backup = backup_dir_of(dir);
  fs::create_directories(backup, ec);
  if (ec) return Err(ec.message());
  // Nothing at the path means either that no claims directory exists or that a run stopped between
  // the two renames. In the second case putting the pending marker in place completes it.
  if (absent) {
    JIV_ASSIGN_OR_RETURN(auto pending, interrupted_handoff(backup));
    if (!pending) return Out();
    fs::rename(pending->first, dir, ec);
    if (ec) return Err(ec.message());
    return Out(pending->second);
  }
  // One stamp names both the directory and its marker, and time plus process id keeps separate
  // runs apart.
  std::string stamp = std::to_string(time_text::now_epoch_nanos()) + "-" + std::to_string(::getpid());
  fs::path retired = backup / ("claims-" + stamp);
  fs::path pending = backup / ("marker-" + stamp);
  if (auto w = write_marker(pending, retired); !w) {
    fs::remove(pending, ec);
    return Err(w.error());
  }
  // The records are read for the check alone and dropped. A single bad file stops the retirement
  // while the directory is still in its place.
  if (auto check = read_legacy_directory(dir); !check) {
    fs::remove(pending, ec);
    return Err(check.error());
  }
  fs::rename(dir, retired, ec);
  if (ec) {
    std::error_code ig;
    // A separate error code keeps the rename's failure in ec for the message.
    fs::remove(pending, ig);
    return Err(
        fmt::format("claims migration could not retire {} to {}: {}", dir.string(), retired.string(), ec.message()));
  }
  fs::rename(pending, dir, ec);
  if (!ec) return Out(retired);
  std::error_code back;
  // Without the marker the path would stand empty, so the directory is moved back and the call
  // fails as if nothing had moved.
  fs::rename(retired, dir, back);
  if (!back) {
    std::error_code ig;
    fs::remove(pending, ig);
    return Err(fmt::format("{}: claims migration fence failed: {}", dir.string(), ec.message()));
  }
  // Both renames failed, so the pending marker is left on purpose: the next call finds the path
  // absent and can finish from it.
  return Err(fmt::format("claims migration refused: {}; source retained at {}: {}", ec.message(), retired.string(),
                         back.message()));
}

Result<void, std::string> migrate_auxiliary(const fs::path& dir, const std::optional<fs::path>& retired) {
  // No retired directory means there are no side entries to move.
  if (!retired) return {};
  std::error_code ec;
  fs::directory_iterator it(*retired, ec);
  if (ec) return Err(ec.message());
  fs::path aux = claims::aux_dir_beside(dir);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Err(ec.message());
    std::string name = text::utf8_lossy(it->path().filename().native());
    bool side = name == "build-waiters" || ends_with(name, ".held-requests") || ends_with(name, ".queue.d") ||
                ends_with(name, ".priority.d") || ends_with(name, ".full.d");
    if (!side) continue;
    fs::create_directories(aux, ec);
    fs::path target = aux / it->path().filename();
    // The target's own link is examined, so even a dangling symlink counts as an existing entry.
    // The old entry then stays in the retired directory.
    if (fs::exists(fs::symlink_status(target, ec))) continue;  // the newer home's entry wins
    fs::rename(it->path(), target, ec);
    if (ec) return Err(fmt::format("claims auxiliary migration {}: {}", target.string(), ec.message()));
  }
  if (ec) return Err(ec.message());
  return {};
}

}  // namespace jiv::claim_store
