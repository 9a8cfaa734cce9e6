/*
 * Flattens TOML documents into maps from dotted key to value and answers configuration questions
 * from them. The embedded reference is parsed once into a function static and supplies the known
 * keys and their defaults, while the project and global files are read again on each call. For the
 * listing, classify accepts the words, run resolves the two paths and inventory merges the maps,
 * project over global over default. The single-key lookups also go through read_flat, but they
 * absorb its errors where the listing stops at the first one.
 */
#include "install/config_defaults/config_defaults.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <iostream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "history/model_catalog/model_catalog.h"
#include "os/env/env.h"
#include "base/text/text.h"
#include "install/config_defaults/toml_flat.h"

namespace jiv::embedded {
extern const std::string_view config_example_toml;
}

namespace jiv::config_defaults {

namespace {

bool listing_flag(std::string_view w) { return w == "--defaults" || w == "--json" || w == "-J"; }

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

const char* type_tag(const toml::node& v) {
  switch (v.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "none";
  }
}

std::string toml_text(const toml::node& v) {
  std::ostringstream out;
  v.visit([&](const auto& n) { out << n; });
  return out.str();
}

}  // namespace

// Recurses into tables with the joined key as the new prefix, so a table leaves no entry of its
// own and an empty one leaves nothing. An array is stored whole, even when its elements are
// tables. Entries already in `out` stay unless a key repeats.
void flatten(const toml::table& table, const std::optional<std::string>& prefix, FlatMap& out) {
  for (auto&& [k, v] : table) {
    const std::string key = prefix ? *prefix + "." + std::string(k.str()) : std::string(k.str());
    if (const auto* t = v.as_table())
      flatten(*t, key, out);
    else
      out.insert_or_assign(key, value_of(v));
  }
}

std::string render(const toml::node& v) {
  if (const auto* s = v.as_string()) return s->get();
  if (const auto* i = v.as_integer()) return std::to_string(i->get());
  // The shortest form is printed, so the float 8.0 gives "8" just like the integer 8; only the
  // canonical text tells them apart.
  if (const auto* f = v.as_floating_point()) return fmt::format("{}", f->get());
  if (const auto* b = v.as_boolean()) return b->get() ? "true" : "false";
  if (const auto* a = v.as_array()) {
    std::string out;
    for (std::size_t i = 0; i < a->size(); ++i) out += (i ? "," : "") + render(*a->get(i));
    return out;
  }
  if (v.is_table()) return {};
  return toml_text(v);
}

Value value_of(const toml::node& v) {
  Value out;
  out.rendered = render(v);
  // The type tag keeps the integer 8 unequal to the float 8.0, although both render as "8".
  out.canonical = std::string(type_tag(v)) + ":" + toml_text(v);
  if (const auto* s = v.as_string()) out.text = s->get();
  return out;
}

Result<Value, std::string> parse_value(std::string_view toml_text_of_value) {
  try {
    const auto doc = toml::parse("v = " + std::string(toml_text_of_value));
    const auto* v = doc.get("v");
    if (!v) return Err(std::string("no value"));
    return value_of(*v);
  } catch (const toml::parse_error& e) {
    return Err(std::string(e.description()));
  }
}

// Makes two passes over the reference: the parser collects the keys that have values, then a line
// scan collects the unset ones, which stand in TOML comments and so never reach the parsed table.
// The result lives until the program ends, so callers may hold references into it.
const Example& example_inventory() {
  static const Example example = [] {
    Example ex;
    // The reference is part of the build and its tests parse it; a fault here is a build fault.
    flatten(toml::parse(embedded::config_example_toml), std::nullopt, ex.defaults);
    std::string section;
    std::string_view rest = embedded::config_example_toml;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view raw = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      const std::string line = trimmed(raw);
      if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
        section = line.substr(1, line.size() - 2);
        continue;
      }
      if (!line.starts_with("# ")) continue;
      // Under [mux.restore], the line `# policy = <unset>` matches at index 8, the six characters
      // from index 2 are "policy", and the key stored is mux.restore.policy.
      const auto at = line.find(" = <unset>", 2);
      if (at == std::string::npos) continue;
      const std::string key = trimmed(std::string_view(line).substr(2, at - 2));
      if (key.empty() || key.find(' ') != std::string::npos) continue;
      ex.unset.push_back(section.empty() ? key : section + "." + key);
    }
    return ex;
  }();
  return example;
}

Result<std::optional<FlatMap>, std::string> read_flat(const fs::path& path) {
  const auto unreadable = [&](int err) { return fmt::format("{}: cannot be read ({})", path.string(), std::strerror(err)); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means a parent in the path is not a directory, so the file cannot exist either; both
    // cases yield an empty optional rather than an error.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FlatMap>{};
    return Err(unreadable(errno));
  }
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved first.
      const int err = errno;
      ::close(fd);
      return Err(unreadable(err));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  try {
    const auto doc = toml::parse(text, path.string());
    // An empty file still yields a map, which tells it apart from a missing one.
    FlatMap out;
    flatten(doc, std::nullopt, out);
    return std::optional<FlatMap>(std::move(out));
  } catch (const toml::parse_error& e) {
    return Err(fmt::format("{}: not valid TOML ({})", path.string(), e.description()));
  }
}

