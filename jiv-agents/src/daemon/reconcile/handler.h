#pragma once
// The supervisor request agent.reconcile: one full pass now, answered with its counts.

#include "daemon/context/context.h"
#include "daemon/reconcile/pass.h"
#include "protocol/wire/protocol.h"

namespace jiv::reconcile {

/// The answer object of a successful pass, in the members' fixed order.
json_text::Json reconcile_answer(const PassResult& pass);

/// A Codex thread row is held while the daemon's thread table has its actor.
CodexThreadProber request_prober(const daemon::Ctx& ctx);

/// The periodic sweep's: the table is asked without waiting, and a table busy
/// with another thread answers held, so a busy table never makes a live lane
/// look dead (a row wrongly held waits for the next sweep; one wrongly dropped
/// would be marked gone).
CodexThreadProber sweep_prober(const daemon::Ctx& ctx);

/// Runs the pass with the liveness-timer flag clear and answers its counts.
protocol::Response handle_reconcile(const daemon::Ctx& ctx, const protocol::Request& req);

/// The same with the pass's seams given (tests).
protocol::Response handle_reconcile_with(const daemon::Ctx& ctx, const protocol::Request& req, const PassSeams& seams);

}  // namespace jiv::reconcile
