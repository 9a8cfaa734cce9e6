/*
 * Finds the directories under the home where the plugin may be loaded from, judges each against a
 * source checkout, and clears copies no longer used. plugin_roots reads two JSON files and three
 * fixed paths and passes the candidates to push_root, which drops missing and repeated
 * directories, so the order of the sources decides which origin and live flag a directory keeps.
 * check_roots_report turns that list into one verdict per root and a single status with an exit
 * code. remove_stale_copies takes such a list too, but reads the JSON files again before it
 * touches the Claude cache.
 */
#include "install/plugin_install/roots.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "home/reclaim/reclaim.h"
#include "install/plugin_install/user_file.h"

namespace fs = std::filesystem;

namespace jiv::plugin_install {
namespace {

using Json = json_text::Json;

constexpr const char* kGeminiCopy = ".gemini/config/plugins/jivane";
constexpr const char* kCodexCopy = ".codex/plugins/cache/jivane-local";
constexpr const char* kClaudeCache = ".claude/plugins/cache/jivane";

fs::path marketplaces_file(const fs::path& home) { return home / ".claude/plugins/known_marketplaces.json"; }
fs::path registry_file(const fs::path& home) { return home / ".claude/plugins/installed_plugins.json"; }

// The parsed file, or the reason it could not be had.
Result<Json, std::string> read_json(const fs::path& path) {
  std::error_code ec;
  auto text = read_text(path);
  if (!text) return Err(std::string(std::strerror(errno)));
  std::string why;
  auto doc = json_text::parse(*text, &why);
  if (!doc) return Err(why);
  return *doc;
}

// Gives null both when obj is not an object and when the key is missing, so lookups can be chained
// over JSON of any shape. The pointer leads into obj and is valid only while obj lives unchanged.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json* string_member(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  return m && m->is_string() ? m : nullptr;
}

// Follows links: status sets an error when the target is missing, so a dangling link counts as
// absent, and so does a path that cannot be examined.
bool exists_followed(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

// canonical fails on a path that does not exist, and then the two are compared as written. When
// both resolve, a link and its target count as the same directory.
bool same_dir(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea);
  fs::path cb = fs::canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  return a == b;
}

}  // namespace

RootsFound plugin_roots() {
  RootsFound found;
  std::vector<fs::path> seen;
  const fs::path home = paths::dirs_home();
  const fs::path markets = marketplaces_file(home);
  if (auto doc = read_json(markets); !doc) {
    found.problems.push_back(paths::display_lossy(markets) + " unreadable: " + doc.error());
  } else {
    const Json* jivane = member(*doc, "jivane");
    const Json* source = jivane ? member(*jivane, "source") : nullptr;
    if (!source) {
      found.problems.push_back(paths::display_lossy(markets) + " names no jivane marketplace");
    } else {
      // installLocation wins over the source's own path. When neither is a string, no root is
      // added and no problem is recorded.
      const Json* where = string_member(*jivane, "installLocation");
      if (!where) where = string_member(*source, "path");
      if (where) {
        const Json* kind = string_member(*source, "source");
        // Only a local source is live. A github source, say, yields a root with live false even
        // though its directory exists.
        const bool live = kind && (*kind == "file" || *kind == "directory");
        push_root(found.roots, seen, fs::path(where->get<std::string>()), "marketplace", live);
      }
    }
  }
  const fs::path registry = registry_file(home);
  if (auto doc = read_json(registry); !doc) {
    found.problems.push_back(paths::display_lossy(registry) + " unreadable: " + doc.error());
  } else {
    const Json* plugins = member(*doc, "plugins");
    const Json* entries = plugins ? member(*plugins, "jiv@jivane") : nullptr;
    if (!entries || !entries->is_array()) {
      found.problems.push_back(paths::display_lossy(registry) + " names no jiv@jivane entry");
    } else {
      // These come after the marketplace, so an install path that resolves to the marketplace
      // directory is dropped as a repeat and the earlier entry stays with its live flag.
      for (const auto& p : registry_install_paths(*doc)) push_root(found.roots, seen, fs::path(p), "registry", false);
    }
  }
  // Orphans go last, so a directory already found through the marketplace or registry keeps that
  // origin. An install path inside the Claude cache and the cache itself are different
  // directories, and both are listed.
  for (const char* orphan : {kGeminiCopy, kCodexCopy, kClaudeCache})
    push_root(found.roots, seen, home / orphan, "orphan", false);
  return found;
}

