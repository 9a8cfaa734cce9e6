// The install and the uninstall: only files the manifest records as the install's own are
// overwritten or removed, each written through a temporary sibling and a rename.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/opencode/opencode_serve.h"
#include "home/paths/paths.h"
#include "install/opencode_install/internal/files.h"
#include "install/opencode_install/opencode_install.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace fs = std::filesystem;

namespace jiv::opencode_install {
namespace {

// 32 MiB, that is 32 * 1048576 bytes.
constexpr size_t kOutputCap = 33554432;

// A fixed ASCII set, independent of the locale. It marks where the first word of a reported line
// ends.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The configuration directory OpenCode itself reports, when it names one.
std::optional<fs::path> debug_paths_config() {
  // A run that fails in any way, or output that is not UTF-8, counts as no answer, and
  // config_dir_resolved goes on to its fallbacks.
  auto out = run_bounded(opencode_bin(), {"debug", "paths"});
  if (!out || !text::valid_utf8(*out)) return std::nullopt;
  std::string_view rest = *out;
  while (!rest.empty()) {
    // Without a newline the substr takes all that is left and rest becomes empty, which ends the
    // loop after the last line.
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t blank = 0;
    while (blank < line.size() && !is_blank(line[blank])) ++blank;
    // The first word must be exactly "config" and something must follow it. For "config  /a b"
    // blank is 6 and the trimmed value is "/a b", inner space included. A bare or blank "config"
    // line does not end the search; a later one can still answer.
    if (line.substr(0, blank) != "config" || blank == line.size()) continue;
    std::string_view value = text::trim(line.substr(blank + 1));
    if (!value.empty()) return fs::path(std::string(value));
  }
  return std::nullopt;
}

// Overwrites whatever dest holds, so the caller must have settled first that the file is owned,
// absent or backed up.
Result<void, std::string> write_owned(const fs::path& dest, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return Err("opencode install: " + ec.message());
  if (auto w = atomic_file::write_file_atomic(dest, bytes, 0644); !w)
    return Err("opencode install: " + w.error().code.message());
  return {};
}

std::string shown(const fs::path& p) { return paths::display_lossy(p); }

// Removes the directories a removal left empty, from `file`'s parent up to (never) `dir`.
void prune_empty(const fs::path& dir, const fs::path& file) {
  // For /c and /c/skills/plan/refs/deep.md this tries refs, plan and skills, then stops at /c.
  for (fs::path p = file.parent_path(); p != dir; p = p.parent_path()) {
    auto rel = p.lexically_relative(dir);
    // Ends the climb when p is not below dir or the filesystem root is reached, as p would then
    // never equal dir.
    if (rel.empty() || rel.native().starts_with("..") || p.parent_path() == p) return;
    // rmdir refuses a directory that still has entries, so foreign files keep their directories
    // and the climb stops there.
    if (::rmdir(p.c_str()) != 0) return;
  }
}

}  // namespace

// The first source that answers wins. The environment comes first, so a set OPENCODE_CONFIG_DIR
// also spares running OpenCode.
ConfigDir config_dir_resolved() {
  if (auto v = env::nonempty("OPENCODE_CONFIG_DIR")) return {fs::path(*v), "env"};
  if (auto reported = debug_paths_config()) return {*reported, "debug paths"};
  if (auto v = env::nonempty("XDG_CONFIG_HOME")) return {fs::path(*v) / "opencode", "fallback"};
  return {paths::dirs_home() / ".config" / "opencode", "fallback"};
}

std::optional<std::string> run_bounded(const std::string& program, const std::vector<std::string>& args) {
  bounded_cmd::Command cmd(program, args);
  // One byte above the cap, so output of exactly 32 MiB is told apart from longer output, which is
  // refused rather than cut.
  cmd.keep_cap = kOutputCap + 1;
  auto out = bounded_cmd::output_with_timeout_result(std::move(cmd), kOpencodeRunBoundSecs);
  if (!out || out->timed_out || !out->success() || out->out_capped || out->out.size() > kOutputCap) return std::nullopt;
  return std::move(out->out);
}

json_text::Json InstallReceipt::to_json() const {
  json_text::Json j = json_text::Json::object();
  // Keys come out in the order they are assigned, and a test pins that order.
  j["action"] = "install";
  j["status"] = status;
  j["version"] = version;
  j["config_dir"] = shown(config_dir);
  j["written"] = written;
  j["skipped"] = skipped;
  j["kept"] = kept;
  j["removed"] = removed;
  j["manifest"] = shown(manifest);
  j["contract"] = contract;
  j["opencode_version"] = opencode_version ? json_text::Json(*opencode_version) : json_text::Json(nullptr);
  j["opencode_bin"] = opencode_bin;
  j["config_dir_source"] = config_dir_source;
  json_text::Json legacy = json_text::Json::array();
  for (const auto& l : replaced_legacy) legacy.push_back({{"path", l.path}, {"backup", l.backup}});
  j["replaced_legacy"] = std::move(legacy);
  return j;
}

json_text::Json UninstallReceipt::to_json() const {
  json_text::Json j = json_text::Json::object();
  j["action"] = "uninstall";
  j["status"] = status;
  j["config_dir"] = shown(config_dir);
  j["removed"] = removed;
  j["kept"] = kept;
  return j;
}

// Works in three steps: write the new entries, clear files the source no longer has, then record
// the result. An error returns before the manifest is written, and files already placed stay; a
// rerun finds new ones with matching bytes and adopts them.
Result<InstallReceipt, std::string> install(const fs::path& cwd) {
  JIV_ASSIGN_OR_RETURN(fs::path root, resolve_source(cwd));
  InstallReceipt r;
  r.version = plugin_version(root);
  r.opencode_bin = opencode_bin();
  const auto contract = opencode_serve::classify_contract(r.opencode_bin);
  r.contract = contract.v2 ? "2.x" : "1.x";
  r.opencode_version = contract.version;
  JIV_ASSIGN_OR_RETURN(EntryMap entries, build_entries(root, contract.v2));
  const ConfigDir resolved = config_dir_resolved();
  const fs::path& dir = resolved.dir;
  r.config_dir = dir;
  r.config_dir_source = resolved.source;
  // An absent or malformed manifest reads as owning nothing, so existing files are then treated as
  // foreign until their bytes prove equal.
  const Manifest previous = read_manifest(dir).value_or(Manifest{});
  // Starts as a copy so that keys gone from the source are still there for the second loop to
  // clear.
  Manifest next = previous;
  next.version = r.version;
  next.opencode_contract = r.contract;

  for (const auto& [key, bytes] : entries) {
    const fs::path dest = dir / key;
    const std::string digest = internal::digest_hex(bytes);
    auto recorded = previous.files.find(key);
    // Compares the source with the record, not with the file on disk. A user's edit therefore
    // survives while the source is unchanged, and a deleted file is written again.
    if (recorded != previous.files.end() && recorded->second == digest && internal::is_regular(dest)) {
      ++r.skipped;
      continue;
    }
    struct stat st {};
    const bool exists = ::stat(dest.c_str(), &st) == 0;
    // Something the manifest does not list is in the way. Equal bytes are adopted, an older plugin
    // is backed up and replaced, and anything else is left alone.
    if (exists && !next.files.contains(key)) {
      std::string error;
      auto existing = internal::read_bytes(dest, &error);
      if (!existing) return Err("opencode install: " + error);
      if (internal::digest_hex(*existing) == digest) {
        next.files[key] = digest;
        ++r.skipped;
        continue;
      }
      // An equal first line marks the plugin file as an earlier one of the install's own, despite
      // other bytes.
      if (key == "plugins/jivane.js" && internal::first_line(*existing) == internal::first_line(bytes)) {
        const std::string backup =
            key + ".jiv-backup-" + time_text::compact_seconds(std::chrono::system_clock::now());
        std::error_code ec;
        // The copy must succeed before the original is overwritten. The backup is not entered in
        // the manifest, so uninstall leaves it. Its stamp counts whole seconds, and a repeat
        // within the same second reuses the name.
        fs::copy_file(dest, dir / backup, fs::copy_options::overwrite_existing, ec);
        if (ec) return Err("opencode install: " + ec.message());
        JIV_TRY(write_owned(dest, bytes));
        next.files[key] = digest;
        ++r.written;
        r.replaced_legacy.push_back({key, backup});
        continue;
      }
      r.kept.push_back(key);
      continue;
    }
    // Reached for a missing file, or for an owned one whose source changed; in the second case a
    // user's edit is overwritten.
    JIV_TRY(write_owned(dest, bytes));
    next.files[key] = digest;
    ++r.written;
  }

  for (auto it = next.files.begin(); it != next.files.end();) {
    // A copy, because the erase below destroys the map node that holds the key.
    const std::string key = it->first;
    if (entries.contains(key)) {
      ++it;
      continue;
    }
    const std::string recorded = it->second;
    // The entry goes whatever happens to the file, so a stale file that is kept counts as foreign
    // from now on.
    it = next.files.erase(it);
    // A key that could name a place outside the directory is never joined to it.
    if (!internal::safe_key(key)) {
      r.kept.push_back(key);
      continue;
    }
    const fs::path path = dir / key;
    auto bytes = internal::read_bytes(path);
    std::error_code ec;
    // Removed only while its bytes still match the recorded digest. A file already gone is neither
    // counted nor kept.
    if (bytes && internal::digest_hex(*bytes) == recorded && fs::remove(path, ec) && !ec) {
      ++r.removed;
      continue;
    }
    if (internal::is_regular(path)) r.kept.push_back(key);
  }

  r.manifest = manifest_path(dir);
  std::error_code ec;
  fs::create_directories(r.manifest.parent_path(), ec);
  if (ec) return Err("opencode install: " + ec.message());
  // Written last, so it names only files that were dealt with above.
  if (auto w = atomic_file::write_file_atomic(r.manifest, manifest_text(next), 0600); !w)
    return Err("opencode install: " + w.error().code.message());
  r.status = r.kept.empty() ? "installed" : "partial";
  return r;
}

Result<UninstallReceipt, std::string> uninstall() {
  // Must resolve to the directory install used, or no manifest is found and the call ends in an
  // error.
  const fs::path dir = config_dir_resolved().dir;
  const fs::path mpath = manifest_path(dir);
  auto manifest = read_manifest(dir);
  if (!manifest)
    return Err("opencode uninstall: no manifest at " + shown(mpath) +
               "; jivane installed nothing there, so nothing is removed");
  UninstallReceipt r;
  r.config_dir = dir;
  for (const auto& [key, recorded] : manifest->files) {
    if (!internal::safe_key(key)) {
      r.kept.push_back(key);
      continue;
    }
    const fs::path path = dir / key;
    auto bytes = internal::read_bytes(path);
    if (!bytes) {
      // A file that is already gone counts as removed.
      ++r.removed;
    } else if (internal::digest_hex(*bytes) != recorded) {
      r.kept.push_back(key);
    } else {
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) return Err("opencode uninstall: " + ec.message());
      ++r.removed;
    }
    // Runs after a kept file too, where rmdir fails on the non-empty directory and nothing
    // changes.
    prune_empty(dir, path);
  }
  std::error_code ec;
  // Goes last: an error above leaves the manifest in place, so uninstall can be run again. It goes
  // even when files were kept, which are then no longer owned.
  fs::remove(mpath, ec);
  if (ec) return Err("opencode uninstall: " + ec.message());
  r.status = r.kept.empty() ? "uninstalled" : "partial";
  return r;
}

}  // namespace jiv::opencode_install
