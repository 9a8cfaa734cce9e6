// The manifest, the source checkout and the two readers of the source tree.
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/digest/sha256.h"
#include "base/text/text.h"
#include "harness/provider/provider.h"
#include "home/paths/paths.h"
#include "install/opencode_install/internal/files.h"
#include "install/opencode_install/opencode_install.h"
#include "os/env/env.h"

namespace fs = std::filesystem;

namespace jiv::opencode_install {

namespace internal {

// Returns nullopt only when opening or reading fails; an empty file gives an engaged empty string,
// so callers must test the optional and not the length. The reason goes to error only if the
// caller passed a pointer.
std::optional<std::string> read_bytes(const fs::path& path, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (error) *error = std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool failed = std::ferror(f);
  // Saved before fclose, which may overwrite errno.
  const int err = errno;
  std::fclose(f);
  if (failed) {
    if (error) *error = std::error_code(err ? err : EIO, std::generic_category()).message();
    return std::nullopt;
  }
  return out;
}

// Manifest file names use the first 12 digits of this and the drift check in status_json compares
// all of it, so another hash would orphan existing manifests and make each recorded file look
// edited.
std::string digest_hex(std::string_view bytes) { return digest::hex(digest::blake3(bytes)); }

// Follows symlinks, and the error_code overload turns a missing or unreachable path into false
// instead of an exception.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Accepts a slash-separated relative key with no empty, "." or ".." piece. "a/b.md" passes; "/a",
// "a/", "a//b" and "a/../b" fail, while "..a" passes because only whole pieces are compared.
bool safe_key(std::string_view key) {
  if (key.empty()) return false;
  size_t pos = 0;
  for (;;) {
    size_t slash = key.find('/', pos);
    std::string_view piece = key.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

// The views point into block, which must outlive them. A final newline yields one more, empty
// line: "a\r\nb\n" gives "a", "b" and "", and an empty block gives a single empty line.
std::vector<std::string_view> lines_of(std::string_view block) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    size_t nl = block.find('\n', pos);
    std::string_view line = block.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) return lines;
    pos = nl + 1;
  }
}

std::string_view first_line(std::string_view bytes) {
  size_t nl = bytes.find('\n');
  return nl == std::string_view::npos ? bytes : bytes.substr(0, nl);
}

}  // namespace internal

namespace {

constexpr const char* kPluginJson = ".claude-plugin/plugin.json";

}  // namespace

// The override wins without a check that it exists, and an empty one counts as unset. The bare
// name at the end leaves finding the program to whoever runs it.
std::string opencode_bin() {
  if (auto v = env::nonempty("JIV_OPENCODE_BIN")) return *v;
  const fs::path home_bin = paths::dirs_home() / ".opencode" / "bin" / "opencode";
  if (internal::is_regular(home_bin)) return home_bin.string();
  return "opencode";
}

// Hashing the canonical path gives links and ".." spellings of one directory the same manifest.
// canonical fails for a directory that does not exist, and then the text is hashed as given.
fs::path manifest_path(const fs::path& config_dir) {
  std::error_code ec;
  fs::path canon = fs::canonical(config_dir, ec);
  const std::string text = ec ? config_dir.string() : canon.string();
  return paths::plugin_state_root() / ("opencode-install-" + internal::digest_hex(text).substr(0, 12) + ".json");
}

