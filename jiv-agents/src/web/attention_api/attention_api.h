#pragma once
// Where the web board's attention side keeps the operator's questions.

#include <filesystem>

namespace jiv::attention_api {

/// `questions.jsonl` in the state root: the parent of JIV_AGENTS_HOME when it is
/// set, else `.jiv` under HOME (the current directory when HOME is missing).
std::filesystem::path journal_path();

}  // namespace jiv::attention_api
