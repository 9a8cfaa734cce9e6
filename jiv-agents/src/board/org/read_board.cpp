#include "board/org/read_board.h"

namespace jiv::org_board {

using json_text::Json;

// Without the board's source reads, the document is the one the board gives
// when it cannot read at all: one unreadable queue that says why.
Json read_board(const BoardOpts&) {
  Json queue = Json::object();
  queue["name"] = "scope";
  queue["status"] = "unreadable";
  queue["source"] = "org_board::read_board";
  queue["error"] = "the org board is not built into this jiv-agents yet";
  queue["count"] = nullptr;
  queue["rows"] = Json::array();
  queue["actionable"] = true;
  queue["note"] = "";
  queue["verb"] = "";
  Json doc = Json::object();
  doc["actionable"] = 1;
  doc["unreadable"] = 1;
  doc["queues"] = Json::array({std::move(queue)});
  doc["warnings"] = Json::array();
  doc["exit_code"] = 1;
  doc["sources"] = Json::object();
  return doc;
}

}  // namespace jiv::org_board
