/*
 * Builds the plugin's stage, a copy of a git checkout's files under jiv in the stage directory,
 * and puts it in place of the previous one. build_stage copies into a fresh directory beside the
 * live one, rewrites the marketplace file there, carries over files the old hook files name, and
 * only then lets swap_in rename the new tree into place. restage_stage wraps this for a stage that
 * already exists. Other functions find the source, record the plugin root in a pointer file and
 * collect roots without repeats.
 */
#include "install/plugin_install/stage.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "install/plugin_install/child_run.h"
#include "install/plugin_install/user_file.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/private_mode/private_mode.h"

namespace fs = std::filesystem;

namespace jiv::plugin_install {
namespace {

constexpr std::string_view kMarketplace = ".claude-plugin/marketplace.json";
constexpr std::array<std::string_view, 3> kHookWiring = {"hooks/hooks.json", "hooks/codex-hooks.json",
                                                         "hooks/context-hooks.json"};
// Another build may be swapping at the same moment; each lost race is retried
// against what the other left, never reported as a failed build.
constexpr int kSwapAttempts = 64;

bool is_regular_nofollow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// A reference that climbs out of the stage or names an absolute path would copy
// a file from outside the old stage into the new one.
bool stays_inside(const fs::path& rel) {
  if (rel.empty() || rel.is_absolute()) return false;
  for (const auto& part : rel)
    if (part == "..") return false;
  return true;
}

// Looks in the live stage's hook files for paths under the plugin root and copies those the fresh
// stage lacks, so the old wiring can still find them after the swap. A file that cannot be carried
// is skipped without stopping the build.
void carry_over(const fs::path& live, const fs::path& fresh) {
  // Group 1 runs up to white space, a quote or a backslash: from ${PLUGIN_ROOT}/bin/run.sh --fast
  // it takes bin/run.sh.
  auto re = regex::Regex::compile(R"(\$\{(?:CLAUDE_PLUGIN_ROOT|CODEX_PLUGIN_ROOT|PLUGIN_ROOT)\}/([^\s"'\\]+))");
  if (!re) return;
  for (auto name : kHookWiring) {
    auto text = read_text(live / name);
    if (!text) continue;
    size_t at = 0;
    while (at <= text->size()) {
      auto m = re->find(*text, at);
      if (!m || !*m) break;
      at = (*m)->end() > at ? (*m)->end() : at + 1;
      auto group = (*m)->group(1);
      if (!group) continue;
      const fs::path rel{std::string(*group)};
      if (!stays_inside(rel)) continue;
      std::error_code ec;
      if (fs::exists(fresh / rel, ec) || ec) continue;
      if (!is_regular_nofollow(live / rel)) continue;
      private_mode::create_private_directories((fresh / rel).parent_path(), ec);
      if (ec) continue;
      fs::copy_file(live / rel, fresh / rel, ec);
    }
  }
}

std::string err_text(const std::error_code& ec) { return ec.message(); }

// rename cannot replace a directory that has content, so the live tree is first moved to old and
// then fresh takes its name. The renames need the three paths on one file system. Only a race lost
// to another build is retried; other errors return.
Result<void, std::string> swap_in(const fs::path& fresh, const fs::path& live, const fs::path& old) {
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt + 1 >= kSwapAttempts;
    std::error_code ec;
    const bool live_there = fs::exists(fs::symlink_status(live, ec));
    if (live_there) {
      fs::rename(live, old, ec);
      if (ec) {
        if (ec == std::errc::no_such_file_or_directory && !last) continue;
        return Err("stage: could not set aside the live stage: " + err_text(ec));
      }
      std::error_code activate;
      fs::rename(fresh, live, activate);
      if (activate) {
        std::error_code back;
        // Restores the old tree before anything is decided, so the former stage can be live again
        // after a failed activation. When another build's tree holds the place, this rename fails
        // too.
        fs::rename(old, live, back);
        if (back && !last &&
            (activate == std::errc::directory_not_empty || activate == std::errc::file_exists)) {
          // Another build's tree took the place between the two renames: its
          // tree is now live, ours waits for the next round.
          fs::remove_all(old, back);
          continue;
        }
        return Err("stage: could not activate the new stage: " + err_text(activate));
      }
      fs::remove_all(old, ec);
      return {};
    }
    fs::rename(fresh, live, ec);
    if (!ec) return {};
    if ((ec == std::errc::directory_not_empty || ec == std::errc::file_exists) && !last) continue;
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
    return Err("stage: " + err_text(ec));
  }
}

}  // namespace

fs::path state_root() { return paths::plugin_state_root(); }

fs::path default_source_dir() {
  if (auto text = read_text(state_layout::place(state_root(), "source-path"))) {
    auto trimmed = text::trim(*text, text::Blanks::Unicode);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? fs::path() : cwd;
}

Result<fs::path, std::string> repo_root(const fs::path& dir) {
  auto out = run_checked({"git", "rev-parse", "--show-toplevel"}, dir);
  if (!out) return Err(out.error());
  return fs::path(*out);
}

// Points the jiv and dudud entries at directories inside the stage and leaves other entries as
// they are. A text without a plugins array or without a jiv entry is an error.
Result<std::string, std::string> staged_marketplace_bytes(std::string_view marketplace_text) {
  const std::string label(kMarketplace);
  std::string why;
  auto doc = json_text::parse(marketplace_text, &why);
  if (!doc) return Err(label + ": " + why);
  auto plugins = doc->is_object() ? doc->find("plugins") : doc->end();
  if (!doc->is_object() || plugins == doc->end() || !plugins->is_array())
    return Err(label + ": no plugins array; cannot serve the jiv entry locally");
  bool has_jiv = false;
  for (auto& entry : *plugins) {
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) continue;
    if (*name == "jiv") {
      entry["source"] = "./";
      has_jiv = true;
    } else if (*name == "dudud") {
      entry["source"] = "./plugins/dudud";
    }
  }
  if (!has_jiv) return Err(label + ": no jiv entry; cannot serve the plugin locally");
  try {
    return json_text::indented_dumps(*doc, 2, false);
  } catch (const std::exception& e) {
    return Err(label + ": " + e.what());
  }
}

Result<BuiltStage, std::string> build_stage(const fs::path& source_root, const fs::path& stage_dir) {
  // The process id keeps builds in different processes apart. A tree left by an earlier process
  // with the same id is removed below, before it could mix with the new files.
  const std::string pid = std::to_string(::getpid());
  const fs::path live = stage_dir / "jiv";
  const fs::path fresh = stage_dir / (".jiv.new-" + pid);
  const fs::path old = stage_dir / (".jiv.old-" + pid);

  // Lists tracked files and untracked ones that are not ignored, so uncommitted work is staged
  // too. With -z the names end in a NUL byte and are not quoted.
  auto listing = run_checked({"git", "ls-files", "-z", "-co", "--exclude-standard"}, source_root);
  if (!listing) return Err(listing.error());
  {
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
    fs::remove_all(old, ignored);
  }
  std::error_code ec;
  private_mode::create_private_directories(fresh, ec);
  if (ec) return Err("stage: " + err_text(ec));

  auto fail_copy = [&](std::string message) -> Result<BuiltStage, std::string> {
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
    return Err(std::move(message));
  };
  size_t count = 0;
  fs::path last_parent;
  const std::string& names = *listing;
  size_t at = 0;
  // For the six bytes a, NUL, b/c, NUL, at goes 0, 2, 6: the loop takes a, then b/c, and stops
  // because 6 is the size.
  while (at < names.size()) {
    size_t end = names.find('\0', at);
    if (end == std::string::npos) end = names.size();
    const std::string rel = names.substr(at, end - at);
    at = end + 1;
    if (rel.empty()) continue;
    // Skips links, submodule directories and tracked files deleted from the working tree; they are
    // not counted either.
    if (!is_regular_nofollow(source_root / rel)) continue;
    const fs::path target = fresh / rel;
    // Listings run directory by directory: each parent is made once.
    if (target.parent_path() != last_parent) {
      private_mode::create_private_directories(target.parent_path(), ec);
      if (ec) return fail_copy("stage: " + err_text(ec));
      last_parent = target.parent_path();
    }
    // Git lists an unmerged path more than once, so a second copy must be allowed to overwrite the
    // first.
    fs::copy_file(source_root / rel, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail_copy("stage: " + rel + ": " + err_text(ec));
    ++count;
  }

  const fs::path market = fresh / kMarketplace;
  if (is_regular_nofollow(market)) {
    auto text = read_text(market);
    if (!text) return Err("stage: " + std::string(kMarketplace) + ": " + std::strerror(errno));
    auto staged = staged_marketplace_bytes(*text);
    if (!staged) return Err("stage: " + staged.error());
    std::ofstream out(market, std::ios::binary | std::ios::trunc);
    out << *staged;
    out.flush();
    if (!out) return Err("stage: " + std::string(kMarketplace) + ": " + std::strerror(errno));
  }

  // Has to come before the swap, which moves the live tree away and deletes it. Carried files are
  // not part of count.
  if (fs::exists(live, ec)) carry_over(live, fresh);

  auto swapped = swap_in(fresh, live, old);
  if (!swapped) return Err(swapped.error());
  return BuiltStage{live, count};
}

Result<Restaged, std::string> restage_stage(const fs::path& source_dir, const fs::path& stage_dir) {
  std::error_code ec;
  // Renews only a stage that is there: without jiv it reports absent before git is run, and
  // creates nothing.
  if (!fs::exists(fs::symlink_status(stage_dir / "jiv", ec))) {
    Restaged none;
    none.absent = true;
    return none;
  }
  // git ls-files lists only what lies under its working directory, so the build starts at the top
  // of the repository even when source_dir is a subdirectory.
  auto top = repo_root(source_dir);
  if (!top) return Err(top.error());
  auto head = run_checked({"git", "rev-parse", "HEAD"}, *top);
  if (!head) return Err(head.error());
  auto built = build_stage(*top, stage_dir);
  if (!built) return Err(built.error());
  Restaged done;
  done.top = *top;
  done.files = built->files;
  done.head12 = head->substr(0, 12);
  return done;
}

// Does nothing when root has no plugin manifest. JIV_HOME, when not empty, takes the place of
// state_root, and a failure to write is not reported.
void prime_plugin_root_pointer(const fs::path& root) {
  if (!is_regular_nofollow(root / ".claude-plugin" / "plugin.json")) return;
  const fs::path base = env::nonempty("JIV_HOME") ? fs::path(*env::nonempty("JIV_HOME")) : state_root();
  const fs::path file = state_layout::place(base, "plugin-root");
  std::error_code ec;
  private_mode::create_private_directories(file.parent_path(), ec);
  if (ec) return;
  (void)atomic_file::write_file_atomic(file, paths::display_lossy(root) + "\n", 0644);
}

// The first caller wins: repeats are found by canonical path, but the path is stored as it was
// given. A path that does not exist, a dangling link included, is dropped.
void push_root(std::vector<PluginRoot>& roots, std::vector<fs::path>& seen, const fs::path& path,
               std::string_view origin, bool live) {
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec))) return;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) canonical = path;
  for (const auto& s : seen)
    if (s == canonical) return;
  seen.push_back(canonical);
  roots.push_back(PluginRoot{path, std::string(origin), live});
}

}  // namespace jiv::plugin_install
