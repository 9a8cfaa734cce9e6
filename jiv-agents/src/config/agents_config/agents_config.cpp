/*
 * Finds the TOML files that configure a directory, converts them to ConfigValue trees and answers
 * lookups over them, from the most specific file to the least. config_candidates decides which
 * files count and in what order, and the lookups differ in whether the first hit wins or tables
 * are merged. Files that are missing or do not parse are skipped, and nothing is cached, so each
 * lookup reads the disk again. The state root functions at the end put the environment first, then
 * the state_dir key, then the user's default root.
 */
#include "config/agents_config/agents_config.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <toml++/toml.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/containment.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::agents_config {

namespace {

// The error_code form makes a path that cannot be examined count as no directory instead of
// throwing.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

// Declared early because tables and values convert each other recursively.
ConfigValue from_toml(const toml::node& n);

ConfigTable from_toml_table(const toml::table& t) {
  ConfigTable out;
  for (const auto& [k, v] : t) out.emplace(std::string(k.str()), from_toml(v));
  return out;
}

ConfigValue from_toml(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return ConfigValue(std::string(*n.as_string()));
    case toml::node_type::integer:
      return ConfigValue(static_cast<int64_t>(*n.as_integer()));
    case toml::node_type::floating_point:
      return ConfigValue(static_cast<double>(*n.as_floating_point()));
    case toml::node_type::boolean:
      return ConfigValue(static_cast<bool>(*n.as_boolean()));
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      // A node has exactly one type, so just one of the three casts below yields text.
      std::ostringstream ss;
      if (auto d = n.as_date()) ss << d->get();
      if (auto t = n.as_time()) ss << t->get();
      if (auto dt = n.as_date_time()) ss << dt->get();
      return ConfigValue(ConfigDateTime{ss.str()});
    }
    case toml::node_type::array: {
      ConfigArray a;
      for (const auto& e : *n.as_array()) a.push_back(from_toml(e));
      return ConfigValue(std::move(a));
    }
    case toml::node_type::table:
      return ConfigValue(from_toml_table(*n.as_table()));
    default:
      return ConfigValue(ConfigTable{});
  }
}

