/*
 * Turns what a user typed for a node into a row of the backlog, and tells which strings have the
 * shape of a node id. resolve_tiers tries exact id, slug, bare hex and moved dashes in that order,
 * and resolve_asserted_id builds on it. find_node_index is a separate, narrower lookup that treats
 * a short "ab-" reference as a prefix. Results point or index into the caller's rows, so they hold
 * only while those rows stay unchanged.
 */
#include "graph/nodes/node_ref.h"

#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "base/text/lower.h"
#include "graph/model/settings.h"

namespace jiv::backlog::node_ref {

namespace {

bool ref_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
// True for empty text, so callers check the length themselves.
bool all_lower_hex(std::string_view t) {
  for (char c : t)
    if (!ref_lower_hex(c)) return false;
  return true;
}
// True for the second and later bytes of a UTF-8 character, which have the form 10xxxxxx: A9
// masked with C0 gives 80, while the lead byte C3 gives C0.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Null for a row that is no object and for a missing or non-string value. The pointer leads into
// the row itself.
const std::string* str_of(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool id_is(const Json& row, std::string_view want) {
  const std::string* id = str_of(row, "id");
  return id && *id == want;
}

const Json* first_with_id(const Rows& rows, std::string_view want) {
  for (const auto& r : rows)
    if (id_is(r, want)) return &r;
  return nullptr;
}

std::optional<std::int64_t> whole_i64(const Json* v) {
  if (!v) return std::nullopt;
  // The library counts unsigned numbers as integers too, so they are split off here and checked
  // against INT64_MAX below. Fractions give nothing.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  return std::nullopt;
}

}  // namespace

bool valid_prefix(std::string_view t) {
  if (t.empty() || t.size() > 8 || !(t[0] >= 'a' && t[0] <= 'z')) return false;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

bool is_wellformed_node_id(std::string_view t) {
  if (auto dash = t.find('-'); dash != std::string_view::npos) {
    // Split at the first dash; a second one would sit in the hex part and fail there.
    std::string_view hex = t.substr(dash + 1);
    return valid_prefix(t.substr(0, dash)) && hex.size() >= 4 && hex.size() <= 8 && all_lower_hex(hex);
  }
  if (t.size() <= 4) return false;
  // Tries each hex length and leaves at least one character for the prefix. abcdefghabcd1234 fails
  // at 4, where the prefix would have 12 characters, and passes at 8 with 8 + 8.
  for (size_t w = 4; w <= 8 && t.size() > w; ++w) {
    std::string_view hex = t.substr(t.size() - w);
    if (all_lower_hex(hex) && valid_prefix(t.substr(0, t.size() - w))) return true;
  }
  return false;
}

bool has_node_id_prefix(std::string_view t) {
  if (is_wellformed_node_id(t)) return true;
  const std::string configured = settings::node_id_prefix();
  // Every text starts with an empty prefix, so an empty setting must not count.
  if (!configured.empty() && t.substr(0, configured.size()) == configured) return true;
  return t.size() >= 3 && t.substr(0, 3) == "ab-";
}

std::vector<std::string> dash_variants(std::string_view t) {
  std::vector<std::string> out;
  if (auto dash = t.find('-'); dash != std::string_view::npos) {
    // Removes the first dash: nd-12cd gives nd12cd.
    out.push_back(std::string(t.substr(0, dash)) + std::string(t.substr(dash + 1)));
    return out;
  }
  if (t.size() <= 4) return out;
  // Positions 1 to 8 match the longest prefix allowed. For nd12cd they run from n-d12cd to
  // nd12c-d, with nd-12cd among them.
  for (size_t i = 1; i < std::min<size_t>(t.size(), 9); ++i) {
    // A dash inside a multi-byte character would spell no id: that position is skipped.
    if (continuation(t[i])) continue;
    out.push_back(std::string(t.substr(0, i)) + "-" + std::string(t.substr(i)));
  }
  return out;
}

const Json* resolve_tiers(const Rows& rows, std::string_view reference, std::string_view configured_prefix) {
  // An option word is never a node, whatever a row is called.
  if (!reference.empty() && reference[0] == '-') return nullptr;
  if (const Json* r = first_with_id(rows, reference)) return r;
  const std::string lowered = text::unicode_lower(reference);
  for (const auto& r : rows) {
    const std::string* slug = str_of(r, "slug");
    // The test for an empty slug keeps an empty reference from matching a row without a real one.
    if (slug && !slug->empty() && *slug == lowered) return &r;
  }
  // Bare hex takes the configured prefix first: with "nd-", 12cd is tried as nd-12cd and then as
  // ab-12cd. The order of the candidates outranks the order of the rows.
  if (reference.size() >= 4 && reference.size() <= 8 && all_lower_hex(reference)) {
    std::vector<std::string> candidates{std::string(configured_prefix) + std::string(reference)};
    if (configured_prefix != "ab-") candidates.push_back("ab-" + std::string(reference));
    for (const auto& c : candidates)
      if (const Json* r = first_with_id(rows, c)) return r;
  }
  for (const auto& v : dash_variants(lowered))
    if (const Json* r = first_with_id(rows, v)) return r;
  return nullptr;
}

const Json* resolve_tiers(const Rows& rows, std::string_view reference) {
  return resolve_tiers(rows, reference, settings::node_id_prefix());
}

std::optional<size_t> find_node_index(const Rows& rows, std::string_view reference) {
  if (!reference.empty() && reference[0] == '-') return std::nullopt;
  // Ten characters are "ab-" and seven digits. A longer reference goes on to the exact comparison
  // below.
  if (reference.size() >= 3 && reference.size() <= 10 && reference.substr(0, 3) == "ab-") {
    std::vector<size_t> hits;
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string* id = str_of(rows[i], "id");
      if (id && id->compare(0, reference.size(), reference) == 0 && id->size() >= reference.size()) hits.push_back(i);
    }
    // A prefix has to fit exactly one row. With several matches the ids go to stderr and nothing
    // is returned, as with none.
    if (hits.size() == 1) return hits[0];
    if (hits.size() > 1) {
      std::string names;
      for (size_t k = 0; k < hits.size(); ++k) names += (k ? ", " : "") + *str_of(rows[hits[k]], "id");
      // A string_view need not end in a zero byte, so its length is passed along.
      std::fprintf(stderr, "[graph] ambiguous prefix '%.*s' matches: %s\n", static_cast<int>(reference.size()),
                   reference.data(), names.c_str());
    }
    return std::nullopt;
  }
  for (size_t i = 0; i < rows.size(); ++i)
    if (id_is(rows[i], reference)) return i;
  for (const auto& v : dash_variants(text::unicode_lower(reference)))
    for (size_t i = 0; i < rows.size(); ++i)
      if (id_is(rows[i], v)) return i;
  return std::nullopt;
}

Result<std::string, std::string> resolve_asserted_id(std::string_view reference, const Rows& rows,
                                                     std::string_view label,
                                                     std::optional<std::string_view> changing_id) {
  const Json* row = resolve_tiers(rows, reference);
  if (!row) return Err(fmt::format("Error: {} '{}' does not resolve to a node", label, reference));
  const std::string* id = str_of(*row, "id");
  std::string resolved = id ? *id : std::string();
  // Compares the id found, not the text typed, so a node named by its own slug is caught as well.
  if (changing_id && *changing_id == resolved)
    return Err(fmt::format("Error: {} cannot reference the node itself ({})", label, *changing_id));
  return resolved;
}

// The row's own number comes first, then the additional ones in list order. A repeated number
// keeps its first entry, so the URL beside pr_number wins.
std::vector<PrRef> node_pr_refs(const Json& row) {
  std::vector<PrRef> out;
  if (!row.is_object()) return out;
  std::set<std::int64_t> seen;
  auto url_of = [](const Json& obj) -> std::optional<std::string> {
    const std::string* u = str_of(obj, "url");
    return u ? std::optional<std::string>(*u) : std::nullopt;
  };
  if (auto it = row.find("pr_number"); it != row.end())
    if (auto n = whole_i64(&*it)) {
      const std::string* u = str_of(row, "pr_url");
      out.push_back({*n, u ? std::optional<std::string>(*u) : std::nullopt});
      seen.insert(*n);
    }
  if (auto it = row.find("additional_prs"); it != row.end() && it->is_array())
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      auto num = e.find("number");
      auto n = whole_i64(num == e.end() ? nullptr : &*num);
      // The test for a missing number has to come first, since the insert reads it.
      if (!n || !seen.insert(*n).second) continue;
      out.push_back({*n, url_of(e)});
    }
  return out;
}

}  // namespace jiv::backlog::node_ref
