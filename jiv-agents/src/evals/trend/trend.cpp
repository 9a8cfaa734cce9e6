#include "evals/trend/trend.h"

#include <nlohmann/json.hpp>

namespace jiv::evals_trend {

json_text::Json summary_payload(std::string_view, int64_t, int64_t) {
  json_text::Json out = json_text::Json::object();
  out["row_count"] = 0;
  return out;
}

}  // namespace jiv::evals_trend