// One candidate parsed by the TOML library and not converted yet; nothing when it
// is missing, unreadable or not TOML.
std::optional<toml::table> read_toml(const fs::path& p) {
  auto text = safe_read::read_regular(p, safe_read::kConfigCap);
  if (!text) return std::nullopt;
  // toml::parse reports bad syntax by throwing; catching it here turns a broken file into an
  // absent one for the callers.
  try {
    return toml::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The node at `key` inside a parsed document; every key but the last must name a table.
const toml::node* walk_toml(const toml::table& doc, const KeyPath& key) {
  // An empty key returns the document itself.
  const toml::node* cur = &doc;
  for (const auto& k : key) {
    const toml::table* t = cur->as_table();
    if (!t) return nullptr;
    cur = t->get(k);
    if (!cur) return nullptr;
  }
  return cur;
}

// Converts into `out` what `doc` holds at `key`: the value there, or the first
// value on the way that is not a table, which a merge lets replace a table of a
// less specific file just as the whole document would.
void keep_path(const toml::table& doc, const KeyPath& key, ConfigTable& out) {
  if (key.empty()) {
    out = from_toml_table(doc);
    return;
  }
  const toml::table* t = &doc;
  ConfigTable* o = &out;
  for (size_t i = 0; i < key.size(); ++i) {
    const toml::node* n = t->get(key[i]);
    if (!n) return;
    // With key {agents, x} and a document that says agents = 3, the walk stops at agents and keeps
    // the 3, since a scalar there overrides a less specific table.
    if (i + 1 == key.size() || !n->is_table()) {
      (*o)[key[i]] = from_toml(*n);
      return;
    }
    t = n->as_table();
    // An entry that an earlier key already opened is reused, so {agents, a} and {agents, b} end up
    // side by side in one agents table.
    ConfigTable* next = (*o)[key[i]].as_table();
    if (!next) return;
    o = next;
  }
}

// One candidate read and parsed; nothing when it is missing, unreadable or not TOML.
std::optional<ConfigValue> read_document(const fs::path& p) {
  auto doc = read_toml(p);
  if (!doc) return std::nullopt;
  return std::optional<ConfigValue>(std::in_place, from_toml_table(*doc));
}

// The value at `key` inside `doc`; every key but the last must name a table.
const ConfigValue* walk(const ConfigValue& doc, const KeyPath& key) {
  const ConfigValue* cur = &doc;
  for (const auto& k : key) {
    // get also gives null on a value that is not a table, so a path through a scalar ends here.
    cur = cur->get(k);
    if (!cur) return nullptr;
  }
  return cur;
}

// `walk` over a document the caller owns and may take values out of.
ConfigValue* walk_mut(ConfigValue& doc, const KeyPath& key) {
  ConfigValue* cur = &doc;
  for (const auto& k : key) {
    ConfigTable* t = cur->as_table();
    if (!t) return nullptr;
    // find leaves the document as it is, where operator[] would insert the missing key.
    auto it = t->find(k);
    if (it == t->end()) return nullptr;
    cur = &it->second;
  }
  return cur;
}

// Unicode White_Space, as trimmed around configured text.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i` (text from toml++ is valid UTF-8).
char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. For the bytes C2 A0, n is 2 and the lead contributes 2, then
  // (2 << 6) | 0x20 gives 0xA0, the no-break space.
  size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is taken as one byte, so the loop below never reads
  // past it.
  if (i + n > s.size()) n = 1;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = n;
  return c;
}

std::string trim_unicode(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len;
    if (!is_unicode_space(decode_at(s, b, &len))) break;
    b += len;
  }
  size_t e = s.size();
  // Text made only of spaces has b at the end already, so this loop does not run and the result is
  // empty.
  while (e > b) {
    // Backs up over continuation bytes to the first byte of the last character, so that a
    // multi-byte space is tested and removed whole.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len;
    if (!is_unicode_space(decode_at(s, start, &len))) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

// Swaps the last component: /a/settings.json becomes /a/config.toml. A trailing slash does not
// count as a component, so /a/b/ also gives /a/config.toml. A root or a final .. is kept and the
// name is added after it.
fs::path replace_file_name(const fs::path& p, const char* name) {
  std::vector<std::string> parts;
  for (const auto& e : p) {
    const std::string& s = e.native();
    if (s.empty() || (s == "." && !parts.empty())) continue;
    parts.push_back(s);
  }
  if (!parts.empty() && parts.back() != "/" && parts.back() != "..") parts.pop_back();
  fs::path out;
  for (const auto& s : parts) out /= s;
  return out / name;
}

std::atomic<bool> yaml_warned{false};

}  // namespace

// ---- values ----

std::optional<int64_t> ConfigValue::as_integer() const {
  // The typed readers do not convert: a float 3.0 is no integer here, and an integer is no float.
  if (auto p = std::get_if<int64_t>(&v_)) return *p;
  return std::nullopt;
}

std::optional<double> ConfigValue::as_float() const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  return std::nullopt;
}

std::optional<bool> ConfigValue::as_bool() const {
  if (auto p = std::get_if<bool>(&v_)) return *p;
  return std::nullopt;
}

// The pointer refers into this value, so it must not outlive it or a change to its table.
const ConfigValue* ConfigValue::get(const std::string& key) const {
  auto t = as_table();
  if (!t) return nullptr;
  auto it = t->find(key);
  return it == t->end() ? nullptr : &it->second;
}