// A wrongly typed field rejects the whole manifest, so callers see the same nullopt as for no
// manifest. Unknown keys are ignored, and a missing opencode_contract stays empty, which
// contract_changed reads as not recorded.
std::optional<Manifest> read_manifest(const fs::path& config_dir) {
  auto bytes = internal::read_bytes(manifest_path(config_dir));
  if (!bytes) return std::nullopt;
  auto doc = json_text::parse(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto version = doc->find("version");
  auto files = doc->find("files");
  if (version == doc->end() || !version->is_string() || files == doc->end() || !files->is_object()) return std::nullopt;
  Manifest m;
  m.version = version->get<std::string>();
  for (auto it = files->begin(); it != files->end(); ++it) {
    if (!it->is_string()) return std::nullopt;
    m.files[it.key()] = it->get<std::string>();
  }
  if (auto contract = doc->find("opencode_contract"); contract != doc->end()) {
    if (!contract->is_string()) return std::nullopt;
    m.opencode_contract = contract->get<std::string>();
  }
  return m;
}

std::string manifest_text(const Manifest& m) {
  json_text::Json doc = json_text::Json::object();
  doc["version"] = m.version;
  json_text::Json files = json_text::Json::object();
  for (const auto& [k, v] : m.files) files[k] = v;
  doc["files"] = std::move(files);
  doc["opencode_contract"] = m.opencode_contract;
  // With the default strict handler, dump would throw on a key or value that is not valid UTF-8;
  // replace writes a substitute character.
  return doc.dump(2, ' ', false, json_text::Json::error_handler_t::replace) + "\n";
}

std::string plugin_version(const fs::path& root) {
  auto bytes = internal::read_bytes(root / kPluginJson);
  if (!bytes) return "unknown";
  auto doc = json_text::parse(*bytes);
  if (!doc || !doc->is_object()) return "unknown";
  auto v = doc->find("version");
  if (v == doc->end() || !v->is_string()) return "unknown";
  return v->get<std::string>();
}

bool is_jivane_tree(const fs::path& dir) {
  return internal::is_regular(dir / kPluginJson) && internal::is_regular(dir / internal::kPluginSource);
}

// The first complete tree wins, in the order configured root, staged copy, repository around cwd.
// Rejected places are collected so that the error can name them in the order tried.
Result<fs::path, std::string> resolve_source(const fs::path& cwd) {
  std::vector<std::string> looked;
  if (auto root = provider::plugin_root()) {
    if (is_jivane_tree(*root)) return *root;
    looked.push_back(paths::display_lossy(*root) + " (incomplete)");
  }
  const fs::path staged = paths::plugin_state_root() / "plugin-stage" / "jiv";
  if (is_jivane_tree(staged)) return staged;
  looked.push_back(paths::display_lossy(staged));
  const fs::path repo = paths::worktree_repo_root(cwd);
  if (is_jivane_tree(repo)) return repo;
  looked.push_back(paths::display_lossy(repo));
  std::string joined;
  for (const auto& l : looked) joined += (joined.empty() ? "" : ", ") + l;
  return Err("opencode install: no jivane tree to install from (looked at " + joined +
             "); run `jiv config setup` first, or point JIV_REPO_ROOT at a jivane checkout");
}

// nullopt means no tree was found. A tree whose plugin.json cannot be used still gives "unknown",
// which source_stale then compares like any other version.
std::optional<std::string> source_version() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd.clear();
  auto root = resolve_source(cwd);
  if (!root) return std::nullopt;
  return plugin_version(*root);
}

std::optional<std::string> frontmatter_value(std::string_view text) {
  if (text.size() <= 2 || !text.starts_with("---")) return std::nullopt;
  // Starting at 3 lets the newline that ends the opening marker also begin the closing one, so an
  // empty block is still closed.
  size_t close = text.find("\n---", 3);
  if (close == std::string_view::npos) return std::nullopt;
  for (std::string_view line : internal::lines_of(text.substr(3, close - 3))) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (text::trim(line.substr(0, colon)) != "description") continue;
    std::string_view value = text::trim(line.substr(colon + 1));
    if (value.empty()) continue;
    // A lone quote character would otherwise count as both ends of a quoted pair and be stripped
    // to nothing.
    if (value.size() == 1) return std::string(value);
    const char q = value.front();
    if ((q == '"' || q == '\'') && value.back() == q) {
      value = value.substr(1, value.size() - 2);
      // An empty quoted value is passed over like a bare empty one, so a later description line
      // can still supply the text.
      if (value.empty()) continue;
    }
    return std::string(value);
  }
  return std::nullopt;
}

namespace {

using DirId = std::pair<dev_t, ino_t>;

// on_path holds the directories from the root down to this one, not all those visited. A link back
// to an ancestor therefore ends quietly, while a directory reached twice side by side is read both
// times.
Result<void, std::string> walk(const fs::path& dir, const std::string& prefix, std::map<std::string, std::string>& out,
                               std::vector<DirId>& on_path) {
  struct stat st {};
  const bool known = ::stat(dir.c_str(), &st) == 0;
  if (known) {
    // Device and inode identify a directory whatever link led to it; path text would differ on
    // each turn of a loop.
    const DirId id{st.st_dev, st.st_ino};
    if (std::find(on_path.begin(), on_path.end(), id) != on_path.end()) return {};
    on_path.push_back(id);
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (known) on_path.pop_back();
    return Err("opencode install: " + ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    // Only the key is made valid UTF-8. The file is opened through p, so a name with other bytes
    // can still be read.
    const std::string key = prefix + "/" + text::utf8_lossy(p.filename().string());
    std::error_code te;
    if (fs::is_directory(p, te)) {
      if (auto r = walk(p, key, out, on_path); !r) {
        if (known) on_path.pop_back();
        return r;
      }
      continue;
    }
    std::string error;
    auto bytes = internal::read_bytes(p, &error);
    if (!bytes) {
      if (known) on_path.pop_back();
      return Err("opencode install: " + error);
    }
    out[key] = std::move(*bytes);
  }
  if (known) on_path.pop_back();
  return {};
}

}  // namespace

// Entries are added to out or overwrite equal keys; nothing is cleared. After an error, out keeps
// what was read before it.
Result<void, std::string> walk_files(const fs::path& dir, const std::string& prefix, std::map<std::string, std::string>& out) {
  std::vector<DirId> on_path;
  return walk(dir, prefix, out, on_path);
}

}  // namespace jiv::opencode_install
