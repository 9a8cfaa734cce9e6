#include "graph/store/internal/process_state.h"

namespace jiv::graph_store::internal {

store_conn::KeptConns& kept_writer() {
  static store_conn::KeptConns kept(store_conn::Proof::SameFile, 1);  // closed at exit, as the last write's close
  return kept;
}

}  // namespace jiv::graph_store::internal
