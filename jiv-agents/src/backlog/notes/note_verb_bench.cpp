// `jiv-agents backlog note --graph G NODE TEXT` in a fresh process, beside its
// floor: a fresh process (this program in its floor mode) that opens graph.db
// and commits the same note through the typed API's comment creation. The
// difference is the verb's own work: its grammar, the node lookup and the
// writer's identity.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/writes/comment_thread.h"

namespace fs = std::filesystem;
namespace gs = jiv::graph_store;

namespace {

void die(const std::string& what) {
  std::fprintf(stderr, "note_verb_bench: %s\n", what.c_str());
  std::exit(1);
}

// The floor's one run: open the graph, commit the note.
int floor_run(const std::string& graph, const std::string& node) {
  if (!jiv::backlog::open(graph)) return 1;
  jiv::backlog::api::CommentCreateInput in;
  in.body = "a progress note of about the length an agent writes, with a sentence or two of what was done";
  in.kind = "progress";
  in.author = "agent";
  auto r = jiv::backlog::api::comment_create(graph, node, in, jiv::backlog::api::verified_caller_here());
  return r && r->changed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--floor") return floor_run(argv[2], argv[3]);
  const std::string agents = jiv::bench::bin_dir() + "/jiv-agents";
  fs::path root = fs::path(jiv::bench::scratch_dir()) / fmt::format("note-verb-bench-{}", getpid());
  fs::remove_all(root);
  fs::create_directories(root / "home");
  jiv::bench::point_home_at((root / "home").string());
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                        "CODEX_SESSION_ID", "CLAUDE_SESSION_ID", "JIV_AGENT_NAME"})
    unsetenv(v);
  const std::string graph = (root / "home/.jiv/db/graph.json").string();
  gs::Rows fresh;
  for (int i = 0; i < 200; ++i) fresh.push_back(gs::Json{{"id", fmt::format("ab-{:04x}", i)}, {"title", "bench node"}});
  gs::apply_defaults(fresh, false);
  gs::MutationStep step = [&](gs::Rows& rows) -> jiv::Result<gs::StepAnswer, gs::StoreError> {
    for (auto& r : fresh) rows.push_back(r);
    return gs::StepAnswer::write;
  };
  if (auto seeded = gs::mutate_rows(graph, std::chrono::seconds(10), std::nullopt, nullptr, step); !seeded)
    die(seeded.error().message());
  const std::string body = "a progress note of about the length an agent writes, with a sentence or two of what was done";
  std::vector<std::string> verb{agents, "backlog", "note", "--graph", graph, "ab-0001", body};
  std::vector<std::string> floor{jiv::bench::self_exe(), "--floor", graph, "ab-0002"};
  // Both roads must write, or the figures compare nothing.
  if (jiv::bench::run_child(verb) != 0) die("the note verb failed");
  if (jiv::bench::run_child(floor) != 0) die("the floor failed");
  auto stats = jiv::bench::time_commands({verb, floor}, jiv::bench::rounds(30));
  jiv::bench::report("backlog note, fresh process vs its floor (goal <= 1.5x)", stats[0], stats[1]);
  fs::remove_all(root);
  return 0;
}
