/*
 * Replaces a Codex family name in a routing payload with the newest catalog model of that family,
 * and reports rows that pin an older one. resolve_payload first looks for a Codex row, then loads
 * a catalog, rewrites a copy of the payload and stores the catalog in that copy, so a second pass
 * reads the stored slugs instead of the cache file. Rows changed by resolve_row carry a "family"
 * member, and drift_lines skips rows that have one. Versions are compared as lists of numbers, not
 * as text.
 */
#include "routing/route_gather/model_family.h"

#include <algorithm>

#include "base/text/text.h"
#include "drivers/codex/codex_store.h"
#include "os/safe_read/safe_read.h"

namespace jiv::model_family {

namespace {

// The cache lists a few hundred models; the cap only keeps a wrong file from
// being read whole.
constexpr std::size_t kCatalogCap = 8 * safe_read::kMiB;
constexpr std::string_view kPayloadSource = "payload codex_catalog";

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

// A non-object, a missing key and a value that is not a string all read as empty, so callers treat
// absent and malformed alike.
std::string str_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// -1, 0 or 1 as `a` is older than, equal to or newer than `b`; a missing component is 0.
int compare_versions(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  // Components compare as numbers from the left: {5,10} is newer than {5,9}, and {5,1} equals
  // {5,1,0} because the short list is padded with 0.
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint32_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool is_slug(std::string_view model, const Catalog& catalog) {
  return std::find(catalog.slugs.begin(), catalog.slugs.end(), model) != catalog.slugs.end();
}

std::string family_note(std::string_view label, std::string_view model, std::string_view target,
                        const Catalog& catalog) {
  return "slot family " + std::string(label) + " " + std::string(model) + " -> " + std::string(target) +
         " (codex models_cache.json fetched " + catalog.fetched_at + ")";
}

bool any_codex(const Json& list, const char* key) {
  // Iterating an object visits its member values, so one loop serves both declared_rows, keyed by
  // name, and the two lists. The value must be exactly "codex"; blanks around it are not trimmed
  // here.
  if (!list.is_array() && !list.is_object()) return false;
  for (const auto& e : list)
    if (e.is_object())
      if (auto it = e.find(key); it != e.end() && it->is_string() && *it == "codex") return true;
  return false;
}

}  // namespace

Result<Catalog, std::string> load_catalog_at(const std::filesystem::path& path) {
  const std::string shown = path.string();
  auto text = safe_read::read_regular(path, kCatalogCap);
  if (!text) return Err(shown + ": " + text.error().message());
  std::string error;
  auto doc = json_text::parse(*text, &error);
  if (!doc) return Err(shown + ": " + error);
  // A document that is not an object gets end() here, and the next line reports it with the same
  // error as a missing or non-list "models".
  auto models = doc->is_object() ? doc->find("models") : doc->end();
  if (!doc->is_object() || models == doc->end() || !models->is_array()) return Err(shown + ": no models list");
  Catalog c;
  c.source = shown;
  c.fetched_at = str_member(*doc, "fetched_at");
  for (const auto& m : *models) {
    // A malformed entry is skipped and the rest of the file still loads, unlike a payload catalog,
    // where one slug that is not a string fails the whole load.
    if (!m.is_object()) continue;
    auto slug = m.find("slug");
    if (slug == m.end() || !slug->is_string()) continue;
    if (auto v = m.find("visibility"); v != m.end() && v->is_string() && *v == "hide") continue;
    c.slugs.push_back(slug->get<std::string>());
  }
  return c;
}

Result<Catalog, std::string> load_catalog(const Json& payload) {
  // Presence alone selects the payload's catalog: a codex_catalog of null is an error and does not
  // fall back to the cache file.
  auto given = payload.is_object() ? payload.find("codex_catalog") : payload.end();
  if (!payload.is_object() || given == payload.end()) {
    auto home = codex_store::codex_home();
    if (!home) return Err(std::string("no codex home: CODEX_HOME and HOME are both unset"));
    return load_catalog_at(*home / "models_cache.json");
  }
  if (!given->is_object()) return Err(std::string("<payload codex_catalog>: expected an object with fetched_at and slugs"));
  auto slugs = given->find("slugs");
  if (slugs == given->end() || !slugs->is_array()) return Err(std::string("<payload codex_catalog>: slugs must be a list"));
  Catalog c;
  c.source = std::string(kPayloadSource);
  c.fetched_at = str_member(*given, "fetched_at");
  for (const auto& s : *slugs) {
    if (!s.is_string()) return Err(std::string("<payload codex_catalog>: slugs must be strings"));
    c.slugs.push_back(s.get<std::string>());
  }
  return c;
}

std::optional<std::pair<std::vector<std::uint32_t>, std::string>> version_and_family(std::string_view name) {
  if (name.substr(0, 4) != "gpt-") return std::nullopt;
  const std::string_view rest = name.substr(4);
  // The family is the text after the last dash, so "gpt-5.1-codex-max" splits into "5.1-codex" and
  // "max" and then fails the digit test below.
  const auto dash = rest.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view version = rest.substr(0, dash), family = rest.substr(dash + 1);
  if (version.empty() || family.empty()) return std::nullopt;
  std::vector<std::uint32_t> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = version.find('.', start);
    // Without a further dot the count is npos, which takes the rest of the version.
    const std::string_view part = version.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // The empty test rejects "5..1" and a leading or trailing dot.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Digits can still overflow: 4294967295 fits in 32 bits, 4294967296 does not and rejects the
    // whole name.
    auto n = text::parse_decimal<std::uint32_t>(part);
    if (!n) return std::nullopt;
    parts.push_back(*n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return std::make_pair(std::move(parts), std::string(family));
}

std::optional<std::string> newest_in_family(std::string_view family, const Catalog& catalog) {
  std::optional<std::string> best;
  std::vector<std::uint32_t> best_version;
  for (const auto& slug : catalog.slugs) {
    auto vf = version_and_family(slug);
    if (!vf || vf->second != family) continue;
    // The strict comparison keeps the earlier slug when versions are equal. best_version has a
    // meaning only once best is set.
    if (!best || compare_versions(vf->first, best_version) > 0) {
      best = slug;
      best_version = vf->first;
    }
  }
  return best;
}

std::optional<std::string> family_target(std::string_view model, const Catalog& catalog) {
  const std::string m = trimmed(model);
  // A name the catalog lists is a concrete model and stays as it is, so resolving an already
  // resolved value changes nothing.
  if (m.empty() || is_slug(m, catalog)) return std::nullopt;
  return newest_in_family(m, catalog);
}

void resolve_row(Json& row, std::string_view label, const Catalog& catalog, std::vector<std::string>& notes) {
  if (!row.is_object() || trimmed(str_member(row, "harness")) != "codex") return;
  const std::string model = trimmed(str_member(row, "model"));
  auto target = family_target(model, catalog);
  if (!target) return;
  // The model and the "family" mark are written together; without the mark drift_lines would treat
  // the row as a pinned model.
  row["model"] = *target;
  row["family"] = model;
  notes.push_back(family_note(label, model, *target, catalog));
}

std::pair<Json, std::vector<std::string>> resolve_payload(const Json& payload) {
  std::vector<std::string> notes;
  if (!payload.is_object()) return {payload, notes};
  const Json* declared = payload.contains("declared_rows") ? &payload["declared_rows"] : nullptr;
  const Json* inventory = payload.contains("inventory") ? &payload["inventory"] : nullptr;
  const Json* rows = inventory && inventory->is_object() && inventory->contains("rows") ? &(*inventory)["rows"] : nullptr;
  const Json* lanes = payload.contains("lanes_raw") ? &payload["lanes_raw"] : nullptr;
  // This test comes before load_catalog so that a payload without Codex touches no file and gets
  // no note. Each list must also have the shape the rewriting below expects.
  const bool codex = (declared && declared->is_object() && any_codex(*declared, "harness")) ||
                     (rows && rows->is_array() && any_codex(*rows, "harness")) ||
                     (lanes && lanes->is_array() && any_codex(*lanes, "provider"));
  if (!codex) return {payload, notes};
  auto catalog = load_catalog(payload);
  if (!catalog) {
    // A failed load is not fatal: the payload goes back unchanged, without a codex_catalog, and
    // the note carries the reason.
    notes.push_back("slot family catalog unreadable (" + catalog.error() +
                    "); codex model values pass through verbatim");
    return {payload, notes};
  }
  Json out = payload;
  if (auto d = out.find("declared_rows"); d != out.end() && d->is_object())
    for (auto it = d->begin(); it != d->end(); ++it) resolve_row(*it, it.key(), *catalog, notes);
  if (auto inv = out.find("inventory"); inv != out.end() && inv->is_object())
    if (auto r = inv->find("rows"); r != inv->end() && r->is_array())
      for (auto& row : *r) resolve_row(row, str_member(row, "name"), *catalog, notes);
  if (auto l = out.find("lanes_raw"); l != out.end() && l->is_array()) {
    std::string base = "agents.profiles";
    if (auto rb = out.find("rung_base"); rb != out.end() && rb->is_string()) base = rb->get<std::string>();
    for (std::size_t i = 0; i < l->size(); ++i) {
      Json& lane = (*l)[i];
      if (!lane.is_object() || !lane.contains("provider") || lane["provider"] != "codex") continue;
      const std::string model = trimmed(str_member(lane, "model"));
      auto target = family_target(model, *catalog);
      if (!target) continue;
      // A lane gets no "family" member; the name it had before survives only in the note.
      lane["model"] = *target;
      // The index counts every element of lanes_raw, including those skipped above, so it matches
      // the position in the list.
      notes.push_back(family_note(base + ".lanes[" + std::to_string(i) + "]", model, *target, *catalog));
    }
  }
  // Replaces a catalog that came with the payload; its source then reads "payload codex_catalog".
  out["codex_catalog"] =
      Json{{"source", catalog->source}, {"fetched_at", catalog->fetched_at}, {"slugs", catalog->slugs}};
  return {out, notes};
}

std::vector<std::string> drift_lines(const Json& rows, const Catalog& catalog) {
  std::vector<std::string> out;
  if (!rows.is_array()) return out;
  for (const auto& row : rows) {
    // The presence of "family" is what counts, so even a null value exempts the row.
    if (!row.is_object() || row.contains("family")) continue;
    if (trimmed(str_member(row, "harness")) != "codex") continue;
    const std::string model = trimmed(str_member(row, "model"));
    auto vf = version_and_family(model);
    // A pinned model that does not parse or that the catalog does not list gives no line, even
    // when newer models of its family exist.
    if (!vf || !is_slug(model, catalog)) continue;
    auto newest = newest_in_family(vf->second, catalog);
    if (!newest) continue;
    // newest_in_family returns only slugs that version_and_family parsed, so the dereference has a
    // value. A pin of 5.1 with a newest of 5.2 is reported; equal versions are not.
    if (compare_versions(version_and_family(*newest)->first, vf->first) > 0)
      out.push_back("drift " + str_member(row, "name") + " pins " + model + "; newest " + vf->second +
                    " in codex models_cache.json is " + *newest);
  }
  return out;
}

}  // namespace jiv::model_family
