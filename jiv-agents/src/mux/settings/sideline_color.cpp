/*
 * Folds the config files into one palette and answers which colour a lane gets. palette() builds
 * the tables on first use and publishes them behind a shared mutex; reload_palette() drops them.
 * Lookups take a palette as an argument, so a caller can resolve many rows against one consistent
 * snapshot. Colours stay as text in the tables and are parsed when a row is resolved.
 */
#include "mux/settings/sideline_color.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "mux/settings/config_lookup.h"
#include "mux/settings/theme.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::sideline_color {

namespace {

// 4 << 20 is 4194304, the size limit handed to the reader for one file.
constexpr std::size_t kFileCap = 4u << 20;

SidelinePalette empty_palette() {
  SidelinePalette p;
  for (const char* axis : kAxes) p.tables.emplace_back(axis, ColorTable{});
  return p;
}

// Guards the pointer alone. The palette behind it is const, so holders read it without the lock.
std::shared_mutex pal_mu;
std::shared_ptr<const SidelinePalette> pal;

// Needs a palette whose tables are filled, since back() on an empty vector is undefined;
// fold_palette sees to that first. The last table is the row table because kAxes ends with it.
ColorTable& table_of(SidelinePalette& p, std::string_view axis) {
  for (auto& [name, table] : p.tables)
    if (name == axis) return table;
  return p.tables.back().second;
}

}  // namespace

const ColorTable& SidelinePalette::table(std::string_view axis) const {
  // Static, so the returned reference stays valid when a default-constructed palette has no tables
  // at all.
  static const ColorTable none;
  const std::pair<std::string, ColorTable>* row = nullptr;
  for (const auto& t : tables) {
    if (t.first == axis) return t.second;
    if (t.first == "row") row = &t;
  }
  return row ? row->second : none;
}

void fold_palette(SidelinePalette& into, std::string_view file_text) {
  // A default-constructed palette has no tables yet. The assignment replaces the whole object, so
  // its routing rows and layout start from their defaults too.
  if (into.tables.empty()) into = empty_palette();
  auto doc = agents_config::parse_document(file_text);
  if (!doc) return;
  // A file without routing rows keeps the earlier file's; one with rows replaces them.
  if (const auto* routing = doc->get("routing"); routing && routing->is_table())
    if (const auto* models = routing->get("models"); models && models->is_array()) {
      // Clearing happens as soon as the array exists, so an empty models array also drops the
      // earlier file's rows.
      into.routing.clear();
      for (const auto& e : *models->as_array()) {
        if (!e.is_table()) continue;
        // A missing field and one that is not a string both become the empty text, which
        // resolve_with treats as no condition.
        auto field = [&](const char* k) {
          const auto* v = e.get(k);
          const std::string* s = v ? v->as_string() : nullptr;
          return s ? *s : std::string();
        };
        into.routing.push_back(RoutingRow{field("name"), field("harness"), field("model"), field("route"),
                                          field("account"), field("color")});
      }
    }
  const auto* sideline = doc->get("sideline");
  if (sideline && sideline->is_table())
    if (const auto* layout = sideline->get("layout"); layout && layout->as_string())
      into.layout = parse_layout(*layout->as_string());
  const auto* colors = sideline && sideline->is_table() ? sideline->get("colors") : nullptr;
  if (!colors || !colors->is_table()) return;
  for (const char* axis : kAxes) {
    const auto* t = colors->get(axis);
    if (!t || !t->is_table()) continue;
    ColorTable& dst = table_of(into, axis);
    for (const auto& [key, v] : *t->as_table()) {
      const std::string* text = v.as_string();
      if (!text) continue;
      // A known key is overwritten in place and keeps its position: codex, pi followed by a file
      // with agy, codex gives codex, pi, agy.
      auto at = std::find_if(dst.begin(), dst.end(), [&](const auto& e) { return e.first == key; });
      if (at != dst.end())
        at->second = *text;
      else
        dst.emplace_back(key, *text);
    }
  }
}

std::vector<std::filesystem::path> palette_files() {
  std::vector<std::filesystem::path> out;
  if (auto g = mux_config::global_config_toml()) out.push_back(*g);
  std::filesystem::path dir;
  if (auto pwd = env::var("PWD")) {
    dir = *pwd;
  } else {
    std::error_code ec;
    dir = std::filesystem::current_path(ec);
    if (ec) dir = ".";
  }
  out.push_back(dir / ".jiv" / "config.toml");
  return out;
}

std::shared_ptr<const SidelinePalette> palette() {
  {
    std::shared_lock lock(pal_mu);
    if (pal) return pal;
  }
  // Files are read with no lock held, so a slow disk does not block threads that use the mutex.
  // Two callers that both find no palette may each build one.
  SidelinePalette built = empty_palette();
  for (const auto& file : palette_files())
    if (auto text = safe_read::read_regular(file, kFileCap)) fold_palette(built, *text);
  auto shared = std::make_shared<const SidelinePalette>(std::move(built));
  std::unique_lock lock(pal_mu);
  pal = shared;
  return shared;
}

void reload_palette() {
  std::unique_lock lock(pal_mu);
  pal.reset();
}

