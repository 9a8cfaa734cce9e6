#pragma once
// What the question tests read back: how many rows of a type a journal holds,
// and the held map as `select-read held` answers it in a repository.

#include <cstddef>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/journal_text.h"

namespace jiv::question_rows {

/// The rows of `type` in the journal (its store and its live tail).
inline std::size_t rows_of(const std::filesystem::path& journal, const std::string& type) {
  std::string text = event_store::journal_text(journal, {type});
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find("\"type\":\"" + type + "\"", at)) != std::string::npos; ++at) ++n;
  return n;
}

/// The held map of `repo` as one JSON text, node to question id.
inline std::string held(const std::filesystem::path& repo) {
  testing::RunOptions o;
  o.cwd = repo;
  auto r = testing::run({testing::bin("jiv-agents").string(), "select-read", "held"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto j = json_text::parse(r.out);
  return j && j->contains("answer") ? (*j)["answer"].dump() : r.out;
}

}  // namespace jiv::question_rows
