#pragma once
// An OpenCode database as the harness would leave it, with only the tables and
// columns the readers rely on, and optionally the index on `part.message_id`.

#include <cstdint>
#include <filesystem>
#include <string>

struct sqlite3;

namespace jiv::session_truth::testing_fixture {

class OpencodeDb {
 public:
  OpencodeDb(std::filesystem::path path, bool part_index);
  ~OpencodeDb();
  OpencodeDb(const OpencodeDb&) = delete;
  OpencodeDb& operator=(const OpencodeDb&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void message(const std::string& id, const std::string& session, int64_t created, int64_t updated,
               const std::string& data);
  void part(const std::string& id, const std::string& message, const std::string& session, int64_t created,
            int64_t updated, const std::string& data);
  /// Wraps many inserts in one transaction.
  void begin();
  void commit();

 private:
  void exec(const char* sql);
  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
};

}  // namespace jiv::session_truth::testing_fixture
