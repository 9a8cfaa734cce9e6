#pragma once
// The close writes' process-wide state.

namespace jiv::backlog::workflows {
class OneClosingActor;
}

namespace jiv::backlog::workflows::internal {

/// The innermost OneClosingActor alive on this thread, else null: a close
/// outside any such scope resolves its actor itself.
inline thread_local OneClosingActor* t_closing_actor = nullptr;

}  // namespace jiv::backlog::workflows::internal
