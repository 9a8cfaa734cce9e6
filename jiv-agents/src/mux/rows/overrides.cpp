/*
 * Builds the table of harness rows by parsing the packaged contract and laying the operator's
 * configuration files over it, then answers form lookups from it. Files are taken in order of
 * precedence, and each entry is checked, brought to one shape and merged into a copy, which
 * replaces the row only once it is accepted. A harness settled by one file is skipped in later
 * ones, whereas a rejected entry leaves the name open for the next file. The shared table is built
 * once, so edits to the files after that do not show in the running process.
 */
#include "mux/rows/overrides.h"

#include <mutex>
#include <set>

#include "base/text/text.h"
#include "harness/capabilities/harness_capabilities.h"
#include "home/paths/paths.h"
#include "mux/rows/host.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::agents_view {

namespace fs = std::filesystem;
using agents_config::ConfigTable;
using agents_config::ConfigValue;

namespace {

std::string shown_name(std::string_view name) { return harness_capabilities::quoted(name); }

// Moves a shorthand key (`attach`, `resume`) to its place under
// resume_strategy.forms; dropped when a step on the way is not a table.
void normalise_shorthand(ConfigTable& t, const std::string& key, const std::string& form) {
  auto it = t.find(key);
  if (it == t.end()) return;
  // The value is moved out before the erase, which invalidates the iterator.
  ConfigValue moved = std::move(it->second);
  t.erase(it);
  // An existing table is kept, so `attach` and `resume` in one entry end up side by side under the
  // same forms table.
  auto& rs = t.try_emplace("resume_strategy", ConfigTable{}).first->second;
  auto* rst = rs.as_table();
  if (!rst) return;
  auto& forms = rst->try_emplace("forms", ConfigTable{}).first->second;
  auto* ft = forms.as_table();
  // The assignment below replaces a form of the same name that the entry also spells out in full.
  if (!ft) return;
  (*ft)[form] = std::move(moved);
}

const ConfigValue* forms_of(const ConfigValue& row) {
  const auto* rs = row.get("resume_strategy");
  if (!rs || !rs->is_table()) return nullptr;
  const auto* forms = rs->get("forms");
  return forms && forms->is_table() ? forms : nullptr;
}

bool unsupported(const ConfigValue& form) {
  const auto* k = form.get("kind");
  return k && k->as_string() && *k->as_string() == "unsupported";
}

// The keys a project file may not set anywhere in a harness table: they choose
// the program a form runs.
bool sets_command(const ConfigValue& v) {
  // Nested tables are searched too, so tokens are found both under the `attach` shorthand and
  // under resume_strategy.forms, whichever spelling the file uses.
  const auto* t = v.as_table();
  if (!t) return false;
  for (const auto& [k, child] : *t) {
    if (k == "tokens" || k == "pre_exec" || k == "config_dir") return true;
    if (sets_command(child)) return true;
  }
  return false;
}

// The merged row's forms that are present must still parse; the attach form is
// checked first and a failure there ends the check.
std::optional<std::string_view> broken_form(const ConfigValue& merged) {
  const auto* forms = forms_of(merged);
  if (!forms) return std::nullopt;
  for (FormKind kind : {FormKind::Attach, FormKind::Resume}) {
    const auto* f = forms->get(std::string(form_key(kind)));
    if (!f || unsupported(*f)) continue;
    if (!parse_form(kind, *f)) return form_key(kind);
  }
  return std::nullopt;
}

// One form that parses, or is marked unsupported, is enough to add a harness. Another form that
// does not parse does not block the add; a lookup of it gives none.
bool add_is_parsable(const ConfigValue& table) {
  const auto* forms = forms_of(table);
  if (!forms) return false;
  for (FormKind kind : {FormKind::Attach, FormKind::Resume}) {
    const auto* f = forms->get(std::string(form_key(kind)));
    if (!f) continue;
    if (parse_form(kind, *f) || unsupported(*f)) return true;
  }
  return false;
}

std::optional<fs::path> project_file() {
  if (auto pwd = env::var("PWD")) return fs::path(*pwd) / ".jiv" / "config.toml";
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd / ".jiv" / "config.toml";
}

}  // namespace

