/*
 * Turns one cycle's file reads into the merged row set and returns it only when the rows or their
 * completeness changed. Changed documents are adopted first, then rows are derived from the held
 * text every cycle, because they depend on the time. When a document stops parsing, the last good
 * result stands in for it.
 */
#include "mux/rows/reader.h"

#include "mux/rows/badges.h"

namespace jiv::agents_view {

namespace {

// Adopts one document read against the held document and stamp.
void adopt(FileRead& read, std::optional<std::string>& doc, std::optional<FileStamp>& held) {
  if (!read.stamp) {
    if (!held) return;
    doc = std::move(read.bytes);  // none: the document went away
    held.reset();
    return;
  }
  // An unchanged stamp means the held text is still current.
  if (read.stamp == held) return;
  if (!read.bytes) return;  // changed but unread: the next cycle sees the same difference
  doc = std::move(read.bytes);
  held = read.stamp;
}

}  // namespace

std::optional<std::vector<RegistryAgent>> ReaderState::tick(FileRead registry, FileRead roster,
                                                            std::vector<IsolatedRead> isolated_reads, uint64_t now) {
  const bool registry_present = registry.stamp.has_value();
  const bool roster_present = roster.stamp.has_value();
  adopt(registry, registry_doc, registry_stamp);
  adopt(roster, roster_doc, roster_stamp);

  std::vector<RegistryAgent> rows;
  if (!registry_doc) {
    // A registry that exists but could not be read is not fresh; one that is absent counts as a
    // complete, empty answer.
    registry_fresh = !registry_present;
  } else {
    if (auto derived = derive_rows_counted(*registry_doc, now)) {
      rows = std::move(derived->rows);
      registry_fresh = true;
    } else {
      // The earlier rows stand in, but if they were empty the set is reported as incomplete.
      registry_fresh = registry_rows && !registry_rows->empty();
      if (registry_rows) rows = *registry_rows;
    }
    overlay_truth_badges(rows, build_truth_badges(*registry_doc, now));
    hold_marks::overlay_hold_marks(rows, now);
  }
  // Saved before the rosters are merged in, so a later fallback holds registry rows only.
  registry_rows = rows;

  std::vector<RosterWorker> workers;
  if (!roster_doc) {
    roster_fresh = !roster_present;
  } else if (auto parsed = parse_roster(*roster_doc)) {
    workers = std::move(*parsed);
    roster_fresh = true;
  } else {
    roster_fresh = roster_workers && !roster_workers->empty();
    if (roster_workers) workers = *roster_workers;
  }
  // Saved before isolated workers are appended, or a fallback would add them twice.
  roster_workers = workers;

  for (auto& iso : isolated_reads) {
    IsolatedRoster& entry = isolated[iso.key];
    bool parse = false;
    if (!iso.read.stamp) {
      if (entry.stamp && iso.read.bytes)
        parse = true;
      else if (entry.stamp)
        entry = IsolatedRoster{};
    } else if (iso.read.stamp != entry.stamp && iso.read.bytes) {
      parse = true;
    }
    if (parse) {
      if (auto parsed = parse_roster(*iso.read.bytes)) {
        for (auto& w : *parsed) w.account = iso.key;
        entry.workers = std::move(*parsed);
      }
      // The stamp is adopted even when parsing failed, so the same broken text is not parsed again
      // each cycle; the earlier workers stay.
      entry.stamp = iso.read.stamp;
    }
    if (entry.workers) workers.insert(workers.end(), entry.workers->begin(), entry.workers->end());
  }

  auto merged = merge_rows(std::move(rows), workers);
  const bool complete = registry_fresh && roster_fresh;
  if (published && *published == merged && complete == published_complete) return std::nullopt;
  published = merged;
  published_complete = complete;
  return merged;
}

}  // namespace jiv::agents_view
