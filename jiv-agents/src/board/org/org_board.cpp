#include "board/org/org_board.h"

namespace jiv::lead_termination {

Result<OrgBoard, BoardError> read_org_board(const std::string&, const std::filesystem::path&,
                                            const std::filesystem::path&) {
  return tl::make_unexpected(BoardError{"the org board collector is not built into this jiv-agents yet", true});
}

}  // namespace jiv::lead_termination
