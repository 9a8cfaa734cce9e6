#pragma once
// The request origin a filing records: what node filing's birth record resolves
// to, an operator origin standing only on a pending operator turn of the calling
// session.

#include <optional>
#include <string>
#include <string_view>

#include "graph/nodes/node_origin.h"

namespace jiv::backlog::create_cli {

/// The origin word, the evidence as the resolution kept it, and its refusal.
struct OriginStamp {
  std::string origin;
  std::optional<std::string> evidence;
  std::optional<std::string> refused;
  bool operator==(const OriginStamp&) const = default;
};

/// Resolves the birth record of a filing (filing verb "idea", for `add` as well);
/// `queue` is asked only when `source_kind` is "operator_request".
OriginStamp stamp_request_origin(std::string_view source_kind, const std::optional<std::string>& origin_evidence,
                                 const node_origin::OperatorQueue& queue = node_origin::session_queue_depth);

}  // namespace jiv::backlog::create_cli
