/*
 * Finds a setting by asking a reader about a sequence of config files, then turns the text it gets
 * into booleans, numbers and choices. The typed readers go through mux_setting or
 * resolve_config_key, which work out the file order anew at each call from config_roots and
 * global_config_toml. Values travel as text, so a quoted "5" and a bare 5 read the same. The key
 * map takes another path: mux_keys_table lists the files and keys_from_toml extracts the pairs of
 * one file, leaving the merging to the caller.
 */
#include "mux/settings/config_lookup.h"

#include <charconv>
#include <cstdio>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mux_config {

using namespace jiv::text;

using agents_config::ConfigValue;

namespace {

// A failed read, text that is not UTF-8 and a document that does not parse all give nothing, so a
// broken file looks like one without the key and the search goes on.
std::optional<ConfigValue> read_doc(const fs::path& file) {
  auto text = safe_read::read_regular(file, safe_read::kConfigCap);
  if (!text || !valid_utf8(*text)) return std::nullopt;
  return agents_config::parse_document(*text);
}

// Each path element is one whole key: "theme.brand" matches a quoted key with a dot in it and
// never descends into a table theme. The result is a string of its own, so it outlives the parsed
// document.
std::optional<std::string> scalar_at(const fs::path& file, std::initializer_list<const std::string*> path) {
  auto doc = read_doc(file);
  if (!doc) return std::nullopt;
  const ConfigValue* cur = &*doc;
  for (const std::string* k : path) {
    // The path may run into a plain value, as with mux = 3 when mux.status_row is wanted; that
    // counts as absent.
    if (!cur->is_table()) return std::nullopt;
    cur = cur->get(*k);
    if (!cur) return std::nullopt;
  }
  return scalar(*cur);
}

// Digits with one optional leading "+"; none for anything else.
std::optional<uint64_t> whole_number(const std::optional<std::string>& v, bool saturate) {
  if (!v) return std::nullopt;
  std::string_view t = *v;
  // One sign only: "+7" leaves "7", a lone "+" leaves nothing, and "++7" fails at the digit check.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  // Only digits are left here, so a failed parse is taken as a number too large for 64 bits; with
  // saturate it becomes the maximum instead of counting as absent.
  auto n = parse_decimal<uint64_t>(t, DecimalForm{.plus = false});
  if (!n && saturate) return UINT64_MAX;
  return n;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Done by range and not by locale, so the bytes of multi-byte UTF-8 characters pass through
  // unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> scalar(const ConfigValue& v) {
  if (const std::string* s = v.as_string()) return *s;
  if (auto i = v.as_integer()) return std::to_string(*i);
  if (auto d = v.as_float()) {
    char buf[64];
    // Without a precision to_chars writes the shortest text that reads back as the same double,
    // which fits well within 64 bytes. It adds no terminating zero, so r.ptr marks the end.
    auto r = std::to_chars(buf, buf + sizeof buf, *d);
    return std::string(buf, r.ptr);
  }
  if (auto b = v.as_bool()) return std::string(*b ? "true" : "false");
  return std::nullopt;
}

// Blanks are not trimmed, so " false" is no boolean and the caller's fallback applies.
std::optional<bool> parse_bool(std::string_view text) {
  std::string t = ascii_lower(text);
  if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
  if (t == "0" || t == "false" || t == "no" || t == "off") return false;
  return std::nullopt;
}

fs::path repo_root_from(const fs::path& dir) {
  std::error_code ec;
  for (fs::path d = dir;; d = d.parent_path()) {
    // A worktree has a file named .git and a main checkout a directory; exists accepts both. An
    // error counts as not found, and the walk goes on upwards.
    if (fs::exists(d / ".git", ec)) return d;
    // The file system root is its own parent and a relative path shrinks to the empty one; either
    // ends the loop, after that last directory was tested too.
    if (d == d.parent_path() || d.empty()) break;
  }
  return dir;
}

std::optional<fs::path> canonical_root_with(const fs::path& root, bool switched_off) {
  if (switched_off) return std::nullopt;
  // In a main checkout .git is a directory, so this read of a regular file fails and there is no
  // second root.
  auto text = safe_read::read_regular(root / ".git", 64 * 1024);
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  constexpr std::string_view kTag = "gitdir:";
  if (!t.starts_with(kTag)) return std::nullopt;
  std::string_view rest = trim(t.substr(kTag.size()));
  // For example, "/src/app/.git/worktrees/feature" is cut to "/src/app".
  if (auto at = rest.find("/.git/worktrees/"); at != std::string_view::npos) rest = rest.substr(0, at);
  fs::path main{std::string(rest)};
  // The same directory must not come back as a second root, or its project file would be consulted
  // twice.
  if (paths::components_equal(main, root)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(main, ec)) return std::nullopt;
  return main;
}

std::vector<fs::path> config_roots(const fs::path& start) {
  // Only the exact value "1" switches the main checkout off; "true" does not.
  bool off = env::var("JIV_NO_CANONICAL_CONFIG").value_or("") == "1";
  auto given = env::nonempty("JIV_REPO_ROOT");
  // A root given by the variable is taken as it is, with no search for .git above it. The order of
  // the list is the order of precedence.
  fs::path root = given && valid_utf8(*given) ? fs::path(*given) : repo_root_from(start);
  std::vector<fs::path> out{root};
  if (auto c = canonical_root_with(root, off)) out.push_back(std::move(*c));
  return out;
}

std::optional<fs::path> global_config_toml() {
  if (auto g = env::nonempty("JIV_GLOBAL_SETTINGS_PATH"); g && valid_utf8(*g)) {
    fs::path p(*g);
    if (p.filename() == "settings.yaml") return p.parent_path() / "config.toml";
    if (p.has_filename() && p.extension() == ".toml") return p;
    // A path of another kind means no global file at all; it does not fall back to the one below
    // HOME.
    return std::nullopt;
  }
  if (auto home = env::var("HOME")) return fs::path(*home) / ".jiv" / "config.toml";
  return std::nullopt;
}

std::optional<std::string> read_top_file(const fs::path& file, const std::string& key) {
  auto doc = read_doc(file);
  if (!doc) return std::nullopt;
  // A member of the config table that is not a scalar does not end the search: the top-level key
  // is still tried.
  if (const ConfigValue* c = doc->get("config"); c && c->is_table())
    if (const ConfigValue* v = c->get(key))
      if (auto s = scalar(*v)) return s;
  if (const ConfigValue* v = doc->get(key)) return scalar(*v);
  return std::nullopt;
}

std::optional<std::string> config_str(const fs::path& file, const std::string& table, const std::string& key) {
  return scalar_at(file, {&table, &key});
}

std::optional<std::string> config_nested_str(const fs::path& file, const std::string& table, const std::string& sub,
                                             const std::string& key) {
  return scalar_at(file, {&table, &sub, &key});
}

std::optional<std::string> config_top_str(const fs::path& file, const std::string& key) {
  return read_top_file(file, key);
}

std::optional<std::string> resolve_config_key(const fs::path& start, const FileReader& reader) {
  // The pin's answer is final even when it is nothing, so the caller's default applies and no
  // other file is read.
  if (auto only = env::nonempty("JIV_CONFIG")) return reader(fs::path(*only));
  // The first text found ends the search whatever it says. A value that later proves invalid
  // therefore hides a good one in a file further down and leads to the default.
  for (const auto& root : config_roots(start))
    if (auto v = reader(root / ".jiv" / "config.toml")) return v;
  if (auto g = global_config_toml()) return reader(*g);
  return std::nullopt;
}

std::optional<std::string> mux_setting(const fs::path& start, const std::string& table, const std::string& key) {
  return resolve_config_key(start, [&](const fs::path& f) { return config_str(f, table, key); });
}

namespace {
bool bool_setting(const fs::path& start, const char* table, const char* key, bool fallback) {
  auto v = mux_setting(start, table, key);
  if (!v) return fallback;
  return parse_bool(*v).value_or(fallback);
}
}  // namespace

CardGraph card_graph(const fs::path& start) {
  // The match is exact: "Context" or a misspelling gives Activity without a warning.
  return mux_setting(start, "mux", "card_graph") == "context" ? CardGraph::Context : CardGraph::Activity;
}

SplitOpens split_opens(const fs::path& start) {
  return mux_setting(start, "split", "opens") == "portal" ? SplitOpens::Portal : SplitOpens::Pane;
}

bool status_row_enabled(const fs::path& start) { return bool_setting(start, "mux", "status_row", true); }
bool hover_focus_enabled(const fs::path& start) { return bool_setting(start, "mux", "hover_focus", true); }
bool resource_meter_enabled(const fs::path& start) { return bool_setting(start, "resource_meter", "enabled", false); }

bool load_readout_detailed(const fs::path& start) {
  auto v = mux_setting(start, "mux", "load_readout");
  return v && trim(*v) == "detailed";
}

// Minutes become seconds: 2 gives 120 and 0 stays 0, while "10m", -1 or 2.5 is no whole number and
// gives 600.
uint64_t threshold_secs(const fs::path& start) {
  auto minutes = whole_number(mux_setting(start, "mux", "attach_digest_threshold_min"), true);
  if (!minutes) return 600;
  // Checked before multiplying, since the product would wrap round. A saturated number of minutes
  // also ends here.
  if (*minutes > UINT64_MAX / 60) return UINT64_MAX;
  return *minutes * 60;
}

uint64_t resource_meter_refresh_secs(const fs::path& start) {
  auto n = whole_number(mux_setting(start, "resource_meter", "refresh_seconds"), true);
  if (!n) return 5;
  // Zero is raised to one second, so the interval returned is never 0.
  return *n == 0 ? 1 : *n;
}

RestorePolicy mux_restore_policy(const fs::path& start, const std::function<void(const std::string&)>& warn) {
  auto policy = resolve_config_key(start, [](const fs::path& f) { return config_nested_str(f, "mux", "restore", "policy"); });
  // A policy found in a file settles the matter, valid or not; hold_workers is consulted only when
  // no policy was found.
  if (policy) {
    if (*policy == "hold") return RestorePolicy::Hold;
    if (*policy == "idle") return RestorePolicy::Idle;
    if (*policy == "resume") return RestorePolicy::Resume;
    std::string line = "jiv mux: mux.restore.policy " + debug_quoted(*policy) + " is not hold|idle|resume; using hold";
    if (warn)
      warn(line);
    else
      std::fprintf(stderr, "%s\n", line.c_str());
    return RestorePolicy::Hold;
  }
  auto hold = resolve_config_key(start, [](const fs::path& f) { return config_nested_str(f, "mux", "restore", "hold_workers"); });
  // The comparison holds only for a recognised false form such as "no". An unrecognised value
  // parses to nothing, which is not equal to false, and so keeps Hold.
  if (hold && parse_bool(*hold) == false) return RestorePolicy::Idle;
  return RestorePolicy::Hold;
}

ObsidianCfg ObsidianCfg::read(const fs::path& start) {
  ObsidianCfg out;
  if (auto e = mux_setting(start, "obsidian", "enabled")) out.enabled = parse_bool(*e).value_or(false);
  if (auto v = mux_setting(start, "obsidian", "vault")) out.vault = std::string(trim(*v));
  return out;
}

std::vector<fs::path> mux_keys_table(const std::optional<fs::path>& global, const std::vector<fs::path>& roots) {
  if (auto only = env::nonempty("JIV_CONFIG")) return {fs::path(*only)};
  std::vector<fs::path> out;
  if (global) out.push_back(*global);
  // Walked backwards, so the files run from lowest to highest precedence and a reader that lets
  // later entries replace earlier ones ends with the repository root's. Files are listed whether
  // or not they exist.
  for (auto r = roots.rbegin(); r != roots.rend(); ++r) out.push_back(*r / ".jiv" / "config.toml");
  return out;
}

namespace {
// A value as TOML writes it, for the warning that names it.
std::string toml_text(const ConfigValue& v) {
  if (const std::string* s = v.as_string()) return "\"" + *s + "\"";
  if (const auto* a = v.as_array()) {
    std::string out = "[";
    for (size_t i = 0; i < a->size(); ++i) out += (i ? ", " : "") + toml_text((*a)[i]);
    return out + "]";
  }
  if (const auto* t = v.as_table()) {
    std::string out = "{ ";
    bool first = true;
    for (const auto& [k, e] : *t) {
      out += (first ? "" : ", ") + k + " = " + toml_text(e);
      first = false;
    }
    return out + " }";
  }
  if (const auto* d = v.as_datetime()) return d->text;
  return scalar(v).value_or("");
}
}  // namespace

std::vector<std::pair<std::string, std::string>> keys_from_toml(std::string_view file_text,
                                                                std::vector<std::string>& warnings) {
  std::vector<std::pair<std::string, std::string>> out;
  auto doc = agents_config::parse_document(file_text);
  const ConfigValue* mux = doc ? doc->get("mux") : nullptr;
  const ConfigValue* keys = mux && mux->is_table() ? mux->get("keys") : nullptr;
  // Text that does not parse, or a keys entry that is not a table, gives an empty list without a
  // warning; a caller that must tell bad TOML apart has to parse it first.
  if (!keys || !keys->is_table()) return out;
  for (const auto& [action, v] : *keys->as_table()) {
    if (const std::string* s = v.as_string())
      out.emplace_back(action, *s);
    else
      warnings.push_back("config.mux.keys." + action + ": needs a quoted key, not " + toml_text(v));
  }
  return out;
}

fs::path keys_file_path(const fs::path& start) {
  if (auto only = env::nonempty("JIV_CONFIG"); only && valid_utf8(*only)) return fs::path(*only);
  auto given = env::nonempty("JIV_REPO_ROOT");
  fs::path root = given && valid_utf8(*given) ? fs::path(*given) : repo_root_from(start);
  // Only the first root counts here: in a worktree this is the worktree's own file, even when the
  // bindings in force come from the main checkout.
  return root / ".jiv" / "config.toml";
}

}  // namespace jiv::mux_config
