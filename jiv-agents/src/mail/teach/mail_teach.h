#pragma once
// The mail-teach verb: a session that meets a delivered turn's `jvmail-` header
// is told once what it means and how to read the mail. A compaction drops the
// lesson from the context, so a boundary newer than the one the session was
// taught at makes it due again.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace jiv::mail_teach {

/// The lesson line, without its newline.
inline constexpr std::string_view kLesson =
    "mail: an `jvmail-<id>` header in a delivered turn is unread mail on the bus; read it with "
    "`jiv agents mail show <id>`";

/// Whether the lesson is due for `session` (the transcript given, else the one
/// its registry row names); with `mark`, a due lesson is recorded with the
/// newest boundary the transcript holds.
bool teach_if_due_at(const std::filesystem::path& agents_home, std::string_view session,
                     const std::optional<std::filesystem::path>& transcript, bool mark);

/// The verb with the words after it: 0, or 2 for a usage error.
int run_mail_teach(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int run_mail_teach(std::span<const std::string> args);

}  // namespace jiv::mail_teach
