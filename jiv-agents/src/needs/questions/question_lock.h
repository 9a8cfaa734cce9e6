#pragma once
// One lock per question key beside the questions index, so that the steps that
// read the index and then write to it (the duplicate check and the append of an
// intake, the steps of a clear) run for one key at a time. The wait is bounded:
// a holder that hangs turns the next caller away instead of stalling it.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "os/file_lock/file_lock.h"

namespace jiv::question_lock {

/// How long a caller waits for another holder of its key.
inline constexpr std::chrono::milliseconds kWait{10000};

/// The key of the intakes of one subject and node.
std::string intake_key(std::string_view subject, std::string_view node);
/// The key of the clears of one question.
std::string question_key(std::string_view question_id);

/// The lock file of `key`: a digest-named file in `locks` beside the index, so
/// any key text names a plain file.
std::filesystem::path lock_path(const std::filesystem::path& index, std::string_view key);

/// Takes the lock of `key`, waiting at most `wait`; the lock error's text when
/// it is busy past the wait or cannot be opened.
Result<file_lock::FileLock, file_lock::LockError> hold(const std::filesystem::path& index, std::string_view key,
                                                       std::chrono::milliseconds wait = kWait);

}  // namespace jiv::question_lock
