#include "cli/entry/backlog_verb.h"

#include "backlog/migrations/migrations.h"

namespace jiv::entry {

int run_backlog(Words rest) {
  std::vector<std::string> words(rest.begin(), rest.end());
  if (auto code = backlog::migrations::run_routed(words)) return *code;
  return refuse_pending("backlog", "the backlog command router");
}

}  // namespace jiv::entry
