/*
 * Builds the receipt head by inserting three members in a fixed order, copying both texts out of
 * the views passed in.
 */
#include "merge/holds/hold_receipt.h"

#include <nlohmann/json.hpp>

namespace jiv::merge_hold {

json_text::Json receipt(std::string_view outcome, int exit_code, std::string_view detail) {
  json_text::Json r = json_text::Json::object();
  r["outcome"] = std::string(outcome);
  r["exit_code"] = exit_code;
  r["detail"] = std::string(detail);
  return r;
}

}  // namespace jiv::merge_hold
