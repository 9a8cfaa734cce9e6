/*
 * Builds the model and pull-request cells from one JSON row whose keys may be missing, null or of
 * the wrong type. Each function tries its sources in a fixed order and ends in a fallback text, so
 * a malformed row still gets a cell. The helpers return pointers into the row, valid only while it
 * lives unchanged.
 */
#include "evidence/list_row/list_row.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace jiv::list_row {

namespace {

using Json = nlohmann::ordered_json;

// A key holding an explicit null gives a non-null pointer to a JSON null, so callers still have to
// check the type.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The member's text when it is a non-empty string.
const std::string* filled(const Json& v, const char* key) {
  const Json* m = member(v, key);
  // The type test must come before get_ref, which throws on a mismatch.
  if (m == nullptr || !m->is_string() || m->get_ref<const std::string&>().empty()) return nullptr;
  return &m->get_ref<const std::string&>();
}

}  // namespace

std::string model_cell(const Json& row) {
  if (const Json* observed = member(row, "observed_model"); observed != nullptr && observed->is_object()) {
    const Json* kind = member(*observed, "kind");
    const std::string* model = filled(*observed, "model");
    // Any other kind, or an empty model, falls through to the row's own `model`: kind
    // "no-transcript" with model "sonnet" gives "sonnet (requested)".
    if (kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "observed" && model) {
      // A substitution marker of any value (false included) says the model was asked for by another name.
      const Json* substituted = member(row, "model_substituted");
      const std::string* requested = filled(row, "requested_model");
      if (substituted != nullptr && !substituted->is_null() && requested)
        return *model + " (observed; requested " + *requested + ")";
      return *model + " (observed)";
    }
  }
  if (const std::string* model = filled(row, "model")) {
    const std::string* basis = filled(row, "model_basis");
    return *model + " (" + (basis ? *basis : std::string("requested")) + ")";
  }
  if (const std::string* requested = filled(row, "requested_model")) return *requested + " (requested)";
  return "- (unrequested)";
}

std::string pr_cell(const Json& row) {
  if (const Json* pr = member(row, "pr"); pr != nullptr && pr->is_number_integer()) {
    if (pr->is_number_unsigned()) {
      const auto n = pr->get<std::uint64_t>();
      // A larger number leaves this branch without returning and is treated as if `pr` were
      // absent, so `pr_basis` decides the cell.
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return "#" + std::to_string(n);
    } else {
      return "#" + std::to_string(pr->get<std::int64_t>());
    }
  }
  const Json* basis = member(row, "pr_basis");
  if (basis == nullptr || !basis->is_string() || basis->get_ref<const std::string&>().empty()) return "? (unmeasured)";
  const std::string& b = basis->get_ref<const std::string&>();
  if (b == "no-pr") return "none";
  if (b == "no-node") return "- (no-node)";
  return "? (" + b + ")";
}

}  // namespace jiv::list_row