// The root's fields are laid over the JSON of its stage check. Keys come out in the order they are
// first assigned, so moving a line changes the output.
Json RootVerdict::to_json() const {
  Json j = check.to_json();
  j["path"] = paths::display_lossy(root.path);
  j["origin"] = root.origin;
  j["live"] = root.live;
  j["kind"] = "stage";
  j["note"] = note;
  j["blocker"] = blocker ? Json(*blocker) : Json(nullptr);
  return j;
}

// Unset values are written as null instead of being left out, so the keys are the same for every
// report. exit_code is not part of the JSON.
Json RootsReport::to_json() const {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["status"] = status;
  j["sha"] = opt(sha);
  j["installed_at"] = nullptr;
  j["kind"] = opt(kind);
  j["stage"] = opt(stage);
  j["remedy"] = opt(remedy);
  j["detail"] = opt(detail);
  j["roots"] = Json::array();
  for (const auto& r : roots) j["roots"].push_back(r.to_json());
  j["enumeration_detail"] = enumeration_detail;
  return j;
}

RootsReport check_roots_report(const std::vector<PluginRoot>& roots, const std::vector<std::string>& problems,
                               const fs::path& source) {
  RootsReport report;
  bool any_live = false;
  // Needs its own pass: a root that comes before the live one must already be known as retired
  // when it is judged.
  for (const auto& r : roots) any_live = any_live || r.live;
  auto rank = [](const std::string& s) { return s == "stale" ? 2 : s == "unknown" ? 1 : 0; };
  std::optional<std::string> folded;
  for (const auto& root : roots) {
    RootVerdict v;
    v.root = root;
    v.check = check_stage_report(root.path, source);
    const uint64_t changed = v.check.differing_count + v.check.missing_count;
    // With a live root present, every root that is not live is retired: its differences still show
    // in its check, but they raise no blocker and do not affect the fold.
    const bool retired = any_live && !root.live;
    const std::string label = root.live ? "live" : "second copy";
    const std::string path = paths::display_lossy(root.path);
    if (v.check.status == "stale" && !retired)
      v.blocker = "plugin root " + path + " (" + label + ") differs from source HEAD in " + std::to_string(changed) +
                  " file(s) (e.g. " + (v.check.sample.empty() ? "?" : v.check.sample.front()) +
                  "). Fix: " + v.check.remedy;
    if (retired) {
      v.note = " (retired cache: kept because installed_plugins.json registers it; the harness loads the live root in place)";
    } else if (changed != 0) {
      v.note = " (" + std::to_string(changed) + " file(s) differ from source HEAD)";
      if (!root.live)
        v.note += ". Fix: " + (v.check.remedy.empty() ? std::string("jiv config plugin install claude") : v.check.remedy) +
                  " removes the stale second copy";
    }
    const std::string counted = retired ? "fresh" : v.check.status;
    // The strict comparison keeps the earlier status on a tie: absent followed by fresh, both rank
    // 0, folds to absent, while unknown followed by stale goes from 1 to 2 and folds to stale.
    if (!folded || rank(counted) > rank(*folded)) folded = counted;
    report.roots.push_back(std::move(v));
  }
  // The first live root supplies the headline fields. With roots but none live, sha, stage, remedy
  // and kind stay null.
  for (const auto& v : report.roots) {
    if (!v.root.live) continue;
    report.sha = v.check.source_head;
    report.stage = paths::display_lossy(v.root.path);
    report.remedy = v.check.remedy;
    report.kind = "stage";
    break;
  }
  if (roots.empty()) report.kind = "stage";
  if (!problems.empty()) report.detail = text::join(problems, "; ");
  report.enumeration_detail = problems;
  // folded is set on the first pass of the loop above, so it holds a value whenever roots is not
  // empty.
  report.status = roots.empty() ? "unknown" : *folded;
  if (report.status == "stale")
    report.exit_code = 3;
  else if (report.status == "unknown" || roots.empty())
    report.exit_code = 4;
  else
    report.exit_code = 0;
  return report;
}

