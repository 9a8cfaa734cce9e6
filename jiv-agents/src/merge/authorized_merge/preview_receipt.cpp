#include "merge/authorized_merge/preview_receipt.h"

#include <nlohmann/json.hpp>

namespace jiv::authorized_merge::preview_receipt {

json_text::Json preview_receipt_payload(const json_text::Json&) {
  json_text::Json receipt = json_text::Json::object();
  receipt["outcome"] = "unknown";
  receipt["detail"] = "merge authority is not built into this jiv-agents yet";
  return receipt;
}

}  // namespace jiv::authorized_merge::preview_receipt
