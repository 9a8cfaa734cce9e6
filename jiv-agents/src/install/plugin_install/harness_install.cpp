/*
 * Installs the plugin into a single harness, from a stage built out of the repository around the
 * current directory. The stage comes first, since what each harness gets is its live path: claude
 * and agy take it through their own command line, grok through a symlink, zcode through an entry
 * in its JSON config. Where the code writes the link or the config itself, it reads the result
 * back before it reports success. An arm returns one line of text or an error, and the plugin-root
 * pointer is primed only after success.
 */
#include "install/plugin_install/harness_install.h"

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "drivers/grok/grok_store.h"
#include "home/paths/paths.h"
#include "install/agy_hooks/agy_hooks.h"
#include "install/plugin_install/child_run.h"
#include "install/plugin_install/grok.h"
#include "install/plugin_install/stage.h"
#include "install/plugin_install/user_file.h"
#include "install/plugin_install/zcode.h"
#include "os/env/env.h"

namespace fs = std::filesystem;

namespace jiv::plugin_install {
namespace {

using Json = json_text::Json;

// Follows symlinks; a missing path, a directory and a failed status all give nullopt.
std::optional<fs::path> regular(const fs::path& p) {
  std::error_code ec;
  if (fs::is_regular_file(fs::status(p, ec))) return p;
  return std::nullopt;
}

// Counts instead of answering yes or no, because the check after a write wants exactly one. A
// wrong shape at some level gives 0.
size_t count_listed(const Json& doc, const std::string& s) {
  if (!doc.is_object()) return 0;
  auto plugins = doc.find("plugins");
  if (plugins == doc.end() || !plugins->is_object()) return 0;
  auto dirs = plugins->find("dirs");
  if (dirs == plugins->end() || !dirs->is_array()) return 0;
  size_t n = 0;
  for (const auto& d : *dirs) n += d.is_string() && d.get<std::string>() == s ? 1 : 0;
  return n;
}

}  // namespace

// The marketplace is added first, because jiv@jivane is looked up in it. Without force, a plugin
// that is already there turns the failed install into an update; other errors go back to the
// caller. With force the uninstall may fail, for instance when nothing is installed, so its result
// is dropped.
Result<std::string, std::string> install_claude(const fs::path& live, bool force) {
  const std::string p = paths::display_lossy(live);
  auto added = run_checked({"claude", "plugin", "marketplace", "add", p});
  if (!added) return Err(added.error());
  if (force) {
    (void)run_checked({"claude", "plugin", "uninstall", "jiv@jivane"});
    auto installed = run_checked({"claude", "plugin", "install", "jiv@jivane"});
    if (!installed) return Err(installed.error());
    return "reinstalled jiv@jivane from " + p;
  }
  auto installed = run_checked({"claude", "plugin", "install", "jiv@jivane"});
  if (installed) return "installed jiv@jivane from " + p;
  if (installed.error().find("already installed") == std::string::npos) return Err(installed.error());
  auto updated = run_checked({"claude", "plugin", "update", "jiv@jivane"});
  if (!updated) return Err(updated.error());
  return "updated jiv@jivane from " + p;
}

Result<std::string, std::string> install_agy(const fs::path& live) {
  auto imported = run_checked({"agy", "plugin", "install", paths::display_lossy(live)});
  if (!imported) return Err(imported.error());
  auto home = env::var("HOME");
  // The import has succeeded by now, so a missing HOME only leaves the hooks unreported and is no
  // error.
  if (!home) return std::string("agy plugin imported; hooks.json status unknown (no HOME)");
  auto st = agy_hooks::status(fs::path(*home) / ".gemini" / "config" / "hooks.json",
                              regular(live / "hooks" / "jivane-agy-target-stop-hook.sh"),
                              regular(live / "hooks" / "agy-team-inject.sh"), regular(live / "hooks" / "agy-lead-guard.sh"));
  return "agy plugin imported; " + st.summary();
}

Result<std::string, std::string> install_grok(const fs::path& live) {
  const fs::path plugins = grok_store::grok_home() / "plugins";
  const fs::path link = plugins / "jiv";
  auto before = grok_reachability();
  if (before.kind == GrokReachability::Kind::Unknown) return Err("unknown: " + before.text);
  // Reachable elsewhere is not enough; the path must lie under plugins. It is normalized first, so
  // that sibling/../plugins/jiv counts as plugins/jiv.
  if (before.kind == GrokReachability::Kind::Reachable && path_within(fs::path(before.text).lexically_normal(), plugins))
    return "already installed, reachable: " + before.text;
  std::error_code ec;
  fs::create_directories(plugins, ec);
  if (ec) return Err("cannot create " + paths::display_lossy(plugins) + ": " + ec.message());
  const std::string k = paths::display_lossy(link);
  const std::string l = paths::display_lossy(live);
  std::string message;
  // Looks at the link itself, so a dangling one is replaced like a live one and not taken for an
  // empty place.
  const auto st = fs::symlink_status(link, ec);
  if (fs::is_symlink(st)) {
    const fs::path old = fs::read_symlink(link, ec);
    if (!ec && old == live) {
      message = "already linked " + k + " -> " + l;
    } else {
      auto swapped = swap_grok_symlink(plugins, link, live);
      if (!swapped) return Err(swapped.error());
      message = "relinked " + k + " -> " + l + " from " + paths::display_lossy(old);
    }
  } else if (!fs::exists(st)) {
    auto swapped = swap_grok_symlink(plugins, link, live);
    if (!swapped) return Err(swapped.error());
    message = "linked " + k + " -> " + l;
  } else {
    // A real file or directory may be the user's own, so it is neither replaced nor removed.
    return Err("refused: " + k + " is not a symlink; move it aside, then rerun jiv config plugin install grok");
  }
  // A link on disk is not yet success: grok is asked again, and an error here leaves the link in
  // place.
  auto after = grok_reachability();
  switch (after.kind) {
    case GrokReachability::Kind::Reachable:
      return message + ", reachable: " + after.text;
    case GrokReachability::Kind::Untrusted:
      return Err(std::string("linked but the post-link status read is untrusted"));
    case GrokReachability::Kind::Absent:
      return Err(std::string("linked but the post-link status read is absent"));
    case GrokReachability::Kind::Unknown:
      break;
  }
  return Err("linked but the post-link status read is unknown: " + after.text);
}

Result<std::string, std::string> install_zcode(const fs::path& live) {
  auto where = zcode_config_path();
  if (!where) return Err(where.error());
  const fs::path z = *where;
  const std::string zs = paths::display_lossy(z);
  // Made valid UTF-8 because it becomes a JSON string, and the same value serves to search, add
  // and count.
  const std::string s = text::utf8_lossy(live.string());
  std::string text = "{}";
  {
    std::error_code ec;
    // A missing file is an ordinary first install and starts from an empty object; other errors
    // stop here, or the user's config could be written over.
    const auto st = fs::status(z, ec);
    if (fs::exists(st)) {
      auto read = read_text(z);
      if (!read) return Err("cannot read " + zs + ": " + std::strerror(errno));
      text = *read;
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
      return Err("cannot read " + zs + ": " + ec.message());
    }
  }
  std::string why;
  auto doc = json_text::parse(text, &why);
  if (!doc) return Err("refusing: " + zs + " does not parse as JSON (" + why + "); fix or remove the file and retry");
  if (!doc->is_object()) return Err("refusing: " + zs + " is not a JSON object");
  if (!doc->contains("plugins")) (*doc)["plugins"] = Json::object();
  Json& plugins = (*doc)["plugins"];
  if (!plugins.is_object()) return Err("refusing: plugins key in " + zs + " is not an object");
  plugins["enabled"] = true;
  if (!plugins.contains("dirs")) plugins["dirs"] = Json::array();
  // Taken after the last insertion into plugins, since adding a key may move the values already
  // there.
  Json& dirs = plugins["dirs"];
  if (!dirs.is_array()) return Err("refusing: plugins.dirs in " + zs + " is not an array");
  bool listed = false;
  for (const auto& d : dirs) listed = listed || (d.is_string() && d.get<std::string>() == s);
  if (!listed) dirs.push_back(s);
  std::string bytes;
  try {
    bytes = json_text::indented_dumps(*doc, 2, false);
  } catch (const std::exception& e) {
    return Err("cannot serialize " + zs + ": " + e.what());
  }
  auto written = replace_user_file(z, bytes);
  if (!written) return Err("cannot write " + zs + ": " + written.error());
  auto back = read_text(z);
  if (!back) return Err("cannot re-read " + zs + ": " + std::strerror(errno));
  auto reparsed = json_text::parse(*back, &why);
  if (!reparsed) return Err(zs + " no longer parses after write: " + why);
  const size_t n = count_listed(*reparsed, s);
  // 0 means the entry was lost, 2 that it was in the list twice.
  if (n != 1) return Err("post-write read lists the stage dir " + std::to_string(n) + " times, want 1");
  return "zcode plugins.dirs lists " + paths::display_lossy(live) + " (plugins.enabled=true)";
}

Result<std::string, std::string> install_harness(const std::string& harness, bool force) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd.clear();
  auto top = repo_root(cwd);
  if (!top) return Err(top.error());
  auto built = build_stage(*top, state_root() / "plugin-stage");
  if (!built) return Err(built.error());
  const fs::path& live = built->live;
  Result<std::string, std::string> done = Err(std::string());
  if (harness == "agy")
    done = install_agy(live);
  else if (harness == "grok")
    done = install_grok(live);
  else if (harness == "zcode")
    done = install_zcode(live);
  else if (harness == "claude")
    done = install_claude(live, force);
  else
    return Err("unknown harness '" + harness + "'; want claude, codex, opencode, agy, grok or zcode");
  if (done) prime_plugin_root_pointer(live);
  return done;
}

}  // namespace jiv::plugin_install
