#pragma once
// The two inputs a beat reads once for all its readers, the organisation board
// and the scope's fold, and the helpers the readers use on them.

#include <string>
#include <string_view>

#include "base/result/result.h"
#include "checkin/records/jiv_verb.h"
#include "checkin/records/records.h"

namespace jiv::lead_checkin {

/// The organisation board for the beat's working directory and board state,
/// within 45 s and 50 pull-request reads. It carries its own failure report.
Json fetch_board(const Ctx& ctx);

/// The fold of the beat's scope: {"fold", "stuck", "owned_scopes"}, or a text
/// beginning "scope fold unreadable: ".
ValueOrError fetch_fold(const Ctx& ctx);

/// The fetch result of a fold document (or its failure text) for one scope:
/// the scope's entry when its status is ok, with the fold's "stuck" and
/// "owned_scopes"; else the entry's reason, or "the fold did not run".
ValueOrError fold_of_scope(const Result<Json, std::string>& fold, std::string_view scope);

/// The board's queue of that name when its status is ok (or not a text), else
/// "{name} queue {status}: {error}", or "board payload names no {name} queue".
/// The pointer is into `board`.
Result<const Json*, std::string> board_queue(const Json& board, std::string_view name);

}  // namespace jiv::lead_checkin