std::optional<ConfigValue> parse_document(std::string_view text) {
  ConfigTable doc;
  try {
    toml::table t = toml::parse(text);
    doc = from_toml_table(t);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::optional<ConfigValue>(std::in_place, std::move(doc));
}

// ---- candidates ----

void warn_once_if_yaml(const fs::path& config) {
  // The exchange lets exactly one caller in the process print, even with several threads, and
  // later calls stay silent whatever path they pass.
  if (yaml_warned.exchange(true)) return;
  std::string shown = paths::display_lossy(config);
  std::fprintf(stderr,
               "jiv-agents: $JIV_CONFIG points at %s, which this reader parses as TOML and cannot read; every "
               "config value falls back to its built-in default. Point it at a config.toml, or unset it to use the "
               "migrated file.\n",
               shown.c_str());
}

std::optional<fs::path> global_config_path() {
  // Only the directory of the named settings file is used; the file name is replaced by
  // config.toml.
  if (auto g = env::nonempty("JIV_GLOBAL_SETTINGS_PATH")) return replace_file_name(fs::path(*g), "config.toml");
  if (auto root = paths::user_state_root()) return *root / "config.toml";
  return std::nullopt;
}

bool within_search_ceiling(const fs::path& p) {
  auto v = env::nonempty("JIV_CONFIG_SEARCH_ROOT");
  if (!v) return true;
  std::vector<fs::path> roots;
  size_t start = 0;
  // Empty pieces are skipped, so "/a::/b" gives /a and /b. A value of colons alone gives no roots
  // and therefore sets no ceiling.
  while (start <= v->size()) {
    size_t end = v->find(':', start);
    if (end == std::string::npos) end = v->size();
    if (end > start) roots.emplace_back(v->substr(start, end - start));
    start = end + 1;
  }
  if (roots.empty()) return true;
  for (const auto& r : roots)
    if (paths::lies_within(p, r)) return true;
  return false;
}

std::vector<fs::path> config_candidates(const fs::path& start_dir) {
  // An explicit file replaces the whole list, and it is returned before the search ceiling is
  // applied.
  if (auto only = env::nonempty("JIV_CONFIG")) {
    fs::path p(*only);
    auto ext = p.extension().native();
    if (ext == ".yml" || ext == ".yaml") warn_once_if_yaml(p);
    return {p};
  }
  fs::path start = is_dir(start_dir) ? start_dir : paths::AgentsHome::from_env().path();
  std::vector<fs::path> out;
  out.push_back(start / ".jiv" / "config.toml");
  if (env::var("JIV_NO_CANONICAL_CONFIG").value_or("") != "1") {
    if (auto root = paths::canonical_repo_root(start)) {
      fs::path c = *root / ".jiv" / "config.toml";
      bool dup = false;
      // When start is itself the canonical root, both paths name the same file, which must not be
      // read twice.
      for (const auto& e : out) dup = dup || paths::components_equal(e, c);
      if (!dup) out.push_back(std::move(c));
    }
  }
  if (auto g = global_config_path()) out.push_back(std::move(*g));
  // The ceiling is applied last and covers the global file as well. The list can end up empty, and
  // the paths in it need not exist.
  std::vector<fs::path> kept;
  for (auto& c : out)
    if (within_search_ceiling(c)) kept.push_back(std::move(c));
  return kept;
}

// ---- lookups ----

std::optional<ConfigValue> config_lookup(const fs::path& start, const KeyPath& key) {
  // config_lookups returns one slot per key, so front() exists even when nothing was found.
  return std::move(config_lookups(start, std::span<const KeyPath>(&key, 1)).front());
}

// Reads the global file alone, without regard to JIV_CONFIG, the project files or the ceiling. An
// empty key gives nothing here, while config_lookup answers it with the whole first document.
std::optional<ConfigValue> config_lookup_global(const KeyPath& key) {
  if (key.empty()) return std::nullopt;
  auto g = global_config_path();
  if (!g) return std::nullopt;
  auto doc = read_document(*g);
  if (!doc) return std::nullopt;
  if (const ConfigValue* v = walk(*doc, key)) return *v;
  return std::nullopt;
}

namespace {

// `overlay` merged into `base` in place: tables key by key at every depth.
void merge_into(ConfigValue& base, const ConfigValue& overlay) {
  ConfigTable* bt = base.as_table();
  const ConfigTable* ot = overlay.as_table();
  // Unless both sides are tables the overlay replaces the base, so arrays are swapped whole and
  // not joined. Base {a={x=1,y=2}} with overlay {a={y=3}} gives {a={x=1,y=3}}.
  if (!bt || !ot) {
    base = overlay;
    return;
  }
  for (const auto& [k, ov] : *ot) {
    auto it = bt->find(k);
    if (it == bt->end())
      bt->emplace(k, ov);
    else
      merge_into(it->second, ov);
  }
}

}  // namespace

ConfigValue deep_merge_toml(const ConfigValue& base, const ConfigValue& overlay) {
  // Decided before the copy below, so a base that would be replaced anyway is not copied.
  if (!base.is_table() || !overlay.is_table()) return overlay;
  ConfigValue out = base;
  merge_into(out, overlay);
  return out;
}

std::optional<ConfigValue> config_value_deep(const fs::path& start, const KeyPath& key) {
  std::optional<ConfigValue> acc;
  for (const auto& c : config_candidates(start)) {
    auto doc = read_document(c);
    if (!doc) continue;
    ConfigValue* v = walk_mut(*doc, key);
    if (!v) continue;
    // The document is this loop's own: what it holds is merged under the more
    // specific values in place and moved, never copied.
    if (acc) merge_into(*v, *acc);
    acc = std::move(*v);
  }
  return acc;
}

// Merges like config_value_deep but converts only the kept paths. A file that parses contributes
// at least an empty table even if it holds none of them, so nothing is returned only when no
// candidate could be read.
std::optional<ConfigValue> config_document_for(const fs::path& start, std::span<const KeyPath> keep) {
  std::optional<ConfigValue> acc;
  for (const auto& c : config_candidates(start)) {
    auto doc = read_toml(c);
    if (!doc) continue;
    ConfigValue kept{ConfigTable{}};
    for (const auto& key : keep) keep_path(*doc, key, *kept.as_table());
    // Candidates come most specific first, so what has been gathered so far is the overlay and
    // this file is the base.
    if (acc) merge_into(kept, *acc);
    acc = std::move(kept);
  }
  return acc;
}

// Each file is parsed at most once however many keys are asked for. The first file that has a key
// supplies its whole value, and tables are not merged across files.
std::vector<std::optional<ConfigValue>> config_lookups(const fs::path& start, std::span<const KeyPath> keys) {
  std::vector<std::optional<ConfigValue>> out(keys.size());
  size_t missing = keys.size();
  for (const auto& c : config_candidates(start)) {
    // Once every key has its value, the less specific files are not read at all.
    if (missing == 0) break;
    auto doc = read_toml(c);
    if (!doc) continue;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (out[i]) continue;
      if (const toml::node* n = walk_toml(*doc, keys[i])) {
        out[i] = from_toml(*n);
        --missing;
      }
    }
  }
  return out;
}

