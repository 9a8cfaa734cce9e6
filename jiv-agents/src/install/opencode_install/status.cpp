// The two views of an install: from the files alone, and from what OpenCode reports it loads.
#include <algorithm>

#include "drivers/opencode/opencode_serve.h"
#include "home/paths/paths.h"
#include "install/opencode_config/opencode_config.h"
#include "install/opencode_install/internal/files.h"
#include "install/opencode_install/opencode_install.h"

namespace fs = std::filesystem;

namespace jiv::opencode_install {
namespace {

using json_text::Json;

// Any difference counts, newer or older: source 1.2.0 against an installed 1.3.0 is stale too.
// With no source tree there is nothing to compare, so the install is not called stale.
bool source_stale(const std::optional<std::string>& source, const Manifest& m) { return source && *source != m.version; }

// True only when both sides are known. A program without a version or a manifest without a label
// gives false; a recorded "1.x" against a program now classed as v2 gives true.
bool contract_changed(const opencode_serve::InstallContract& c, const Manifest& m) {
  if (!c.version || m.opencode_contract.empty()) return false;
  return m.opencode_contract != (c.v2 ? "2.x" : "1.x");
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

struct Installed {
  std::set<std::string> commands, agents, skills;
};

// For a key without a slash, rfind returns npos and adding 1 wraps to 0, so the whole key is the
// name. "commands/jiv:plan.md" becomes "jiv:plan"; files with another ending give nullopt and are
// not counted.
std::optional<std::string> md_name(std::string_view key) {
  std::string_view last = key.substr(key.rfind('/') + 1);
  if (!last.ends_with(".md")) return std::nullopt;
  return std::string(last.substr(0, last.size() - 3));
}

// Names come from manifest keys alone, without touching the disk. Keys under other directories,
// such as plugins/, name nothing that a catalog could list and are left out.
Installed installed_names(const std::optional<Manifest>& m) {
  Installed in;
  if (!m) return in;
  for (const auto& [key, digest] : m->files) {
    std::string_view k = key;
    if (k.starts_with("command/") || k.starts_with("commands/")) {
      if (auto n = md_name(k)) in.commands.insert(*n);
    } else if (k.starts_with("agent/") || k.starts_with("agents/")) {
      if (auto n = md_name(k)) in.agents.insert(*n);
    } else if (k.starts_with("skills/")) {
      // 7 is the length of "skills/". A skill is named by its directory, so "skills/s/SKILL.md"
      // and "skills/s/a/b.txt" both give "s" and the set keeps one.
      std::string_view rest = k.substr(7);
      in.skills.emplace(rest.substr(0, rest.find('/')));
    }
  }
  return in;
}

// The loaded names of the system's own: "jiv:" members, and for agents the primary agent
// "jiv" too, which the install writes as agents/jiv.md (without it every install would read
// as not loaded).
std::set<std::string> jiv_members(const Json& catalog, const char* member, bool primary) {
  std::set<std::string> names;
  // Yields an empty set, not an unknown one: the catalog was parsed and lists nothing of ours, so
  // the installed names count as missing.
  if (!catalog.is_object()) return names;
  auto it = catalog.find(member);
  if (it == catalog.end() || !it->is_object()) return names;
  for (auto m = it->begin(); m != it->end(); ++m)
    if (m.key().starts_with("jiv:") || (primary && m.key() == "jiv")) names.insert(m.key());
  return names;
}

Json sorted_array(const std::set<std::string>& names) { return Json(std::vector<std::string>(names.begin(), names.end())); }

// An unread catalog adds to neither list, so a failed run is not mistaken for names that did not
// load. Installed {a, b} against loaded {b, c} gives missing a and stale c. set_difference needs
// sorted input, which std::set provides.
void differences(const std::set<std::string>& installed, const std::optional<std::set<std::string>>& loaded,
                 std::vector<std::string>& missing, std::vector<std::string>& stale) {
  if (!loaded) return;
  std::set_difference(installed.begin(), installed.end(), loaded->begin(), loaded->end(), std::back_inserter(missing));
  std::set_difference(loaded->begin(), loaded->end(), installed.begin(), installed.end(), std::back_inserter(stale));
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

}  // namespace

// Judges the install by its files and the program's version, without reading the loaded catalogs.
// Without a manifest it returns early with a shorter object, so readers must not expect version,
// source_version, binary_missing or contract_changed when status is "absent".
Json installed_status() {
  const fs::path dir = config_dir_resolved().dir;
  const auto source = source_version();
  const bool bridge = internal::is_regular(dir / "plugins" / "jivane.js");
  Json j = Json::object();
  j["action"] = "installed";
  auto m = read_manifest(dir);
  if (!m) {
    j["status"] = "absent";
    j["config_dir"] = paths::display_lossy(dir);
    j["bridge_present"] = bridge;
    return j;
  }
  // Checks presence only; edited content is left to the drift check in status_json. A manifest
  // with no files passes, since all_of is true on an empty range.
  const bool all_present =
      std::all_of(m->files.begin(), m->files.end(), [&](const auto& f) { return internal::is_regular(dir / f.first); });
  const auto contract = opencode_serve::classify_contract(opencode_bin());
  const bool changed = contract_changed(contract, *m);
  // Missing files outrank staleness, so an old install with a deleted file reads "partial".
  j["status"] = !all_present ? "partial" : (source_stale(source, *m) || changed) ? "stale" : "installed";
  j["config_dir"] = paths::display_lossy(dir);
  j["version"] = m->version;
  j["source_version"] = optional_text(source);
  j["bridge_present"] = bridge;
  j["binary_missing"] = !contract.version.has_value();
  j["contract_changed"] = changed;
  return j;
}

// The two runs are independent. A set stays unset when its run or parse fails, and is engaged but
// empty when the catalog was read and held nothing; callers depend on that difference.
LoadedCatalog read_loaded_catalog(const std::string& program, const fs::path& config_dir) {
  LoadedCatalog c;
  if (auto out = run_bounded(program, {"debug", "config", "--pure"})) {
    if (auto doc = json_text::parse(*out)) {
      c.commands = jiv_members(*doc, "command", false);
      c.agents = jiv_members(*doc, "agent", true);
    }
  }
  if (auto out = run_bounded(program, {"debug", "skill", "--pure"})) {
    if (auto doc = json_text::parse(*out); doc && doc->is_array()) {
      const std::string base = config_dir.string();
      const std::string skill = (config_dir / "skill").string(), skills = (config_dir / "skills").string();
      std::set<std::string> names;
      for (const auto& el : *doc) {
        std::string location;
        if (el.is_object())
          if (auto l = el.find("location"); l != el.end() && l->is_string()) location = l->get<std::string>();
        // Keeps only skills under this config directory; others that OpenCode loads would show up
        // as stale names. An entry that is not an object has an empty location and is dropped
        // here, so the find below is reached only on objects.
        if (!location.starts_with(base) || !(location.starts_with(skill) || location.starts_with(skills))) continue;
        if (auto n = el.find("name"); n != el.end() && n->is_string()) names.insert(n->get<std::string>());
      }
      c.skills = std::move(names);
    }
  }
  return c;
}

// Compares what the manifest says was installed with what OpenCode reports as loaded, then gathers
// doctor lines and puts both in one object. The manifest is read first because the installed
// names, staleness and drift all come from it.
Json status_json() {
  const ConfigDir resolved = config_dir_resolved();
  const fs::path& dir = resolved.dir;
  const auto m = read_manifest(dir);
  const Installed in = installed_names(m);
  const std::string bin = opencode_bin();
  const LoadedCatalog loaded = read_loaded_catalog(bin, dir);
  const auto source = source_version();
  const auto contract = opencode_serve::classify_contract(bin);

  std::vector<std::string> missing, stale, miss_a, stale_a, miss_s, stale_s;
  differences(in.commands, loaded.commands, missing, stale);
  differences(in.agents, loaded.agents, miss_a, stale_a);
  differences(in.skills, loaded.skills, miss_s, stale_s);
  // Merged as commands, then agents, then skills, each group sorted. The kind is lost here, so a
  // name missing in two groups appears twice.
  missing.insert(missing.end(), miss_a.begin(), miss_a.end());
  missing.insert(missing.end(), miss_s.begin(), miss_s.end());
  stale.insert(stale.end(), stale_a.begin(), stale_a.end());
  stale.insert(stale.end(), stale_s.begin(), stale_s.end());

  const bool src_stale = m && source_stale(source, *m);
  const bool changed = m && contract_changed(contract, *m);
  // "partial" means names that did not load, unlike installed_status, where it means files not on
  // disk. If the catalogs could not be read, missing is empty and the status rests on the manifest
  // and versions. The other states besides "absent" imply that m is set, which the later uses of m
  // rely on.
  const std::string status = !m ? "absent" : !missing.empty() ? "partial" : (src_stale || changed) ? "stale" : "installed";

  std::vector<std::string> drifted;
  if (m)
    for (const auto& [key, digest] : m->files)
      if (auto bytes = internal::read_bytes(dir / key); bytes && internal::digest_hex(*bytes) != digest) drifted.push_back(key);

  const fs::path bridge_path = dir / "plugins" / "jivane.js";
  const bool bridge = internal::is_regular(bridge_path);
  bool legacy_possible = false;
  std::vector<DoctorLine> lines;
  for (const auto& key : drifted)
    lines.push_back({"WARN", "opencode: " + paths::display_lossy(dir / key) +
                                 " changed since install (digest differs); re-run the install to restore it, or keep "
                                 "your edit"});
  if (!m) {
    if (!bridge) {
      lines.push_back({"INFO", "opencode: jivane is not installed; run jiv config plugin install opencode"});
    } else {
      std::error_code ec;
      fs::path cwd = fs::current_path(ec);
      if (ec) cwd.clear();
      auto plugin = internal::read_bytes(bridge_path);
      auto root = resolve_source(cwd);
      std::optional<std::string> ours;
      if (plugin && root) ours = internal::read_bytes(*root / internal::kPluginSource);
      // Matching first lines are enough to recognise the bridge as jivane's even when the rest of
      // it differs. If either file is unreadable or the lines differ, the plugin is not claimed
      // and no line is added.
      if (plugin && ours && internal::first_line(*plugin) == internal::first_line(*ours)) {
        legacy_possible = true;
        lines.push_back({"WARN", "opencode: only the pre-manifest stop bridge is installed (" +
                                     paths::display_lossy(bridge_path) +
                                     "); jiv config plugin install opencode replaces it and keeps a backup"});
      }
    }
  }
  // A contract change alone also leads here, even with equal versions; the line added under
  // changed below then gives the cause.
  if (status == "stale") {
    lines.push_back({"WARN", "opencode: installed at jivane " + m->version + ", source is " + source.value_or("unknown") +
                                 "; re-run jiv config plugin install opencode"});
  } else if (status == "installed") {
    lines.push_back({"OK", "opencode: jivane " + m->version + " installed: " + std::to_string(in.commands.size()) +
                               " command(s), " + std::to_string(in.agents.size()) + " agent(s), " +
                               std::to_string(in.skills.size()) + " skill(s), " +
                               (loaded.commands ? "all loaded" : "catalogs unreadable")});
  } else if (status == "partial") {
    lines.push_back({"WARN", "opencode: installed but not loaded: " + joined(missing, ", ")});
  }
  // Tested apart from the status, so a partial install is told about the changed contract as well.
  // changed implies that both m and the program's version are set.
  if (changed)
    lines.push_back({"WARN", "opencode: agents were rendered for opencode " + m->opencode_contract +
                                 ", opencode now reports " + contract.version.value_or("") +
                                 "; re-run jiv config plugin install opencode"});
  // Commands and agents come from the same run, so commands being unset stands for that whole
  // catalog.
  if (!loaded.commands)
    lines.push_back({"INFO", "opencode: could not read opencode's catalogs; install state is from the manifest only"});

  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd.clear();
  const auto findings = opencode_config::audit(dir, cwd);
  std::vector<std::string> omo_files;
  for (const auto& f : findings) {
    if (f.kind != opencode_config::FindingKind::OhMyOpenagent) continue;
    const std::string p = paths::display_lossy(f.file);
    // A file can hold several matching entries but is named once, in the order the audit found it.
    if (std::find(omo_files.begin(), omo_files.end(), p) == omo_files.end()) omo_files.push_back(p);
  }
  if (!omo_files.empty())
    lines.push_back({"WARN", "opencode: oh-my-openagent is still in the plugin array of " + joined(omo_files, " and ") +
                                 "; jiv: commands load twice and its task tool shadows jivane's; run jiv config plugin "
                                 "install opencode to disable it, or delete the entry"});
  // These are reported one line per entry, not per file, because the text quotes the entry to be
  // removed.
  for (const auto& f : findings)
    if (f.kind == opencode_config::FindingKind::StrangerSpec)
      lines.push_back({"WARN", "opencode: " + paths::display_lossy(f.file) + " lists \"" + f.entry +
                                   "\"; an unrelated npm package (not jivane); jivane loads as a local plugin file; "
                                   "run the install to remove it"});
  const auto omo_paths = opencode_config::omo_config_paths(dir);
  for (const auto& p : omo_paths)
    lines.push_back({"INFO", "opencode: " + paths::display_lossy(p) +
                                 " keeps oh-my-openagent's settings; inert while no omo plugin loads, jivane never edits it"});

  Json j = Json::object();
  j["action"] = "status";
  j["status"] = status;
  // Written as null without a manifest, so the key is present in both cases.
  j["version"] = m ? Json(m->version) : Json(nullptr);
  j["source_version"] = optional_text(source);
  j["config_dir"] = paths::display_lossy(dir);
  j["config_dir_source"] = resolved.source;
  j["opencode_bin"] = bin;
  j["bridge_present"] = bridge;
  j["manifest"] = m ? Json{{"path", paths::display_lossy(manifest_path(dir))}, {"files", m->files.size()}} : Json(nullptr);
  j["installed"] = {{"commands", sorted_array(in.commands)}, {"agents", sorted_array(in.agents)}, {"skills", sorted_array(in.skills)}};
  // The string "unknown" marks a catalog that could not be read, while an empty array means it was
  // read and had no matching names. Readers must accept both types.
  auto loaded_json = [](const std::optional<std::set<std::string>>& s) { return s ? sorted_array(*s) : Json("unknown"); };
  j["loaded"] = {{"commands", loaded_json(loaded.commands)}, {"agents", loaded_json(loaded.agents)}, {"skills", loaded_json(loaded.skills)}};
  // Empty both when everything loaded and when nothing could be compared; the loaded member tells
  // the two apart.
  j["missing"] = missing;
  j["stale_names"] = stale;
  j["drifted"] = drifted;
  Json array = Json::array();
  for (const auto& f : findings)
    array.push_back({{"file", paths::display_lossy(f.file)}, {"entry", f.entry}, {"kind", std::string(opencode_config::kind_text(f.kind))}, {"project", f.project}});
  j["plugin_array"] = std::move(array);
  Json omo = Json::array();
  for (const auto& p : omo_paths) omo.push_back(paths::display_lossy(p));
  j["omo_config"] = std::move(omo);
  j["replaced_legacy_possible"] = legacy_possible;
  Json doctor = Json::array();
  // Keeps the order in which the lines were added: drifted files, install state, contract,
  // catalogs, then the config findings.
  for (const auto& l : lines) doctor.push_back({{"level", l.level}, {"text", l.text}});
  j["doctor_lines"] = std::move(doctor);
  return j;
}

}  // namespace jiv::opencode_install
