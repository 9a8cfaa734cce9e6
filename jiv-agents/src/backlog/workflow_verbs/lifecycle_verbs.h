#pragma once
// The lifecycle verbs after `done`: `reopen`, `contain`, `supersede`, and the
// operator's queue mark (`queue`, `unqueue`, `queued`). Each takes the words
// after its verb word and returns the exit code; the word forms a verb does not
// take go to the front end.

#include <string>
#include <vector>

namespace jiv::backlog::workflow_verbs {

/// `backlog reopen <id> --reason TEXT [--force]`.
int run_reopen(const std::vector<std::string>& words);
/// `backlog contain <owner> <task_id>... [--surface PATH]...`.
int run_contain(const std::vector<std::string>& words);
/// `backlog supersede <new> --replaces <old> --cause TEXT --surface PATH...`.
int run_supersede(const std::vector<std::string>& words);
/// `backlog queue <ids> [--reason TEXT]`.
int run_queue(const std::vector<std::string>& words);
/// `backlog unqueue <ids>`.
int run_unqueue(const std::vector<std::string>& words);
/// `backlog queued [--project P] [--all]`: the open queued nodes as JSON.
int run_queued(const std::vector<std::string>& words);

}  // namespace jiv::backlog::workflow_verbs
