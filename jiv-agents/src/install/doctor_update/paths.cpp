/*
 * Works out where the markers and programs are, and runs git and cargo for the update. The marker
 * paths all hang off install_dir, so a change there moves them together. Reads and probes answer
 * nothing when they fail, while write_marker returns the reason as text. Functions that need the
 * checkout take its cli directory and go one level up through parent_dir before they reach for
 * crates or scripts.
 */
#include "install/doctor_update/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "base/text/text.h"
#include "history/model_catalog/model_catalog.h"
#include "install/doctor_update/bounded_run.h"
#include "install/doctor_update/internal/common.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::doctor_update {

namespace fs = std::filesystem;
using detail::regular_file;
using detail::trimmed;

namespace {

}  // namespace

fs::path install_dir() { return model_catalog::state_dir() / "install"; }
fs::path cache_file() { return install_dir() / "source-path"; }
fs::path companion_file() { return install_dir() / "source-pin.json"; }
fs::path installed_rev_file() { return install_dir() / "installed-rev"; }
fs::path retired_rust_marker_file() { return install_dir() / "installed-rust-rev"; }

std::optional<std::string> read_marker(const fs::path& path) {
  const auto content = safe_read::read_regular(path, safe_read::kSmallRecordCap);
  // Bytes that are not UTF-8 count as no marker, so callers never get text they cannot print or
  // compare.
  if (!content || !text::valid_utf8(*content)) return std::nullopt;
  std::string value = trimmed(*content);
  if (value.empty()) return std::nullopt;
  return value;
}

Result<void, std::string> write_marker(const fs::path& path, const std::string& value) {
  const fs::path dir = path.parent_path();
  if (dir.empty()) return Err(std::string("marker path has no parent directory"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(dir.string() + ": " + ec.message());
  // The temporary lies beside the marker because a rename replaces a file in one step only within
  // one file system. The process id keeps two processes from writing to the same temporary.
  const fs::path temp =
      dir / ("." + text::utf8_lossy(path.filename().string()) + "." + std::to_string(::getpid()) + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << value << "\n";
    // Buffered data may fail to reach the file only now, so the flush has to come before the
    // check. The block then closes the file ahead of the rename.
    out.flush();
    if (!out) {
      std::error_code rm;
      fs::remove(temp, rm);
      return Err(temp.string() + ": write failed");
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    std::error_code rm;
    fs::remove(temp, rm);
    return Err(path.string() + ": " + ec.message());
  }
  return {};
}

std::optional<std::string> git_in(const fs::path& dir, const std::vector<std::string>& words) {
  std::vector<std::string> args = {"-C", text::utf8_lossy(dir.string())};
  args.insert(args.end(), words.begin(), words.end());
  // Read as lossy text: a path or subject git prints in another encoding still answers.
  auto run = collect_stdout("git", args);
  if (!run) return std::nullopt;
  std::string out = trimmed(text::utf8_lossy(*run));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<fs::path> on_path(const std::string& name) {
  const auto path = env::var("PATH");
  if (!path) return std::nullopt;
  size_t at = 0;
  // Going up to and including the size gives an empty last entry its turn: "/a:" is searched as
  // "/a" and then as "", which leaves the bare name, relative to the current directory.
  while (at <= path->size()) {
    size_t colon = path->find(':', at);
    if (colon == std::string::npos) colon = path->size();
    const fs::path candidate = fs::path(path->substr(at, colon - at)) / name;
    if (regular_file(candidate)) return candidate;
    at = colon + 1;
  }
  return std::nullopt;
}

fs::path cargo_default_home() {
  if (auto home = env::var("CARGO_HOME")) return fs::path(*home);
  if (auto home = env::var("HOME")) return fs::path(*home) / ".cargo";
  return fs::path("/") / ".cargo";
}

std::optional<fs::path> cargo_bin(const std::string& name) {
  const fs::path p = cargo_default_home() / "bin" / name;
  if (regular_file(p)) return p;
  return std::nullopt;
}

std::vector<std::string> triad_names() { return {"jiv-agents", "jiv-agents-daemon", "jiv-agents-worker"}; }

std::optional<fs::path> parent_dir(const fs::path& p) {
  fs::path own = p;
  // "/s/cli/" has an empty last part. Without this step its parent would be "/s/cli" instead of
  // "/s".
  if (!own.empty() && own.filename().empty()) own = own.parent_path();
  if (!own.has_relative_path()) return std::nullopt;
  fs::path parent = own.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

std::optional<std::string> rust_subtree_rev(const fs::path& src) {
  const auto parent = parent_dir(src);
  if (!parent) return std::nullopt;
  // git runs in the parent, so `crates/` is read relative to that directory. The format prints the
  // bare hash.
  return git_in(*parent, {"log", "-1", "--format=%H", "--", "crates/"});
}

int run_cargo_install(const fs::path& src, const std::vector<std::string>& args) {
  // A wrapper the caller has set reaches cargo through the inherited environment, so the plain run
  // below is enough for it.
  if (!env::var("RUSTC_WRAPPER")) {
    const auto parent = parent_dir(src);
    const fs::path wrapper = parent ? *parent / "scripts/lib/cargo-rustc-wrapper.sh" : fs::path();
    if (parent && regular_file(wrapper)) return run_inherit_with("cargo", args, "RUSTC_WRAPPER", wrapper.string());
  }
  return run_inherit("cargo", args);
}

}  // namespace jiv::doctor_update
