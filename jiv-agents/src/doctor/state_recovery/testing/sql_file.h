#pragma once
// A SQLite file made from a script, for the recovery tests that need stores of
// shapes no program of the system writes.

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace jiv::event_cli::recovery::testing {

/// Runs `script` on the database at `path`, creating it when missing.
inline void sql_file(const std::filesystem::path& path, const std::string& script) {
  std::filesystem::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err);
  const std::string why = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

}  // namespace jiv::event_cli::recovery::testing
