#include "gc/sweep/graph_rows.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "graph/api/typed_api.h"
#include "graph/db/graph_meta.h"
#include "home/paths/paths.h"
#include "os/safe_read/safe_read.h"
#include "store/store_conn/store_conn.h"

namespace jiv::gc_sweep {

namespace fs = std::filesystem;

fs::path sweep_graph_path(const paths::AgentsHome& home) {
  // The backlog graph lies beside the agents home, in the same state root. The
  // store places the legacy name itself, as every other reader hands it over.
  fs::path root = home.path().parent_path();
  if (root.empty()) root = home.path();
  return root / "graph.json";
}

namespace {

// What this thread's GraphRowsReuse scope holds: a read connection to the
// database it last read, kept only to watch the wal-index header, and the rows
// read after that header was seen.
struct Reuse {
  pid_t owner = 0;
  int depth = 0;
  fs::path graph;
  std::optional<store_conn::Conn> watch;
  dev_t dev = 0;
  ino_t ino = 0;
  std::optional<store_conn::WalIndexView::Header> header;
  std::optional<std::vector<json_text::Json>> rows;

  bool active() const { return depth > 0 && owner == ::getpid(); }
  void forget() {
    graph.clear();
    watch.reset();
    header.reset();
    rows.reset();
  }
};

Reuse& reuse() {
  thread_local Reuse r;
  return r;
}

// The header of `graph`'s database now, through the kept watching connection
// (opened, or opened again when the path names another file); none when it
// cannot be seen, which reads the rows afresh.
std::optional<store_conn::WalIndexView::Header> header_now(Reuse& r, const fs::path& graph) {
  const fs::path db = backlog::database_path(graph);
  struct stat st {};
  if (::stat(db.c_str(), &st) != 0) {
    r.forget();
    return std::nullopt;
  }
  if (r.graph != graph || !r.watch || r.dev != st.st_dev || r.ino != st.st_ino) {
    r.forget();
    auto c = store_conn::open_read(db);
    if (!c) return std::nullopt;
    // The view needs the shared memory mapped: one read maps it.
    if (!c->query_int("PRAGMA schema_version")) return std::nullopt;
    r.graph = graph;
    r.watch.emplace(std::move(*c));
    r.dev = st.st_dev;
    r.ino = st.st_ino;
  }
  auto view = store_conn::WalIndexView::of(*r.watch);
  return view ? view->header() : std::nullopt;
}

}  // namespace

GraphRowsReuse::GraphRowsReuse() {
  auto& r = reuse();
  // A scope a forked child inherited is its parent's: the child starts its own.
  if (r.owner != ::getpid()) {
    r.forget();
    r.depth = 0;
    r.owner = ::getpid();
  }
  ++r.depth;
}

GraphRowsReuse::~GraphRowsReuse() {
  auto& r = reuse();
  if (r.owner != ::getpid() || --r.depth > 0) return;
  r.forget();
}

Result<std::vector<json_text::Json>, std::string> graph_node_rows(const fs::path& graph) {
  auto& r = reuse();
  std::optional<store_conn::WalIndexView::Header> seen;
  if (r.active()) {
    seen = header_now(r, graph);
    if (seen && r.rows && r.header == seen) return *r.rows;
  }
  auto rows = backlog::api::rows(graph);
  if (!rows) return Err(rows.error().message());
  // Kept under the header seen before the read: a commit during it reads afresh next time.
  if (r.active() && seen && r.graph == graph) {
    r.header = seen;
    r.rows = *rows;
  }
  return std::move(*rows);
}

Result<std::vector<json_text::Json>, std::string> read_graph_rows(const paths::AgentsHome& home) {
  const fs::path graph = sweep_graph_path(home);
  auto rows = graph_node_rows(graph);
  if (!rows) return Err(rows.error());
  // An older layout kept finished nodes in a top-level archive; its rows still
  // count as graph rows, and an archive that cannot be read adds none.
  constexpr std::size_t kArchiveCap = 256u << 20;
  if (auto text = safe_read::read_regular(graph.parent_path() / "graph-archive.json", kArchiveCap))
    if (auto doc = json_text::parse(*text); doc && doc->is_object())
      if (auto it = doc->find("entries"); it != doc->end() && it->is_array())
        for (const auto& row : *it) rows->push_back(row);
  return std::move(*rows);
}

}  // namespace jiv::gc_sweep
