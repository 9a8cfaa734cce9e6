/*
 * Finds the places a setup run works with and makes its two kinds of change, a configuration value
 * and a completion marker. Configuration is written by running the given program as a child, after
 * which config_set works out the file's path itself. Marker writing reports nothing back, while a
 * failed config_set returns a message.
 */
#include "install/setup_run/writes.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "base/version/version.h"
#include "history/model_catalog/model_catalog.h"
#include "install/config_defaults/config_defaults.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::setup_run {

namespace fs = std::filesystem;

fs::path repo_root() { return config_defaults::repo_root(); }

fs::path global_config_path() { return config_defaults::global_config_path(); }

fs::path project_config_path(const fs::path& root) { return root / ".jiv" / "config.toml"; }

Result<fs::path, std::string> config_set(const fs::path& program, const std::string& key, const std::string& value,
                                        bool local) {
  bounded_cmd::Command cmd(program.string(), {"config", "set", key, value});
  if (local) cmd.args.push_back("--local");
  // Unbounded on purpose: the write may install the front end first, and its
  // outcome is reported whatever it is.
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), std::numeric_limits<uint64_t>::max());
  // No result means there is no exit status to report, for example because the program doesn't
  // exist.
  if (!run) {
    std::string err = run.error().os_error ? std::strerror(run.error().os_error) : run.error().text;
    return tl::unexpected(fmt::format("jiv config set {}: {}", key, err));
  }
  if (!run->success()) {
    // A child that ended without an exit code, as after a crash, is reported as -1.
    int code = run->exit_code().value_or(-1);
    return tl::unexpected(
        fmt::format("`jiv config set {}` exited {}: {}", key, code, text::trim(text::utf8_lossy(run->err))));
  }
  // The child doesn't say which file it wrote, so this path is right only if both processes
  // resolve the same root.
  return local ? project_config_path(repo_root()) : global_config_path();
}

std::string slug_prefix(const fs::path& root) {
  fs::path name = root.filename();
  // "repo/" names repo, as a trailing separator adds no component.
  if (name.empty() && root.has_relative_path()) name = root.parent_path().filename();
  if (name.empty() || name == "." || name == "..") return "";
  std::string out;
  for (char c : text::utf8_lossy(name.string())) {
    // The limit counts kept characters, not those read: "My_Repo-2" passes over two and gives
    // "myrepo2".
    if (out.size() == 7) break;
    if (c >= 'A' && c <= 'Z')
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out.push_back(c);
  }
  return out;
}

fs::path global_marker() { return model_catalog::state_dir() / "sidecar" / "setup-done"; }

fs::path project_marker(const fs::path& root) { return root / ".jiv" / "setup.done"; }

void write_marker(const fs::path& marker) {
  std::error_code ec;
  fs::create_directories(marker.parent_path(), ec);
  std::string line = fmt::format("jiv {} {}\n", version::text(), utc_now());
  // Mode "wb" truncates, so a repeated run leaves one line.
  if (FILE* f = std::fopen(marker.c_str(), "wb")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

std::string utc_now() { return time_text::now_rfc3339_like(); }

}  // namespace jiv::setup_run