Result<std::vector<Row>, std::string> inventory(const std::optional<fs::path>& global,
                                                 const std::optional<fs::path>& project) {
  const Example& ex = example_inventory();
  FlatMap gmap, pmap;
  // The global file is read first, so its error is the one reported when both are bad. A missing
  // file leaves its map empty.
  for (auto [path, into] : {std::pair{&global, &gmap}, std::pair{&project, &pmap}}) {
    if (!*path) continue;
    auto flat = read_flat(**path);
    if (!flat) return Err(flat.error());
    if (*flat) *into = std::move(**flat);
  }
  // Only reference keys make rows; a file's unknown keys are dropped. The set also gives the rows
  // their sorted order.
  std::set<std::string> keys(ex.unset.begin(), ex.unset.end());
  for (const auto& [k, _] : ex.defaults) keys.insert(k);
  std::vector<Row> rows;
  for (const auto& k : keys) {
    Row r;
    r.key = k;
    const auto d = ex.defaults.find(k);
    r.default_text = d == ex.defaults.end() ? "unset" : d->second.rendered;
    if (auto p = pmap.find(k); p != pmap.end()) {
      r.value = p->second.rendered;
      r.source = "project";
    } else if (auto g = gmap.find(k); g != gmap.end()) {
      r.value = g->second.rendered;
      r.source = "global";
    } else {
      r.value = r.default_text;
      r.source = "default";
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

bool differs(std::string_view key, const Value& value) {
  const Example& ex = example_inventory();
  // An unset key has no default to equal, so whatever value is given differs.
  if (std::find(ex.unset.begin(), ex.unset.end(), key) != ex.unset.end()) return true;
  const auto d = ex.defaults.find(std::string(key));
  return d == ex.defaults.end() || !(d->second == value);
}

fs::path repo_root() {
  if (auto given = env::nonempty("JIV_REPO_ROOT")) return fs::path(*given);
  std::error_code ec;
  fs::path start = fs::current_path(ec);
  if (ec) start = ".";
  // From /a/b this tries /a/b, /a and then /. The root is its own parent, which ends the walk; a
  // start of "." ends at the empty path.
  for (fs::path d = start;; d = d.parent_path()) {
    std::error_code e;
    // Any entry counts: a linked worktree's `.git` is a pointer file.
    if (fs::exists(fs::symlink_status(d / ".git", e))) return d;
    if (d.empty() || d == d.parent_path()) break;
  }
  return ".";
}

fs::path project_config_path() { return repo_root() / ".jiv" / "config.toml"; }

fs::path global_config_path() { return model_catalog::state_dir() / "config.toml"; }

namespace key_set {
bool file_sets(const fs::path& path, std::string_view key) {
  auto flat = read_flat(path);
  // Unlike file_value, a failed read answers true here, so a true result does not prove that the
  // key is there.
  if (!flat) return true;
  return *flat && (*flat)->contains(std::string(key));
}
}  // namespace key_set

namespace lookup {
std::optional<std::string> file_value(const fs::path& path, std::string_view key) {
  auto flat = read_flat(path);
  if (!flat || !*flat) return std::nullopt;
  const auto it = (*flat)->find(std::string(key));
  if (it == (*flat)->end()) return std::nullopt;
  return it->second.text;
}
}  // namespace lookup

// A project value that is not a string, or a project file that fails to read, falls through to the
// global file. The listing behaves otherwise: there a project value of whatever type wins.
std::optional<std::string> lookup_key(std::string_view key) {
  if (auto v = lookup::file_value(project_config_path(), key)) return v;
  return lookup::file_value(global_config_path(), key);
}

std::optional<std::vector<std::string>> classify(std::span<const std::string> a) {
  if (a.size() < 3 || a[0] != "config" || a[1] != "get") return std::nullopt;
  bool defaults = false;
  for (const auto& w : a) {
    if (!text::valid_utf8(w)) return std::nullopt;
  }
  for (std::size_t i = 2; i < a.size(); ++i) {
    if (!listing_flag(a[i])) return std::nullopt;
    defaults = defaults || a[i] == "--defaults";
  }
  if (!defaults) return std::nullopt;
  return std::vector<std::string>(a.begin() + 2, a.end());
}

int run(std::span<const std::string> words) {
  bool json = false;
  for (const auto& w : words) {
    if (!listing_flag(w)) {
      std::fputs("usage: jiv config get --defaults [--json]\n", stderr);
      return 2;
    }
    json = json || w == "--json" || w == "-J";
  }
  // Rows are complete before printing starts, so a failure leaves stdout empty and goes to stderr
  // with code 2.
  auto rows = inventory(global_config_path(), project_config_path());
  if (!rows) {
    std::fprintf(stderr, "jiv config get --defaults: %s\n", rows.error().c_str());
    return 2;
  }
  if (json) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& r : *rows)
      arr.push_back({{"key", r.key}, {"default", r.default_text}, {"value", r.value}, {"source", r.source}});
    std::cout << arr.dump(2) << "\n";
  } else {
    // Widths are minimums: a longer text is kept whole and shifts the rest of its line.
    std::cout << fmt::format("{:<44} {:<26} {:<26} source\n", "key", "default", "value");
    for (const auto& r : *rows)
      std::cout << fmt::format("{:<44} {:<26} {:<26} {}\n", r.key, r.default_text, r.value, r.source);
  }
  std::cout.flush();
  return 0;
}

}  // namespace jiv::config_defaults
