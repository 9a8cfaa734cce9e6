/*
 * Removes two build-related variables from a JSON settings file, a TOML configuration and two
 * shell start-up files. Each file is read, passed through an edit that reports whether anything
 * was removed, and written back only if so; a file without such entries is not touched. The JSON
 * and TOML edits judge a value with the same test, while the shell edit goes by a marker line.
 * Failures and changed paths are gathered across the files and become the receipt lines, so one
 * file that cannot be written does not stop the rest.
 */
#include "install/plugin_install/env_retract.h"

#include <cstdio>
#include <filesystem>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "fleet/build_dirs/build_dirs.h"
#include "home/paths/paths.h"
#include "install/plugin_install/user_file.h"
#include "os/env/env.h"

namespace fs = std::filesystem;

namespace jiv::plugin_install {
namespace {

constexpr std::string_view kBuildDir = "CARGO_BUILD_BUILD_DIR";
constexpr std::string_view kSccache = "SCCACHE_DIR";
constexpr std::string_view kMarker = "# jiv: cargo build-dir";

using Json = json_text::Json;

// Removes `key` the way the settings were always edited: the object's last
// member takes the removed member's place.
bool swap_remove(Json& obj, std::string_view key) {
  // Removing the build entry from members A, build, B, C gives A, C, B: C moves into slot 1 and
  // the tail is popped. The object is rebuilt from this list to fix that order.
  std::vector<std::pair<std::string, Json>> items;
  size_t found = SIZE_MAX;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) found = items.size();
    items.emplace_back(it.key(), it.value());
  }
  if (found == SIZE_MAX) return false;
  if (found + 1 != items.size()) items[found] = std::move(items.back());
  items.pop_back();
  Json rebuilt = Json::object();
  for (auto& [k, v] : items) rebuilt[k] = std::move(v);
  // Assigned in place, so a caller's iterator to the object itself, such as `env_it`, stays valid;
  // iterators to its members do not.
  obj = std::move(rebuilt);
  return true;
}

void retract_string_member(Json& env_obj, std::string_view key) {
  auto it = env_obj.find(std::string(key));
  // A value that is not a string is left as it stands.
  if (it == env_obj.end() || !it->is_string()) return;
  if (jiv_env_value(key, it->get<std::string>())) swap_remove(env_obj, key);
}

fs::path codex_config() {
  if (auto v = env::var("CODEX_HOME")) return fs::path(*v) / "config.toml";
  return paths::dirs_home() / ".codex" / "config.toml";
}

void retract_claude_settings(std::vector<RetractLine>& problems, std::vector<std::string>& changed) {
  const fs::path settings = paths::dirs_home() / ".claude" / "settings.json";
  auto text = read_text(settings);
  // A file that cannot be read is no problem to report: there is nothing to take back.
  if (!text) return;
  std::string why;
  auto doc = json_text::parse(*text, &why);
  if (!doc || !doc->is_object()) {
    // A text that parsed but is an array or a scalar has no parser message, so the reason is
    // supplied here.
    if (doc) why = "not a JSON object";
    problems.push_back({"claude env: " + paths::display_lossy(settings) + " is not valid JSON (" + why + "); left alone",
                        true});
    return;
  }
  auto env_it = doc->find("env");
  if (env_it == doc->end() || !env_it->is_object()) return;
  const size_t before = env_it->size();
  retract_string_member(*env_it, kBuildDir);
  retract_string_member(*env_it, kSccache);
  // The member count tells whether either removal took place. Returning here keeps an unaffected
  // file's own formatting, which the dump below would replace.
  if (env_it->size() == before) return;
  // Only an `env` emptied by this run goes; one that was empty before has already returned above.
  // `env_it` must not be used after this.
  if (env_it->empty()) swap_remove(*doc, "env");
  auto written = replace_user_file(settings, json_text::indented_dumps(*doc, 2, false) + "\n");
  if (!written) {
    problems.push_back({"claude env: " + written.error(), true});
    return;
  }
  changed.push_back(paths::display_lossy(settings));
}

// Splits into lines without their "\n" or "\r\n". A final newline adds no empty line, so
// "a\n\nb\n" gives "a", "" and "b". The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

}  // namespace

bool jiv_env_value(std::string_view name, std::string_view value) {
  // Found anywhere in the value, this settles the matter before the build base is worked out.
  if (value.find(".jiv") != std::string_view::npos) return true;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  const fs::path base = cargo_build_dirs::jiv_build_base(cwd);
  // The braces are literal text and the comparison is of strings, not paths: a trailing slash is
  // enough to make a value the user's own.
  if (name == kBuildDir) return value == paths::display_lossy(base) + "/{workspace-path-hash}";
  return value == paths::display_lossy(base / "sccache");
}

