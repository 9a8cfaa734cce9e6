#include "backlog/create/origin_stamp.h"

namespace jiv::backlog::create_cli {

OriginStamp stamp_request_origin(std::string_view source_kind, const std::optional<std::string>& origin_evidence,
                                 const node_origin::OperatorQueue& queue) {
  node_origin::BirthRecord record;
  record.source_kind = std::string(source_kind);
  record.birth_channel = "idea";
  record.origin_evidence = origin_evidence;
  // Any other kind claims no operator standing, so the queue is not read for it.
  node_origin::OperatorCheck check =
      source_kind == "operator_request" ? queue() : node_origin::OperatorCheck(std::string());
  auto r = node_origin::resolve(record, check);
  return {r.origin, r.evidence, r.refused};
}

}  // namespace jiv::backlog::create_cli