void print_roots_report(const RootsReport& report) {
  std::string out;
  for (const auto& p : report.enumeration_detail) out += "plugin root: " + p + "\n";
  for (const auto& v : report.roots)
    out += "plugin root (" + v.root.origin + ", " + (v.root.live ? "live" : "second copy") + "): " +
           paths::display_lossy(v.root.path) + "\n" + check_line(v.check) + "\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

// Entries without a string installPath are skipped, and repeats are kept. A document of the wrong
// shape gives an empty list, the same as an empty array.
std::vector<std::string> registry_install_paths(const Json& installed) {
  std::vector<std::string> out;
  const Json* plugins = member(installed, "plugins");
  const Json* entries = plugins ? member(*plugins, "jiv@jivane") : nullptr;
  if (!entries || !entries->is_array()) return out;
  for (const auto& e : *entries)
    if (const Json* p = string_member(e, "installPath")) out.push_back(p->get<std::string>());
  return out;
}

StaleRemoval remove_stale_copies(const fs::path& home, const std::vector<PluginRoot>& roots) {
  StaleRemoval r;
  for (const char* copy : {kGeminiCopy, kCodexCopy}) {
    const fs::path p = home / copy;
    if (!exists_followed(p)) continue;
    // Never follows a link nor leaves the tree's file system: a link standing
    // at the path goes as a link.
    (void)reclaim::remove_tree_in_place(p);
    r.removed.push_back(p);
  }
  const fs::path cache = home / kClaudeCache;
  if (!exists_followed(cache)) return r;
  const std::string shown = paths::display_lossy(cache);
  const fs::path registry = registry_file(home);
  // When the registry does not exist, neither branch returns: nothing is registered, and the
  // checks below go on.
  if (auto doc = read_json(registry)) {
    for (const auto& p : registry_install_paths(*doc)) {
      if (path_within(fs::path(p), cache)) {
        r.notes.push_back("claude cache " + shown + " kept: installed_plugins.json registers " + p + " inside it");
        return r;
      }
    }
  } else if (std::error_code ec; fs::exists(fs::symlink_status(registry, ec))) {
    // A registry that is there but cannot be read may name the cache: nothing
    // proves the copy unused, so it stays.
    r.notes.push_back("claude cache " + shown + " kept: installed_plugins.json unreadable (" + doc.error() + ")");
    return r;
  }
  std::vector<const PluginRoot*> live;
  for (const auto& root : roots)
    if (root.live) live.push_back(&root);
  bool cache_is_live = false;
  for (const auto* root : live) cache_is_live = cache_is_live || same_dir(root->path, cache);
  std::optional<std::string> kind;
  if (auto doc = read_json(marketplaces_file(home))) {
    const Json* jivane = member(*doc, "jivane");
    const Json* source = jivane ? member(*jivane, "source") : nullptr;
    if (const Json* k = source ? string_member(*source, "source") : nullptr) kind = k->get<std::string>();
  }
  // A missing file, broken JSON and a source without a string kind all end here and keep the
  // cache.
  if (!kind) {
    r.notes.push_back("claude cache " + shown + " kept: jivane marketplace shape unreadable");
    return r;
  }
  if (*kind != "file" && *kind != "directory") {
    r.notes.push_back("claude cache " + shown + " kept: marketplace source is '" + *kind + "', not a local directory");
    return r;
  }
  if (cache_is_live) {
    r.notes.push_back("claude cache " + shown + " kept: it is the live root");
    return r;
  }
  if (live.empty()) {
    r.notes.push_back("claude cache " + shown + " kept: no live root proven on this machine");
    return r;
  }
  std::vector<std::string> names;
  for (const auto* root : live) names.push_back(paths::display_lossy(root->path));
  r.notes.push_back("claude loads jiv in place from " + text::join(names, ", ") + "; removed the unused cache copy " +
                    shown);
  (void)reclaim::remove_tree_in_place(cache);
  r.removed.push_back(cache);
  return r;
}

}  // namespace jiv::plugin_install
