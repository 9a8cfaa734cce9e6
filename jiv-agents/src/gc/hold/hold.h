#pragma once
// A session the GC sweep holds back instead of retiring it, and why.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace jiv::gc_sweep {

/// One held session.
struct Hold {
  std::string id;                   ///< the session's identifier in the sweep
  std::string reason;               ///< a short fixed text such as "attended"
  std::string detail;
  std::optional<std::int64_t> age_s;  ///< absent when it could not be measured
  std::string age_basis;            ///< what `age_s` was measured from
  bool escalated = false;
  bool operator==(const Hold&) const = default;
};

/// {"id", "reason", "detail", "age_s", "age_basis", "escalated"}, in that order;
/// an unmeasured age is null.
nlohmann::ordered_json hold_json(const Hold& hold);

}  // namespace jiv::gc_sweep
