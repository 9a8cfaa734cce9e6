/*
 * Rewrites stored chat rows whose whole body is one legacy mail container into the
 * delivered-header form, one time per index. A stamp in the index's meta values guards the run and
 * is set only once every chat file has been handled. All chat files are backed up first; then each
 * is locked, copied again, rewritten line by line and swapped in by rename. The index is rebuilt
 * last, from the rewritten chats.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "mail/chats/chats.h"
#include "mail/chats/row_fields.h"
#include "mail/header/mail_header.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"
#include "store/store_conn/store_conn.h"

namespace jiv::chats {

namespace fs = std::filesystem;

namespace {

// Rows that are not legacy messages count in neither field; `skipped` is for legacy ones left as
// they were.
struct RewriteCounts {
  uint64_t rewritten = 0;
  uint64_t skipped = 0;
};

// The delivered-header form of a row whose whole body is one legacy container;
// none (and `skipped` counted) when it holds one that cannot be rewritten.
std::optional<Json> rewritten_row(Json row, RewriteCounts& n) {
  const std::string body = fields::text_or_empty(row, "body");
  if (fields::text_or_empty(row, "type") != "message" ||
      mail_header::classify(body) != mail_header::MailFraming::LegacyTag)
    return std::nullopt;
  const auto id = mail_header::delivered_msg_id(body);
  const auto block = mail_header::paired_envelope_block(body);
  // Text before or after the container would be lost in the rewrite, so the trimmed body must
  // equal the block exactly.
  if (!id || !block || text::trim(body) != *block) {
    ++n.skipped;
    return std::nullopt;
  }
  constexpr std::string_view kClose = "</jiv_mail>";
  const size_t open_end = block->find('>');
  // Both tags must fit, or the unsigned length below would wrap. For "<jiv_mail>hi</jiv_mail>",
  // open_end is 9 and the size 23, so the inner text is 23 - 11 - 9 - 1 = 2 characters from offset
  // 10.
  if (open_end == std::string_view::npos || block->size() < open_end + 1 + kClose.size()) {
    ++n.skipped;
    return std::nullopt;
  }
  const std::string inner(
      text::trim(block->substr(open_end + 1, block->size() - kClose.size() - open_end - 1)));
  std::string sender;
  // The container's own sender wins over the row's fields, and "unknown" is used only when none of
  // them supplies one.
  const auto tags = mail_header::legacy_tags(body);
  if (!tags.empty() && tags[0].from && !tags[0].from->empty())
    sender = *tags[0].from;
  else if (const auto* name = fields::nonempty(row, "from_name"))
    sender = *name;
  else if (const auto* from = fields::text_of(row, "from"))
    sender = *from;
  else
    sender = "unknown";
  const auto third = mail_header::header_third_field(std::nullopt, inner);
  row["body"] = mail_header::render_header(false, sender, *id, third) + "\n" + inner;
  ++n.rewritten;
  return row;
}

Result<void, std::string> copy_into(const fs::path& file, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err("backup dir: " + ec.message());
  fs::copy_file(file, dir / "messages.jsonl", fs::copy_options::overwrite_existing, ec);
  if (ec) return Err("backup copy " + file.string() + ": " + ec.message());
  return {};
}

}  // namespace

Result<std::string, std::string> migrate_envelopes_at(const fs::path& index, const fs::path& chats) {
  auto conn = open_index(index);
  if (!conn) return Err(conn.error());
  auto stamp = meta_value(*conn, "envelopes_migrated_at");
  if (!stamp) return Err(stamp.error());
  if (*stamp) return Err("already migrated (envelopes): stamp set at " + **stamp);
  const fs::path backup = chats / (".backup-envelopes-" + time_text::compact_seconds(time_text::now()));

  // Filled while backing up, so no file is rewritten until every chat has a copy.
  std::vector<std::pair<fs::path, std::string>> files;  // chat file, its entry's name
  auto dirs = chat_dirs(chats, true);
  if (!dirs) return Err(dirs.error());
  for (const auto& dir : *dirs) {
    const fs::path file = dir / "messages.jsonl";
    const std::string name = dir.filename().string();
    if (auto c = copy_into(file, backup / name); !c) return Err(c.error());
    files.emplace_back(file, name);
  }

  RewriteCounts n;
  for (const auto& [file, name] : files) {
    std::error_code mk;
    fs::create_directories(backup / name, mk);
    if (mk) return Err("backup dir: " + mk.message());
    auto lock = ChatLock::acquire(file);
    if (!lock) return Err(lock.error());
    // Replaces the first copy now that the lock is held, so rows appended between the two passes
    // by lock holders are in the backup too.
    if (auto c = copy_into(file, backup / name); !c) return Err(c.error());
    auto text = safe_read::read_regular(file, safe_read::kStoreDocCap);
    // A file that can't be read or isn't valid UTF-8 stays untouched and does not stop the run.
    if (!text || !text::valid_utf8(*text)) continue;
    std::string out;
    bool changed = false;
    fields::for_each_line(*text, [&](std::string_view line) {
      auto row = json_text::parse(line);
      std::optional<Json> fresh;
      if (row && row->is_object()) fresh = rewritten_row(std::move(*row), n);
      if (fresh) {
        out += json_text::compact_dumps(*fresh, false);
        changed = true;
      } else {
        // Lines that don't parse or need no change are written back from the original text, not
        // re-serialized.
        out += line;
      }
      out += "\n";
      return true;
    });
    if (!changed) continue;
    // Kept beside the chat file so the rename stays within one filesystem and readers see either
    // the old or the new file.
    const fs::path tmp = file.parent_path() / "messages.jsonl.envelopes-tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Err("rewrite " + file.string() + ": " + std::strerror(errno));
    int err = atomic_file::write_all(fd, out);
    // The data must reach disk before the rename exposes it; errno is saved here because close may
    // change it.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    if (err != 0) return Err("rewrite " + file.string() + ": " + std::strerror(err));
    std::error_code ec;
    fs::rename(tmp, file, ec);
    if (ec) return Err("rename " + file.string() + ": " + ec.message());
  }
  // An error return above leaves the stamp unset, so the migration can be started again.
  if (auto s = set_meta_value(*conn, "envelopes_migrated_at", time_text::now_rfc3339_like()); !s) return Err(s.error());
  auto rebuilt = rebuild_index_at(index, chats);
  if (!rebuilt) return Err(rebuilt.error());
  return "{\"envelopes_migrated\":true,\"rewritten\":" + std::to_string(n.rewritten) +
         ",\"skipped\":" + std::to_string(n.skipped) + ",\"backup\":\"" + backup.string() + "\",\"index\":\"" +
         *rebuilt + "\"}";
}

}  // namespace jiv::chats