std::optional<ConfigTable> config_table_merged(const fs::path& start, const KeyPath& table) {
  ConfigTable out;
  bool contributed = false;
  for (const auto& c : config_candidates(start)) {
    auto doc = read_document(c);
    if (!doc) continue;
    const ConfigValue* v = walk(*doc, table);
    if (!v || !v->is_table()) continue;
    contributed = true;
    // emplace leaves an existing key alone, so the more specific file wins: {a=1} followed by
    // {a=2,b=3} gives {a=1,b=3}. Nested tables are taken whole from one file.
    for (const auto& [k, val] : *v->as_table()) out.emplace(k, val);
  }
  // An empty table found in some file still counts, so callers can tell it from a table that is
  // nowhere.
  if (!contributed) return std::nullopt;
  return out;
}

std::optional<std::string> scalar_to_string(const ConfigValue& v) {
  if (const std::string* s = v.as_string()) {
    // Strings are trimmed and only their ASCII letters are lowered, so " ON " becomes "on".
    std::string t = trim_unicode(*s);
    for (char& ch : t)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return t;
  }
  if (auto i = v.as_integer()) return std::to_string(*i);
  if (auto d = v.as_float()) {
    // Even the longest doubles in fixed notation need fewer than 400 characters. A whole number
    // has no fraction in this form, so 30.0 becomes "30" and positive_seconds can read it as an
    // integer.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
    std::string t(buf, r.ptr);
    if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
    return t;
  }
  if (auto b = v.as_bool()) return std::string(*b ? "true" : "false");
  return std::nullopt;
}

std::optional<std::string> resolve_agents_value(const fs::path& start, const std::string& key) {
  for (const auto& c : config_candidates(start)) {
    auto doc = read_document(c);
    if (!doc) continue;
    const ConfigValue* agents = doc->get("agents");
    if (!agents) continue;
    const ConfigValue* v = agents->get(key);
    if (!v) continue;
    // A table, array or date under the key has no text form, so the search goes on to the next
    // file, unlike config_lookup, which stops at any value.
    if (auto text = scalar_to_string(*v)) return text;
  }
  return std::nullopt;
}

uint64_t positive_seconds(const fs::path& start, const std::string& key, uint64_t fallback) {
  auto text = resolve_agents_value(start, key);
  if (!text) return fallback;
  auto n = jiv::text::parse_decimal<uint64_t>(*text);
  // An unusable value in the most specific file leads straight to the fallback; less specific
  // files are not tried again.
  if (!n || *n == 0) return fallback;
  return *n;
}

