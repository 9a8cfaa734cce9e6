/*
 * Tallies a SQLite store, writes the tally as a text record, and manages a fence file that holds a
 * pid. table_counts yields the row counts, and its map decides which tables seq_high_water looks
 * at; both maps then pass through verify_text into write_verify_record. Because the maps are
 * ordered by name, equal tallies give identical text. The fence functions are separate from this:
 * they share only the file on disk and read its holder through parse_fence_pid.
 */
#include "home/state_migrate/store_tally.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text/text.h"
#include "os/safe_read/safe_read.h"
#include "store/store_conn/store_conn.h"

namespace jiv::state_migrate {

namespace fs = std::filesystem;

namespace {

// Doubling a quote is SQL's own escape, so a"b becomes a""b and stays inside its quotes. Callers
// pass the quote that surrounds the name: double for an identifier, single for a string literal.
std::string doubled(std::string_view s, char q) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == q) out += c;
  }
  return out;
}

// Dead only when kill says the process does not exist: EPERM means it runs
// under another user, and an unparseable holder is treated as live.
bool fence_dead(const std::string& text) {
  auto pid = parse_fence_pid(text);
  if (!pid) return false;
  // Signal 0 delivers nothing; kill then only checks whether the process can be signalled.
  return ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno != EPERM;
}

}  // namespace

Result<TableCounts, TallyError> table_counts(store_conn::Conn& c) {
  auto st = c.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
  if (!st) return Err(TallyError{st.error().text});
  // The names are gathered in full, so the listing has reached its end before the first count
  // query runs.
  std::vector<std::string> names;
  for (;;) {
    auto row = st->step();
    if (!row) return Err(TallyError{row.error().text});
    if (!*row) break;
    if (st->is_null(0)) continue;
    names.push_back(st->col_text(0));
  }
  TableCounts out;
  for (const auto& n : names) {
    // Table names come from the store itself; quoting keeps an odd name one identifier.
    auto count = c.query_int(fmt::format("SELECT COUNT(*) FROM \"{}\"", doubled(n, '"')));
    if (!count) return Err(TallyError{count.error().text});
    out[n] = count->value_or(0);
  }
  return out;
}

Result<SeqMarks, TallyError> seq_high_water(store_conn::Conn& c, const TableCounts& counts) {
  SeqMarks out;
  for (const auto& [n, _] : counts) {
    auto has =
        c.query_int(fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = 'seq'", doubled(n, '\'')));
    if (!has) return Err(TallyError{has.error().text});
    if (has->value_or(0) == 0) continue;
    auto mx = c.query_int(fmt::format("SELECT MAX(seq) FROM \"{}\"", doubled(n, '"')));
    if (!mx) return Err(TallyError{mx.error().text});
    // MAX gives NULL for an empty table or one whose seq values are all NULL. Such a table gets no
    // mark, which is not the same as a mark of 0.
    if (*mx) out[n] = **mx;
  }
  return out;
}

std::string verify_text(const TableCounts& counts, const SeqMarks& seqs) {
  std::string text;
  for (const auto& [n, count] : counts) {
    auto s = seqs.find(n);
    // A table events with 3 rows and a highest seq of 7 gives the fields events, 3 and 7; without
    // a mark the third is a hyphen, so each line has three fields.
    text += fmt::format("{}\t{}\t{}\n", n, count, s == seqs.end() ? std::string("-") : std::to_string(s->second));
  }
  return text;
}

std::string verify_record_name(const std::string& store_name) { return store_name + ".verify.tsv"; }

Result<void, TallyError> write_verify_record(const fs::path& backup_dir, const std::string& store_name,
                                             const TableCounts& counts, const SeqMarks& seqs) {
  std::string text = verify_text(counts, seqs);
  fs::path p = backup_dir / verify_record_name(store_name);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err(TallyError{std::strerror(errno)});
  std::size_t off = 0;
  // write may take fewer bytes than asked, so off marks how far the text has gone and the next
  // round resumes there. An interrupted call is repeated with off unchanged.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the write's error is kept first.
      int e = errno;
      ::close(fd);
      return Err(TallyError{std::strerror(e)});
    }
    off += static_cast<std::size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so its result counts too.
  if (::close(fd) != 0) return Err(TallyError{std::strerror(errno)});
  return {};
}

std::optional<std::uint32_t> parse_fence_pid(std::string_view text) {
  return text::parse_decimal<std::uint32_t>(text::trim(text), {.plus = true});
}

FenceTake take_fence(const fs::path& fence, std::uint32_t pid) {
  // A fence that cannot be read falls through to the exclusive create below, which finds out
  // whether the file exists.
  if (auto held = safe_read::read_regular(fence, safe_read::kSmallRecordCap)) {
    if (!fence_dead(*held)) return FenceTake::live;
    std::error_code ec;
    fs::remove(fence, ec);
  }
  int fd = ::open(fence.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  // O_EXCL makes the create the deciding step: if the file is there after all, made by another
  // process or left by a failed removal, the answer is live.
  if (fd < 0) return errno == EEXIST ? FenceTake::live : FenceTake::unwritable;
  std::string text = std::to_string(pid);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first in the expression so that it runs even after a failed write.
  ok = (::close(fd) == 0) && ok;
  // A fence created but not written stays: its empty text reads as live until removed.
  return ok ? FenceTake::taken : FenceTake::unwritable;
}

void clear_own_fence(const fs::path& fence, std::uint32_t pid) {
  auto held = safe_read::read_regular(fence, safe_read::kSmallRecordCap);
  if (!held) return;
  // An optional without a value never equals a number, so a fence whose text is no pid is left
  // alone.
  if (parse_fence_pid(*held) == pid) {
    std::error_code ec;
    fs::remove(fence, ec);
  }
}

}  // namespace jiv::state_migrate
