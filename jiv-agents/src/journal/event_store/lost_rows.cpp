/*
 * Handles events the store could not take and questions for the operator, keeping both as JSON
 * lines in files next to the store. A refused store passes through refuse_corrupt_store, which
 * picks the journal, builds the question and hands it to file_question. That function chooses
 * between the journal's own store and a plain appended line, using same_store to avoid writing
 * back into the store being refused. Lost rows skip that choice and go straight to append_line,
 * with stderr as the last resort.
 */
#include "journal/event_store/lost_rows.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/append.h"
#include "journal/event_store/schema.h"
#include "os/atomic_file/atomic_file.h"
#include "os/file_id/file_id.h"
#include "os/safe_read/safe_read.h"

namespace jiv::event_store {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Appends one whole line with a single open/write/close; no lock, so each
// record goes out in one write call to stay one line among other writers.
std::string append_line(const fs::path& file, const std::string& line) {
  // Mode 0600 lets just the owning user read and write a file created here. An empty return string
  // means success; otherwise it holds the error text.
  auto opened = safe_read::open_regular_append(file, 0600);
  if (!opened) return opened.error().reason;
  int fd = *opened;
  std::string err;
  if (int e = atomic_file::write_all(fd, line + "\n"); e != 0) err = std::strerror(e);
  // The descriptor is closed even after a failed write, but a close error is reported only when
  // the write succeeded, so the first cause is the one returned.
  if (::close(fd) != 0 && err.empty()) err = std::strerror(errno);
  return err;
}

// One store file under two spellings of its path counts as one store.
bool same_store(const fs::path& a, const fs::path& b) {
  auto ia = file_id::identify(a);
  auto ib = file_id::identify(b);
  // Device and inode together name one file, so a link and its target compare equal here even
  // though their paths differ.
  if (ia && ib) return ia->dev == ib->dev && ia->ino == ib->ino;
  std::error_code ec1, ec2;
  // Reached when either file could not be identified, for instance because it does not exist yet.
  // weakly_canonical accepts missing trailing parts; if it fails, the path as given is compared
  // after a purely textual clean-up.
  fs::path ca = fs::weakly_canonical(a, ec1);
  fs::path cb = fs::weakly_canonical(b, ec2);
  return (ec1 ? a : ca).lexically_normal() == (ec2 ? b : cb).lexically_normal();
}

}  // namespace

Result<void, StoreError> file_question(const fs::path& journal, std::string_view line,
                                       const std::optional<fs::path>& refused_store) {
  auto store = try_store_path(journal);
  // With no refused store, a journal that has a store goes through it. With one, the store is
  // tried only if it is a different file.
  if (store && !(refused_store && same_store(*store, *refused_store))) {
    auto r = append_envelope(journal, line);
    if (r) return {};
    // Without a refusal in progress the store's error is final: the row is not also written to the
    // journal file, and the caller gets the error.
    if (!refused_store) return Err(std::move(r).error());
  }
  std::string err = append_line(journal, std::string(line));
  if (!err.empty()) return Err(StoreError{err});
  return {};
}

bool corrupt_image(std::string_view error) {
  // The match is by substring, so text with a path or other prefix in front of the database
  // message is still recognised.
  for (std::string_view needle :
       {"database disk image is malformed", "file is not a database", "malformed database schema"}) {
    if (error.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

void report_lost_row(const fs::path& store, std::string_view type, std::string_view error) {
  Json rec = Json::object();
  rec["ts"] = time_text::rfc3339_shortest(time_text::now());
  rec["type"] = std::string(type);
  rec["store"] = store.string();
  rec["error"] = std::string(error);
  fs::path lost = store;
  // += extends the file name itself, where /= would add a directory level: "a/events.db" becomes
  // "a/events.db.lost.jsonl".
  lost += ".lost.jsonl";
  std::string err = append_line(lost, json_text::compact_dumps(rec, false));
  if (!err.empty()) {
    std::string msg = fmt::format("event store: lost {} row and could not record it in {}: {}\n",
                                  json_text::quote(type, false), lost.string(), err);
    std::fputs(msg.c_str(), stderr);
  }
}

fs::path questions_path(const fs::path& path) {
  // An empty path or a bare root has no parent directory of its own to hold the journal, hence the
  // relative default. Otherwise "/a/home" gives "/a/questions.jsonl".
  if (path.empty() || path == path.root_path()) return fs::path(".jiv") / "questions.jsonl";
  return path.parent_path() / "questions.jsonl";
}

fs::path question_journal_for(const fs::path& store) {
  fs::path dir = store.parent_path();
  if (dir.empty()) dir = ".";
  // A store kept in a "db" directory has its journal one level higher: "/x/db/events.db" gives
  // "/x/questions.jsonl", and "db/events.db" gives "./questions.jsonl".
  if (dir.filename() == "db") dir = dir.parent_path().empty() ? fs::path(".") : dir.parent_path();
  return dir / "questions.jsonl";
}

std::string store_question_id(const fs::path& store) {
  // The hash covers the path text followed, when the file can be identified, by 16 bytes of device
  // and inode. Repeated refusals of one file under one path therefore share an id, while another
  // file put at that path gets a new one. Changing this byte layout changes the id of existing
  // questions.
  std::string bytes = store.string();
  if (auto id = file_id::identify(store)) {
    auto put = [&](std::uint64_t v) {
      // Bytes go out lowest first whatever the machine's byte order: 258 is added as 02 01 and six
      // zero bytes.
      for (int i = 0; i < 8; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    // The device number is taken as signed (sign-extended) and the inode as unsigned.
    put(static_cast<std::uint64_t>(static_cast<std::int64_t>(id->dev)));
    put(id->ino);
  }
  return "q-store-" + hex(sha256(bytes));
}

std::string refuse_corrupt_store(const fs::path& store, std::string_view error) {
  fs::path journal = question_journal_for(store);
  Json data = Json::object();
  data["question_id"] = store_question_id(store);
  data["question"] = std::string(error);
  data["ask"] =
      "Recover an offline copy of the event store; pause writers before any separately approved installation.";
  data["asker"] = "event-store";
  data["node"] = "none";
  Json context = Json::object();
  context["blocked_because"] = std::string(error);
  context["unknowns"] = "The original corruption interleaving and live installation safety have not been verified.";
  data["context"] = context;
  data["subject"] = "event-store-integrity";
  data["blocks"] = Json::array();
  Json item = Json::object();
  item["ts"] = time_text::rfc3339_shortest(time_text::now());
  item["type"] = "operator_question";
  item["source"] = "agents";
  item["data"] = data;
  // Passing the store as the refused one keeps the question out of it and allows the plain-line
  // fallback if another store fails.
  auto filed = file_question(journal, json_text::compact_dumps(item, false), store);
  // Both outcomes keep the original error at the front and say the write was refused; the second
  // also tells why the question could not be filed.
  if (filed) return fmt::format("{}; write refused; attention: {}", error, journal.string());
  return fmt::format("{}; write refused; attention {} failed: {}", error, journal.string(), filed.error().message());
}

}  // namespace jiv::event_store