std::optional<std::string> read_config_text(const fs::path& p) {
  // A configuration file is a few kilobytes; anything this large is not one.
  constexpr size_t kConfigCap = 4 * 1024 * 1024;
  auto text = safe_read::read_regular(p, kConfigCap);
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::vector<OverrideFile> override_files() {
  std::vector<OverrideFile> out;
  // The project file goes first because the first accepted entry for a harness wins.
  if (auto p = project_file()) out.push_back({*p, true});
  // The global file is a sibling of the settings file: /etc/jiv/settings.yaml leads to
  // /etc/jiv/config.toml. An empty variable counts as unset, and without HOME either, only the
  // project file remains.
  if (auto g = env::nonempty("JIV_GLOBAL_SETTINGS_PATH"))
    out.push_back({fs::path(*g).parent_path() / "config.toml", false});
  else if (auto home = env::var("HOME"))
    out.push_back({fs::path(*home) / ".jiv" / "config.toml", false});
  return out;
}

void merge_field(ConfigValue& target, const ConfigValue& overlay) {
  target = agents_config::deep_merge_toml(target, overlay);
}

bool override_keys_are_bundled_vocabulary(std::string_view shown_path, std::string_view name, const ConfigValue& row,
                                          const ConfigValue& override_table) {
  std::vector<std::string> unknown;
  const auto* rt = row.as_table();
  if (const auto* ot = override_table.as_table())
    for (const auto& [k, v] : *ot) {
      // Once the shorthands are normalised they appear here as resume_strategy, so a row lacking
      // that key rejects them under that name.
      if (k == "attach" || k == "resume") continue;
      if (!rt || !rt->contains(k)) unknown.push_back(k);
    }
  if (unknown.empty()) return true;
  warn(std::string(shown_path) + ": harness " + shown_name(name) +
       " override rejected: unknown keys: " + text::join(unknown, ", "));
  return false;
}

void apply_row_overrides(Rows& rows, const std::vector<OverrideFile>& files) {
  std::set<std::string> seen;
  for (const auto& file : files) {
    auto text = read_config_text(file.path);
    // A file that cannot be read is passed over without a warning; one that reads but is not TOML
    // gets a line.
    if (!text) continue;
    std::string shown = paths::display_lossy(file.path);
    auto doc = agents_config::parse_document(*text);
    if (!doc) {
      warn(shown + ": invalid TOML");
      continue;
    }
    const auto* harness = doc->get("harness");
    const auto* entries = harness ? harness->as_table() : nullptr;
    if (!entries) continue;
    for (const auto& [name, value] : *entries) {
      if (seen.contains(name) || !value.is_table()) continue;
      if (file.project && sets_command(value)) {
        warn(shown + ": harness " + shown_name(name) +
             " override rejected: project files may not set tokens, pre_exec or config_dir");
        // The name is not marked as seen, so a global entry for the same harness can still apply.
        continue;
      }
      // Works on a copy, since the parsed document is const and the shorthands have to be moved.
      // This must precede the key check and the merge, which expect the full layout.
      ConfigValue over = value;
      normalise_shorthand(*over.as_table(), "attach", "interactive_attach");
      normalise_shorthand(*over.as_table(), "resume", "interactive_resume");
      auto it = rows.find(name);
      if (it != rows.end()) {
        if (!override_keys_are_bundled_vocabulary(shown, name, it->second, over)) continue;
        // Merging into a copy leaves the current row whole if the result turns out to be broken.
        ConfigValue merged = it->second;
        merge_field(merged, over);
        if (auto bad = broken_form(merged)) {
          warn(shown + ": harness " + shown_name(name) + " override rejected: the merged " + std::string(*bad) +
               " form no longer parses");
          continue;
        }
        it->second = std::move(merged);
        seen.insert(name);
      } else if (add_is_parsable(over)) {
        rows.emplace(name, std::move(over));
        seen.insert(name);
      } else {
        warn(shown + ": harness " + shown_name(name) + " add rejected: no parsable form block");
      }
    }
  }
}

void apply_row_overrides(Rows& rows) { apply_row_overrides(rows, override_files()); }

// Initialisation of the local static runs once even with concurrent first callers. The table is
// never freed, so references into it stay valid until the process ends. If the packaged text does
// not parse, the table starts empty and overrides can only add rows.
const Rows& resolved_rows() {
  static const Rows* rows = [] {
    auto* out = new Rows();
    if (auto doc = agents_config::parse_document(harness_capabilities::packaged_text()))
      if (const auto* h = doc->get("harness"); h && h->as_table()) *out = *h->as_table();
    apply_row_overrides(*out);
    return out;
  }();
  return *rows;
}

std::optional<AttachForm> declared_form(FormKind kind, std::string_view harness) {
  return declared_form_in(resolved_rows(), kind, harness);
}

std::optional<AttachForm> declared_form_in(const Rows& rows, FormKind kind, std::string_view harness) {
  auto it = rows.find(std::string(harness));
  if (it == rows.end()) return std::nullopt;
  const auto* forms = forms_of(it->second);
  if (!forms) return std::nullopt;
  const auto* f = forms->get(std::string(form_key(kind)));
  if (!f || !f->is_table()) return std::nullopt;
  return parse_form(kind, *f);
}

}  // namespace jiv::agents_view
