#include "session/finalize/note_file.h"

#include <system_error>

#include "base/time_text/time_text.h"
#include "os/atomic_file/atomic_file.h"
#include "session/lifecycle/handoffs_dir.h"

namespace jiv::finalize {

namespace fs = std::filesystem;

Result<fs::path, std::string> dated_note_path(const fs::path& dir, std::string_view session_id,
                                              std::string_view suffix) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return tl::make_unexpected("mkdir " + dir.string() + ": " + ec.message());
  return dir / dated_note_name(time_text::now(), session_id, suffix);
}

Result<void, std::string> write_note(const fs::path& file, std::string_view doc) {
  // Notes are read by the operator and the next session, not only by this user's
  // processes, so they keep the mode an ordinary file of theirs would have.
  if (auto w = atomic_file::write_file_atomic(file, doc, 0644); !w)
    return tl::make_unexpected("write " + file.string() + ": " + w.error().code.message());
  return {};
}

}  // namespace jiv::finalize