std::optional<std::string> strip_rc_block(std::string_view text) {
  // Only the first occurrence is looked at; if it is no proper marker, the whole text is left
  // alone.
  const size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  // A marker that shares its line with other text is not the block's marker:
  // cutting there would take part of the user's own lines.
  if (at != 0 && text[at - 1] != '\n') return std::nullopt;
  size_t cut = at + kMarker.size();
  std::string_view rest = text.substr(cut);
  // The marker's own line ending goes with it. Other text after the marker means that the line is
  // not the block's, while the end of the file is accepted.
  if (rest.starts_with("\r\n"))
    cut += 2;
  else if (rest.starts_with("\n"))
    cut += 1;
  else if (!rest.empty())
    return std::nullopt;
  const std::string build_export = "export " + std::string(kBuildDir) + "=";
  const std::string cache_export = "export " + std::string(kSccache) + "=";
  // Takes the unbroken run of exports right below the marker, in either order and whatever their
  // values; the first other line ends it. In "a\n", marker, "\r\nexport SCCACHE_DIR=/s\r\nb\n" the
  // cut moves from 24 to 26 and then to 49, leaving "a\nb\n".
  while (cut < text.size()) {
    std::string_view line = text.substr(cut);
    if (!line.starts_with(build_export) && !line.starts_with(cache_export)) break;
    const size_t nl = line.find('\n');
    cut = nl == std::string_view::npos ? text.size() : cut + nl + 1;
  }
  return std::string(text.substr(0, at)) + std::string(text.substr(cut));
}

std::optional<std::string> codex_retract_filter(std::string_view text) {
  std::vector<std::string_view> kept;
  // Runs parallel to `kept`, one flag for each line, so both must be pushed together.
  std::vector<bool> drop_header;
  bool in_target = false;
  bool removed_here = false;
  bool other_here = false;
  size_t header_at = 0;
  bool removed_any = false;
  // Whether a header may go is known only once its table has ended, so this runs at each new
  // header, before the flags are reset, and once more after the last line.
  auto leave_table = [&] {
    if (in_target && removed_here && !other_here) drop_header[header_at] = true;
  };
  for (std::string_view line : lines_of(text)) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.starts_with("[")) {
      leave_table();
      in_target = trimmed == "[shell_environment_policy.set]";
      removed_here = false;
      other_here = false;
      header_at = kept.size();
      kept.push_back(line);
      drop_header.push_back(false);
      continue;
    }
    if (in_target) {
      bool removed = false;
      for (std::string_view key : {kBuildDir, kSccache}) {
        if (!trimmed.starts_with(key)) continue;
        std::string_view after = text::trim(trimmed.substr(key.size()));
        // The equals sign must follow the name directly or after blanks, so SCCACHE_DIRS does not
        // pass for SCCACHE_DIR.
        if (!after.starts_with("=")) continue;
        std::string_view value = text::trim(after.substr(1));
        while (value.starts_with("\"")) value.remove_prefix(1);
        while (value.ends_with("\"")) value.remove_suffix(1);
        if (jiv_env_value(key, value)) removed = true;
        break;
      }
      if (removed) {
        removed_here = removed_any = true;
        continue;
      }
      // Blank lines do not keep a header alive, but a comment or another key does. Blank lines
      // themselves stay in the output.
      if (!trimmed.empty()) other_here = true;
    }
    kept.push_back(line);
    drop_header.push_back(false);
  }
  leave_table();
  // Without a removal the caller gets nothing to write, so a file with "\r\n" endings keeps them;
  // a rewritten one comes out with "\n" alone.
  if (!removed_any) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (drop_header[i]) continue;
    out.append(kept[i]);
    out.push_back('\n');
  }
  return out;
}

std::vector<RetractLine> env_retract_lines() {
  std::vector<RetractLine> problems;
  std::vector<std::string> changed;
  retract_claude_settings(problems, changed);
  const fs::path home = paths::dirs_home();
  const std::pair<fs::path, std::optional<std::string> (*)(std::string_view)> files[] = {
      {codex_config(), codex_retract_filter},
      {home / ".zshrc", strip_rc_block},
      {home / ".bashrc", strip_rc_block},
  };
  for (const auto& [path, filter] : files) {
    auto text = read_text(path);
    if (!text) continue;
    auto next = filter(*text);
    if (!next) continue;
    auto written = replace_user_file(path, *next);
    if (!written) {
      problems.push_back({paths::display_lossy(path) + ": " + written.error(), true});
      continue;
    }
    // Reached only after a successful write, so the summary names no file that failed.
    changed.push_back(paths::display_lossy(path));
  }
  std::vector<RetractLine> out;
  for (auto& p : problems) out.push_back({"jiv plugin install: " + p.text, true});
  if (!changed.empty())
    out.push_back({"removed the machine-wide " + std::string(kBuildDir) + "/" + std::string(kSccache) +
                       " exports an older install wrote: " + text::join(changed, ", "),
                   false});
  return out;
}

void env_retract_receipt() {
  for (const auto& line : env_retract_lines()) {
    std::FILE* to = line.problem ? stderr : stdout;
    std::fputs(line.text.c_str(), to);
    std::fputc('\n', to);
    // Flushing after each line keeps the two streams in order when both lead to the same terminal
    // or file.
    std::fflush(to);
  }
}

}  // namespace jiv::plugin_install