// Accepts a count of seconds as an integer or as text, or a number followed by a one-letter unit.
// Zero, negative, overflowing and other values give nothing.
std::optional<uint64_t> parse_duration_to_seconds(const ConfigValue& value) {
  auto positive = [](std::optional<int64_t> n) -> std::optional<uint64_t> {
    if (!n || *n <= 0) return std::nullopt;
    return static_cast<uint64_t>(*n);
  };
  if (auto i = value.as_integer()) return positive(*i);
  const std::string* s = value.as_string();
  if (!s) return std::nullopt;
  const std::string_view t = jiv::text::trim(*s, jiv::text::Blanks::Unicode);
  const jiv::text::DecimalForm signed_form{.plus = true, .minus = true, .leading_blanks = false};
  // Plain numbers are tried first, so "90" is 90 seconds and its last digit is not taken for a
  // unit.
  if (auto whole = jiv::text::parse_decimal<int64_t>(t, signed_form)) return positive(*whole);
  // Guards the back() below, which needs at least one character.
  if (t.empty()) return std::nullopt;
  const auto unit = time_text::unit_seconds(t.back());
  if (!unit) return std::nullopt;
  auto count = jiv::text::parse_decimal<int64_t>(t.substr(0, t.size() - 1), signed_form);
  int64_t product = 0;
  // If the unit stands for 60 seconds, a count of 5 gives 300. A product beyond int64 is refused
  // instead of wrapping around.
  if (!count || __builtin_mul_overflow(*count, static_cast<int64_t>(*unit), &product)) return std::nullopt;
  return positive(product);
}

// ---- state root ----

std::optional<fs::path> resolve_state_path(const std::string& value, const fs::path& base) {
  // Only the "~/" prefix means the home directory. A lone "~" or "~name/x" is an ordinary relative
  // path and lands under base.
  if (value.size() >= 2 && value.compare(0, 2, "~/") == 0) {
    auto h = env::var("HOME");
    if (!h) return std::nullopt;
    return fs::path(*h) / value.substr(2);
  }
  fs::path p(value);
  if (p.is_absolute()) return p;
  return base / p;
}

std::optional<fs::path> state_dir(const fs::path& start) {
  // Checked before the lookup, so no config file is read when the variable is set.
  if (auto v = env::nonempty("JIV_STATE_DIR")) return resolve_state_path(paths::display_lossy(fs::path(*v)), start);
  const auto configured = config_lookup(start, {"state_dir"});
  return state_dir(start, configured ? &*configured : nullptr);
}

std::optional<fs::path> state_dir(const fs::path& start, const ConfigValue* configured) {
  // Repeated here because this overload can be called directly with a value already looked up.
  if (auto v = env::nonempty("JIV_STATE_DIR")) return resolve_state_path(paths::display_lossy(fs::path(*v)), start);
  // A configured value that is not a string is passed over in favour of the user's root.
  if (const std::string* s = configured ? configured->as_string() : nullptr) return resolve_state_path(*s, start);
  return paths::user_state_root();
}

Result<fs::path, StoreFenceError> store_path_inside_state_root(const fs::path& p, std::string_view what) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  auto root = state_dir(cwd);
  if (!root)
    return Err(StoreFenceError{std::string(what) + " path " + p.string() + " cannot be checked: no state root"});
  // A relative path is anchored at the same directory that state_dir was asked about, so path and
  // root are judged from one place.
  fs::path abs = p.is_relative() ? cwd / p : p;
  if (!paths::lies_within(abs, *root))
    return Err(
        StoreFenceError{std::string(what) + " path " + p.string() + " lies outside the state root " + root->string()});
  return abs;
}

// The state_dir key is not consulted, so the directory does not vary with the project, and the
// variable's value is used as written, without "~/" expansion.
std::optional<fs::path> machine_locks_dir() {
  if (auto v = env::nonempty("JIV_STATE_DIR")) return fs::path(*v) / "locks";
  if (auto root = paths::user_state_root()) return *root / "locks";
  return std::nullopt;
}

int run_state_root_probe(std::span<const std::string>) {
  std::optional<fs::path> root;
  char buf[4096];
  // getcwd fails when the path does not fit the buffer, and the filesystem call in the other
  // branch has no such limit. If both fail, root stays empty and the probe exits with 1.
  if (::getcwd(buf, sizeof buf)) {
    root = state_dir(fs::path(buf));
  } else {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);  // a working directory longer than the buffer
    if (!ec) root = state_dir(cwd);
  }
  if (!root) {
    std::fputs("state-root: no resolvable state root (set JIV_STATE_DIR or HOME)\n", stderr);
    return 1;
  }
  std::string text = paths::display_lossy(*root);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace jiv::agents_config
