/*
 * Builds unambiguous text from the parts of a question key, hashes it into a lock file name and
 * takes an exclusive lock there, so equal keys against one index meet on one file.
 */
#include "needs/questions/question_lock.h"

#include "base/digest/sha256.h"

namespace jiv::question_lock {

namespace fs = std::filesystem;

namespace {

// Length-prefixed parts keep ("a b", "c") and ("a", "b c") apart.
void add_part(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

}  // namespace

std::string intake_key(std::string_view subject, std::string_view node) {
  // The prefix keeps intake and question keys apart: ("a b", "c") becomes "intake/3:a b1:c".
  std::string key = "intake/";
  add_part(key, subject);
  add_part(key, node);
  return key;
}

std::string question_key(std::string_view question_id) {
  std::string key = "question/";
  add_part(key, question_id);
  return key;
}

fs::path lock_path(const fs::path& index, std::string_view key) {
  // 32 hex digits keep 128 bits of the digest.
  std::string name = digest::hex(digest::sha256(key)).substr(0, 32);
  return index.parent_path() / "locks" / ("question-" + name + ".lock");
}

Result<file_lock::FileLock, file_lock::LockError> hold(const fs::path& index, std::string_view key,
                                                       std::chrono::milliseconds wait) {
  return file_lock::lock_exclusive(lock_path(index, key), wait);
}

}  // namespace jiv::question_lock
