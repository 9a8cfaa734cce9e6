/*
 * Finds the names, paths and identities that finalizing work needs, from settings files, the
 * environment and git. A failed git command, an unparsable file or an unusable value becomes an
 * empty answer, so a resolver can go on to its next source. Three readings of the same remote
 * address serve different needs: the bare repository name, owner with repository, and a normalised
 * host with full path. The project name and the temp-stray check are built on the project id and
 * the remote name. No state is kept between calls, so files and git are consulted afresh.
 */
#include "session/lifecycle/finalize_util.h"

#include <sys/stat.h>

#include <toml++/toml.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/containment.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::finalize {

namespace fs = std::filesystem;

namespace {

// Every child has a time-out; a git read that hangs this long has failed.
constexpr std::uint64_t kGitSecs = 30;

// Git exits with a failure when no origin is set, so that case arrives here as an empty answer.
std::optional<std::string> origin_url(const fs::path& dir) {
  return git_capture(dir, {"config", "--get", "remote.origin.url"});
}

// A configuration file as a table; a missing or unparsable one is empty.
toml::table read_config(const fs::path& path) {
  // Reads at most 16 MiB; a refused read counts as an empty table, just like broken TOML.
  auto text = safe_read::read_regular(path, std::size_t{16} << 20);
  if (!text) return {};
  try {
    return toml::parse(*text);
  } catch (const toml::parse_error&) {
    return {};
  }
}

// A slash, a space or an empty text makes the id unusable. The bytes are taken as unsigned because
// isalnum is undefined for negative values.
bool usable_id(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// "/w/repo/" has an empty file name, so its parent "/w/repo" supplies "repo". The root has no name
// at all and gives none.
std::optional<std::string> last_component(const fs::path& p) {
  fs::path name = p.filename();
  if (name.empty()) name = p.parent_path().filename();
  if (name.empty() || name == "/") return std::nullopt;
  return text::utf8_lossy(name.native());
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// Matches in any letter case, as "NULL" or "Null", but only at exactly four characters, so callers
// trim first where spaces may occur.
bool is_null_word(std::string_view v) {
  if (v.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(v[i])) != "null"[i]) return false;
  return true;
}

// Empty means git failed or timed out; a successful run that printed nothing gives an empty
// string. Only trailing white space is cut, so the inner line breaks that the worktree listing
// relies on remain.
std::optional<std::string> git_capture(const fs::path& dir, const std::vector<std::string>& args) {
  bounded_cmd::Command cmd("git", args);
  cmd.cwd = dir;
  auto out = bounded_cmd::output_with_timeout_result(std::move(cmd), kGitSecs);
  if (!out || !out->success()) return std::nullopt;
  std::string s = text::utf8_lossy(out->out);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// A log already in the worktree space wins, even if the checkout has one too. Otherwise a checkout
// log is moved there first, and if the move fails the checkout path is returned so that its
// entries stay in use.
fs::path run_log_path(const fs::path& cwd) {
  fs::path space = paths::worktree_space_dir(cwd) / "run-log.jsonl";
  std::error_code ec;
  if (fs::exists(space, ec)) return space;
  fs::path checkout = cwd / ".jiv" / "run-log.jsonl";
  // The status is taken without following a link, so a symbolic link in the checkout is recognised
  // and not migrated.
  auto st = fs::symlink_status(checkout, ec);
  if (ec || !fs::exists(st) || fs::is_symlink(st)) return space;
  if (paths::migrate_from_checkout(checkout, space)) return space;
  std::fprintf(stderr, "finalize: run log pending migration: %s (space path %s)\n", checkout.c_str(), space.c_str());
  return checkout;
}

// JIV_HOME is used as it stands, while a project root gets ".jiv" appended.
std::optional<fs::path> loop_state_root(const std::optional<fs::path>& project_root) {
  if (auto h = env::var("JIV_HOME")) return fs::path(*h);
  if (project_root) return *project_root / ".jiv";
  return std::nullopt;
}

// A key that is missing, not a string, empty or the word null counts as unset.
std::optional<std::string> read_path_setting(const fs::path& config, std::string_view key) {
  auto text = safe_read::read_regular(config, std::size_t{16} << 20);
  if (!text) return std::nullopt;
  try {
    toml::table t = toml::parse(*text);
    auto v = t["paths"][key].value<std::string>();
    if (!v || v->empty() || is_null_word(*v)) return std::nullopt;
    return v;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

std::optional<std::string> env_dir_unless_null(const char* name) {
  auto v = env::var(name);
  if (!v) return std::nullopt;
  // A directory name may be any bytes, so a value that is not UTF-8 is returned untouched; other
  // values are trimmed, and " null " then counts as unset.
  if (!text::valid_utf8(*v)) return v;
  std::string_view t = text::trim(*v);
  if (t.empty() || is_null_word(t)) return std::nullopt;
  return std::string(t);
}

std::optional<std::int64_t> parse_utc_epoch(std::string_view text) {
  auto t = time_text::parse_rfc3339(text);
  if (!t) return std::nullopt;
  // The cast drops fractions of a second toward zero.
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

// "Host:own/repo.git/" loses its slash, is cut after the last "/" or ":", and gives "repo". Dots
// alone or a backslash are refused, because the result has to be a single plain name.
std::optional<std::string> slug_from_url(std::string_view url) {
  std::string_view u = strip_trailing_slashes(text::trim(url));
  if (u.empty()) return std::nullopt;
  auto cut = u.find_last_of("/:");
  std::string_view piece = cut == std::string_view::npos ? u : u.substr(cut + 1);
  if (piece.size() >= 4 && piece.substr(piece.size() - 4) == ".git") piece.remove_suffix(4);
  if (piece.empty() || piece == "." || piece == ".." || piece.find('\\') != std::string_view::npos) return std::nullopt;
  return std::string(piece);
}

std::optional<std::string> slug_from_git_remote(const fs::path& dir) {
  auto url = origin_url(dir);
  return url ? slug_from_url(*url) : std::nullopt;
}

// Splitting at both "/" and ":" and skipping empty pieces lets both common remote forms work:
// "Host:own/repo.git" gives Host, own and repo.git, and the last two become "own/repo".
std::optional<std::string> owner_repo_from_url(std::string_view url) {
  std::string_view u = strip_trailing_slashes(text::trim(url));
  std::vector<std::string_view> segments;
  while (!u.empty()) {
    auto cut = u.find_first_of("/:");
    std::string_view seg = u.substr(0, cut);
    if (!seg.empty()) segments.push_back(seg);
    u = cut == std::string_view::npos ? std::string_view{} : u.substr(cut + 1);
  }
  if (segments.size() < 2) return std::nullopt;
  std::string_view repo = segments.back();
  if (repo.size() >= 4 && repo.substr(repo.size() - 4) == ".git") repo.remove_suffix(4);
  if (repo.empty()) return std::nullopt;
  return std::string(segments[segments.size() - 2]) + "/" + std::string(repo);
}

std::optional<std::string> owner_repo_from_git_remote(const fs::path& dir) {
  auto url = origin_url(dir);
  return url ? owner_repo_from_url(*url) : std::nullopt;
}

// Scheme, user and port are dropped and the rest is lowercased, so different spellings of one
// remote compare equal: "Host:22/Own/Repo.git" and "Host/own/repo" both give "host/own/repo".
std::optional<std::string> repo_identity_from_url(std::string_view url) {
  std::string_view u = strip_trailing_slashes(text::trim(url));
  if (u.empty()) return std::nullopt;
  if (auto scheme = u.find("://"); scheme != std::string_view::npos) u = u.substr(scheme + 3);
  if (auto at = u.find('@'); at != std::string_view::npos) u = u.substr(at + 1);
  auto sep = u.find_first_of(":/");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view host = u.substr(0, sep), rest = u.substr(sep + 1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
  // Digits count as a port only when a slash follows them, so "22/Own/Repo" loses "22/" but
  // "9lives/Repo" stays whole.
  if (digits > 0 && digits < rest.size() && rest[digits] == '/') rest.remove_prefix(digits + 1);
  rest = strip_trailing_slashes(rest);
  if (rest.size() >= 4 && rest.substr(rest.size() - 4) == ".git") rest.remove_suffix(4);
  if (host.empty() || rest.find('\\') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> segments;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (!seg.empty()) segments.push_back(seg);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  // A host with a single path piece is not enough to identify a repository.
  if (segments.size() < 2) return std::nullopt;
  std::string out(host);
  for (auto seg : segments) {
    if (seg == "." || seg == "..") return std::nullopt;
    out += "/" + std::string(seg);
  }
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> repo_identity_from_git_remote(const fs::path& dir) {
  auto url = origin_url(dir);
  return url ? repo_identity_from_url(*url) : std::nullopt;
}

std::optional<std::string> read_project_id(const fs::path& config) {
  auto t = read_config(config);
  auto id = t["project"]["id"].value<std::string>();
  if (!id || !usable_id(*id)) return std::nullopt;
  return id;
}

// The first source with an answer wins: the project id from the given settings, the checkout and
// then the home, next the remote name, then the main checkout's directory and the current one.
// "project" is the last resort, so the result is never empty.
std::string resolve_project_name(const std::optional<fs::path>& settings, const std::optional<fs::path>& home,
                                 const fs::path& cwd) {
  std::vector<fs::path> candidates;
  if (settings) candidates.push_back(*settings);
  candidates.push_back(cwd / ".jiv" / "config.toml");
  if (home) candidates.push_back(*home / ".jiv" / "config.toml");
  for (const auto& c : candidates)
    if (auto id = read_project_id(c)) return *id;
  if (auto slug = slug_from_git_remote(cwd)) return *slug;
  // The main checkout is the first worktree git lists, also from a linked one.
  if (auto list = git_capture(cwd, {"worktree", "list", "--porcelain"})) {
    // The first line reads like "worktree /w/repo"; cutting the nine characters of the prefix
    // leaves the path, whose last part is the name.
    std::string_view first = std::string_view(*list).substr(0, list->find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (first.rfind("worktree ", 0) == 0)
      if (auto name = last_component(fs::path(std::string(text::trim(first.substr(9)))))) return *name;
  }
  if (auto name = last_component(cwd)) return *name;
  return "project";
}

// Both settings are looked up on their own, and the earliest file that has one decides it. If the
// first file only enables and the second only names a vault, they combine, while an early `enabled
// = false` beats a later true.
std::optional<std::string> resolve_obsidian_vault(const std::vector<fs::path>& candidates) {
  std::optional<bool> enabled;
  std::optional<std::string> vault;
  for (const auto& c : candidates) {
    if (enabled && vault) break;
    auto t = read_config(c);
    auto obsidian = t["obsidian"];
    // The type is checked as well, because `value<bool>()` would also convert an integer such as
    // 1.
    if (!enabled)
      if (auto e = obsidian["enabled"].value<bool>(); e && obsidian["enabled"].is_boolean()) enabled = *e;
    if (!vault)
      if (auto v = obsidian["vault"].value<std::string>(); v && obsidian["vault"].is_string() && !v->empty() && !is_null_word(*v))
        vault = *v;
  }
  if (enabled.value_or(false) && vault) return vault;
  return std::nullopt;
}

// "~/notes" and a bare "notes" both land under the home, not the current directory. Without a home
// only an absolute path can be resolved.
std::optional<fs::path> resolve_vault_root(std::string_view vault, const std::optional<fs::path>& home) {
  if (vault.rfind("~/", 0) == 0) {
    if (!home) return std::nullopt;
    return *home / std::string(vault.substr(2));
  }
  if (vault == "~") return home;
  fs::path p{std::string(vault)};
  if (p.is_absolute()) return p;
  if (!home) return std::nullopt;
  return *home / p;
}

// True only for a directory under a temporary root that nothing ties to a project: no id in its
// own or the home settings and no name from a git remote. The git call comes last, so it is
// skipped when a cheaper check has settled the answer.
bool vault_write_is_temp_stray(const std::optional<fs::path>& home, const fs::path& cwd) {
  std::vector<fs::path> roots = {"/tmp", "/private/tmp", "/var/folders"};
  if (auto t = env::nonempty("TMPDIR")) roots.insert(roots.begin(), fs::path(*t));
  bool under = false;
  for (const auto& r : roots) under = under || paths::lies_within(cwd, r);
  if (!under) return false;
  if (read_project_id(cwd / ".jiv" / "config.toml")) return false;
  if (home && read_project_id(*home / ".jiv" / "config.toml")) return false;
  return !slug_from_git_remote(cwd);
}

}  // namespace jiv::finalize