namespace {

// Text that is no valid colour gives nothing, just like a missing key, so the caller moves on to
// its next rule.
std::optional<proto::Color> table_color(const SidelinePalette& p, std::string_view axis, std::string_view key) {
  if (auto text = current_lane_color(p, axis, key)) return theme::parse_color(*text);
  return std::nullopt;
}

bool lower_in(std::string_view token, std::initializer_list<std::string_view> family) {
  for (std::string_view f : family)
    if (token == f) return true;
  return false;
}

}  // namespace

std::optional<proto::Color> resolve_with(const SidelinePalette& p, const std::optional<std::string>& harness,
                                         const std::optional<std::string>& model,
                                         const std::optional<std::string>& route,
                                         const std::optional<std::string>& account) {
  auto holds = [](const std::string& want, const std::optional<std::string>& given) {
    return want.empty() || (given && *given == want);
  };
  for (const RoutingRow& r : p.routing) {
    // Without this check a row that sets no condition would match every lane and end the search.
    if (r.harness.empty() && r.model.empty() && r.route.empty() && r.account.empty()) continue;
    if (!holds(r.harness, harness) || !holds(r.model, model) || !holds(r.route, route) || !holds(r.account, account))
      continue;
    // An empty colour does not parse, so such a row falls through to its name in the row table.
    if (auto c = theme::parse_color(r.color)) return c;
    if (auto c = table_color(p, "row", r.name)) return c;
    break;  // the first matching row decides the routing rule, colour or not
  }
  if (model)
    if (auto c = table_color(p, "model", *model)) return c;
  if (route) {
    if (auto c = table_color(p, "route", *route)) return c;
    // The built-in route colour comes before the configured harness table: with codex set to red,
    // a codex lane on route anthropic is still cyan.
    if (auto c = builtin_color("route", *route)) return c;
  }
  if (!harness) return std::nullopt;
  if (auto c = table_color(p, "harness", *harness)) return c;
  return builtin_color("harness", *harness);
}

// Keys are compared exactly and on their own axis. A harness that is not listed, such as claude,
// has no built-in colour.
std::optional<proto::Color> builtin_color(std::string_view axis, std::string_view key) {
  struct Builtin {
    std::string_view axis, key, colour;
  };
  static constexpr Builtin kBuiltins[] = {
      {"harness", "pi", "light_yellow"},    {"harness", "agy", "yellow"},    {"harness", "codex", "blue"},
      {"harness", "cursor", "light_blue"},  {"harness", "opencode", "light_magenta"},
      {"route", "zai", "green"},            {"route", "openai", "blue"},     {"route", "anthropic", "cyan"},
      {"route", "openrouter", "magenta"},
  };
  for (const Builtin& b : kBuiltins)
    if (b.axis == axis && b.key == key) return theme::parse_color(b.colour);
  return std::nullopt;
}

Layout parse_layout(const std::optional<std::string>& text) {
  if (!text) return Layout::Card;
  return mux_config::ascii_lower(text::trim(*text)) == "list" ? Layout::List : Layout::Card;
}

std::optional<std::string> deviation_token(const std::optional<std::string>& harness,
                                           const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  const size_t dash = model->find('-');
  // Without a dash, find returns npos and substr takes the whole model. "Opus-4" gives "opus",
  // which is claude's own family and therefore hidden; "glm-5" under claude gives "glm".
  std::string token = mux_config::ascii_lower(text::trim(std::string_view(*model).substr(0, dash)));
  // A model such as " -x" has only blanks before its dash and so names no family.
  if (token.empty()) return std::nullopt;
  if (harness) {
    if (*harness == "claude" && lower_in(token, {"claude", "opus", "sonnet", "haiku", "fable"})) return std::nullopt;
    if (*harness == "codex" && lower_in(token, {"gpt", "codex"})) return std::nullopt;
    if (*harness == "agy" && lower_in(token, {"gemini"})) return std::nullopt;
  }
  return token;
}

// Returns the text as configured, without checking that it parses: "indexed(300)" is returned here
// although resolve_with finds no colour in it.
std::optional<std::string> current_lane_color(const SidelinePalette& p, std::string_view axis, std::string_view key) {
  for (const auto& [k, colour] : p.table(axis))
    if (k == key) return colour;
  return std::nullopt;
}

std::string merged_axis_json(const ColorTable& table, std::string_view key, std::string_view colour) {
  // The writer would put U+FFFD for bad bytes: a key other than the one asked for.
  if (!text::valid_utf8(key) || !text::valid_utf8(colour)) return {};
  for (const auto& [k, c] : table)
    if (!text::valid_utf8(k) || !text::valid_utf8(c)) return {};
  try {
    json_text::Json out = json_text::Json::object();
    // The old entry is left out and added again after the loop, so a recoloured key moves to the
    // end: codex, pi with codex chosen becomes pi, codex.
    for (const auto& [k, c] : table)
      if (k != key) out[k] = c;
    out[std::string(key)] = std::string(colour);
    return json_text::compact_dumps(out, false);
  } catch (const json_text::Json::exception&) {
    // Text that is not UTF-8 cannot be written as JSON.
    return {};
  }
}

}  // namespace jiv::sideline_color
