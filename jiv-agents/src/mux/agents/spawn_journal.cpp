/*
 * Turns the agents' event journal into sets and maps of held, removed, reaped and spawned workers.
 * Text comes from the event store when one exists, otherwise from the numbered segments and then
 * the live file, and is fed line by line in that order, since later events override earlier ones.
 * The cache compares file stamps on each refresh and then does nothing, parses only the appended
 * lines, or scans again from the start. `rescan` has to set the path and stamps before `refresh`
 * can compare anything.
 */
#include "mux/agents/spawn_journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/schema.h"
#include "mux/rows/registry_rows.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mux_agents::spawn_journal {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> kTypes = {"agent_spawned", "agent_removed", "agent_row_reaped",
                                                    "registry_row_removed"};
constexpr std::string_view kSegmentPrefix = "events.jsonl.";
// How many bytes before the read offset are kept to recognise the file again.
constexpr std::size_t kTailCheck = 64;

// The number in a segment's name, or nothing when the suffix is empty, is not wholly digits or
// overflows 64 bits. "events.jsonl.10" gives 10 and "events.jsonl.x" gives nothing.
std::optional<uint64_t> segment_number(const std::string& name) {
  if (!std::string_view(name).starts_with(kSegmentPrefix)) return std::nullopt;
  std::string_view digits = std::string_view(name).substr(kSegmentPrefix.size());
  // `from_chars` accepts no plus sign, so one is removed first and "+2" reads as 2.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

Stamp stamp_of(const fs::path& p) {
  struct stat st {};
  // A failed stat still yields a stamp, so a file that appears or vanishes later changes the
  // comparison.
  if (::stat(p.c_str(), &st) != 0) return {p, 0, 0};
  return {p, static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<uint64_t>(st.st_size)};
}

// A missing key, a null and a number all count as absent; an empty text does not.
std::optional<std::string> text_at(const Json& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool store_exists(const fs::path& journal) {
  auto store = event_store::try_store_path(event_store::live_journal(journal));
  std::error_code ec;
  return store && fs::exists(*store, ec);
}

std::vector<std::string> type_names() { return std::vector<std::string>(kTypes.begin(), kTypes.end()); }

// A file's text with a final line feed; the error of a failed read.
std::optional<std::string> append_file(const fs::path& p, std::string& into, std::optional<std::string>& error) {
  // The limit is half the largest size, which in practice means no limit.
  auto text = safe_read::read_regular(p, static_cast<std::size_t>(-1) / 2);
  if (!text) {
    // A missing file is no error, because a journal may have no live file yet. Only the first real
    // failure is kept.
    if (text.error().kind != safe_read::ReadError::Kind::missing && !error)
      error = "spawn receipt store unreadable at " + p.string() + ": " + text.error().message();
    return std::nullopt;
  }
  into += *text;
  // Without this line feed the next file's first event would be glued to this one's last line and
  // both would be lost.
  if (!text->empty() && text->back() != '\n') into += '\n';
  // Returns the text as read, without the added line feed, so the caller can measure the file and
  // see how it ended.
  return *text;
}

}  // namespace

std::vector<fs::path> spawn_receipt_segments(const fs::path& dir) {
  std::vector<std::pair<uint64_t, fs::path>> found;
  std::error_code ec;
  // A directory that can't be opened yields no entries, and so an empty list.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (auto n = segment_number(name)) found.emplace_back(*n, e.path());
  }
  // Sorts by number, so 9 comes before 10, where sorting by name would swap them. Equal numbers
  // such as "2" and "+2" fall back to the path.
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& [n, p] : found) out.push_back(std::move(p));
  return out;
}

std::vector<Stamp> segment_stamps(const fs::path& journal) {
  std::vector<Stamp> out;
  for (const auto& p : spawn_receipt_segments(journal.parent_path())) out.push_back(stamp_of(p));
  // A journal kept in its store grows there, not in the files: the store and its
  // write-ahead log are stamped too, or a cache would never see a new row.
  if (auto store = event_store::try_store_path(event_store::live_journal(journal)); store && fs::exists(*store)) {
    out.push_back(stamp_of(*store));
    out.push_back(stamp_of(store->string() + "-wal"));
  }
  // The live file must stay last: `read_appended` takes the final stamp as the one that may grow.
  out.push_back(stamp_of(journal));
  return out;
}

std::pair<std::string, std::optional<std::string>> read_journal_text_at(const fs::path& journal) {
  if (store_exists(journal)) return {event_store::journal_text(journal, type_names()), std::nullopt};
  std::string text;
  std::optional<std::string> error;
  for (const auto& p : spawn_receipt_segments(journal.parent_path())) append_file(p, text, error);
  append_file(journal, text, error);
  return {std::move(text), std::move(error)};
}

void JournalParser::feed_text(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // With no line feed left, `substr` takes the rest, so an unterminated last line is fed as
    // well.
    feed_line(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

void JournalParser::feed_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Only lines naming one of the four types are worth parsing.
  if (std::none_of(kTypes.begin(), kTypes.end(), [&](std::string_view t) { return line.find(t) != line.npos; }))
    return;
  // The search above only filters; a type name may also occur inside other data. The parsed `type`
  // field decides, and a line that is malformed or of the wrong shape is skipped.
  const auto row = json_text::parse(line);
  if (!row || !row->is_object()) return;
  const auto data_it = row->find("data");
  const auto type_it = row->find("type");
  if (data_it == row->end() || !data_it->is_object() || type_it == row->end() || !type_it->is_string()) return;
  const Json& data = *data_it;
  const std::string& type = type_it->get_ref<const std::string&>();
  SpawnJournal& j = journal_;
  if (type == "agent_spawned") {
    const auto name = text_at(data, "name");
    if (name) {
      // The name is recorded even when the spawn lacks what a held worker needs.
      j.spawned.insert(*name);
      // A spawn after a removal or a reap of the name clears it.
      j.identity_removals.erase(*name);
      j.reaped.erase(*name);
    }
    const auto substrate = text_at(data, "substrate");
    const auto session = text_at(data, "harness_session_id");
    const auto provider = text_at(data, "provider");
    // A worker is held only under these substrates and with a name, provider and session that are
    // not empty; a missing cwd becomes empty. A later spawn with the same provider and session
    // replaces the earlier holder.
    if (substrate && (*substrate == "bg" || *substrate == "thread" || *substrate == "pane") && session &&
        !session->empty() && name && !name->empty() && provider && !provider->empty())
      j.held[{*provider, *session}] = HeldWorker{*name, *provider, *session, text_at(data, "cwd").value_or("")};
    return;
  }
  const bool reaped = type == "agent_row_reaped";
  const auto resumable = data.find("resumable");
  // Only a JSON true keeps the session. The text "true" or a missing key makes the reap count as a
  // removal.
  const bool keeps_session = reaped && resumable != data.end() && resumable->is_boolean() && resumable->get<bool>();
  if (type == "agent_removed" || (reaped && !keeps_session)) {
    const auto session = text_at(data, "harness_session_id");
    // The harness key, when present, decides even when it is not a text.
    const std::optional<std::string> harness =
        data.contains("harness") ? text_at(data, "harness") : text_at(data, "provider");
    // Matches on harness and session, not on the name, so the harness must equal the provider the
    // spawn was held under.
    if (session && harness) j.held.erase({*harness, *session});
    return;
  }
  if (keeps_session) {
    // The worker stays in `held`; the marker is added beside it, and a later reap of the name
    // overwrites it.
    if (const auto name = text_at(data, "name"))
      j.reaped[*name] = ReapedMarker{text_at(data, "harness").value_or(""),
                                     text_at(data, "harness_session_id").value_or(""),
                                     text_at(*row, "ts").value_or(""), text_at(data, "basis").value_or("")};
    return;
  }
  if (type == "registry_row_removed") {
    const auto session = text_at(data, "harness_session_id");
    const auto reason = text_at(data, "reason");
    const auto name = text_at(data, "name");
    // A row that still had a session is not counted, and the reason need only contain "identity"
    // somewhere.
    if ((!session || session->empty()) && reason && reason->find("identity") != std::string::npos && name)
      j.identity_removals[*name] = *reason;
  }
}

SpawnJournal parse_journal_events(std::string_view text) {
  JournalParser p;
  p.feed_text(text);
  return std::move(p.result());
}

SpawnJournal scan_journal_at(const fs::path& journal) {
  auto [text, error] = read_journal_text_at(journal);
  SpawnJournal j = parse_journal_events(text);
  // The parser never sets an error, so the read failure is added afterwards. Whatever could be
  // read is still in the result.
  j.error = std::move(error);
  return j;
}

SpawnJournal scan_spawn_journal() {
  return scan_journal_at(agents_view::registry_path().parent_path() / "events.jsonl");
}

JournalCache JournalCache::load() {
  JournalCache c;
  c.rescan(agents_view::registry_path().parent_path() / "events.jsonl");
  return c;
}

void JournalCache::rescan(const fs::path& journal) {
  path_ = journal;
  // Stamps are taken before the reading. A write that lands in between then makes the next refresh
  // see a difference, instead of being missed.
  stamps_ = segment_stamps(journal);
  parser_ = JournalParser();
  live_offset_.reset();
  live_tail_.clear();
  if (store_exists(journal)) {
    // The live offset stays unset for a store, so each change to it leads to a full scan.
    parser_.result() = scan_journal_at(journal);
    return;
  }
  std::string text;
  std::optional<std::string> error;
  for (const auto& p : spawn_receipt_segments(journal.parent_path())) append_file(p, text, error);
  const auto live = append_file(journal, text, error);
  parser_.feed_text(text);
  parser_.result().error = std::move(error);
  // Appending continues this reading only when the live file ended on a whole line.
  if (!parser_.result().error && (!live || live->empty() || live->back() == '\n')) {
    // The offset counts bytes of the live file alone, not of the joined text. A missing file
    // starts at 0, so its first lines can be read as an append.
    live_offset_ = live ? live->size() : 0;
    if (live) live_tail_ = live->substr(live->size() - std::min(live->size(), kTailCheck));
  }
}

bool JournalCache::read_appended(const std::vector<Stamp>& fresh) {
  // A live file that shrank or kept its size can't be a plain append, and a changed number of
  // stamps means the set of sources changed.
  if (!live_offset_ || fresh.size() != stamps_.size() || fresh.back().size <= *live_offset_) return false;
  // All sources but the live file must be unchanged, since their lines come before what was
  // already parsed.
  if (!std::equal(fresh.begin(), fresh.end() - 1, stamps_.begin())) return false;
  if (store_exists(path_)) return false;
  // Reading starts at the kept tail: with offset 200 and a 64 byte tail it starts at 136. The tail
  // is never longer than the offset, so this can't go below zero.
  const uint64_t from = *live_offset_ - live_tail_.size();
  auto added = event_store::read_range(path_, from);
  // If the bytes before the offset differ, the file was rewritten, and parsing on would mix two
  // journals.
  if (!added || !std::string_view(*added).starts_with(live_tail_)) return false;
  std::string_view fresh_text = std::string_view(*added).substr(live_tail_.size());
  const size_t last_nl = fresh_text.rfind('\n');
  // A line cut short by a writer is read once it is whole.
  if (last_nl == std::string_view::npos) return false;
  // From "A\nB\nC" this takes "A\nB\n" and leaves C for a later reading.
  const std::string_view whole = fresh_text.substr(0, last_nl + 1);
  parser_.feed_text(whole);
  live_offset_ = *live_offset_ + whole.size();
  const std::string joined = live_tail_ + std::string(whole);
  // Joins the old tail first, because the new lines may be shorter than 64 bytes.
  live_tail_ = joined.substr(joined.size() - std::min(joined.size(), kTailCheck));
  stamps_ = fresh;
  // Stores the size parsed, not the size seen. When an incomplete line is left over, the stamps
  // then differ at the next refresh and the file is looked at again.
  stamps_.back().size = *live_offset_;
  return true;
}

bool JournalCache::refresh() {
  const std::vector<Stamp> fresh = segment_stamps(path_);
  const bool failed = parser_.result().error.has_value();
  if (fresh == stamps_ && !failed) return false;
  // After a failed scan an append is not enough, as the unreadable source has to be tried again.
  if (!failed && read_appended(fresh)) return true;
  rescan(path_);
  return true;
}

}  // namespace jiv::mux_agents::spawn_journal
