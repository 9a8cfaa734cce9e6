/*
 * Picks idea rows that are old enough or come from a retro triage, collects evidence for each, has
 * an analyzer judge them, and writes the outcome as a Markdown deck with a JSON ledger beside it.
 * The ledger closes the loop: a later sweep reads its watermarked fingerprints and passes over
 * ideas whose content is unchanged. The steps depend on their order, since the batch limit applies
 * to sorted candidates, and the staleness check must run before rendering so that a withdrawn
 * command reaches neither file. Analyzer failure degrades the deck instead of stopping the sweep,
 * while a failed write ends it with an error.
 */
#include "backlog/maintenance_validity/sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "backlog/maintenance_validity/internal/common.h"
#include "backlog/maintenance_validity/sources.h"
#include "backlog/maintenance_validity/writers.h"
#include "backlog/ready/row_helpers.h"
#include "base/digest/sha256.h"
#include "base/text/text.h"
#include "graph/store/graph_store.h"
#include "os/private_mode/private_mode.h"

namespace jiv::backlog::validity {

namespace fs = std::filesystem;
using json_text::Json;
using common::floor_div;
using common::kDayMs;

namespace {

constexpr std::int64_t kDefaultDays = 60, kDefaultBatch = 25, kMaxBatch = 100;

struct Category {
  const char* key;
  const char* label;
};
// The order here fixes the order of the deck's sections and of the ledger's counts. Each key must
// equal the classification text of the rows, because both lookups compare it exactly.
constexpr Category kCategories[] = {
    {"promote", "Promote"}, {"keep", "Keep / Cool-Later"}, {"supersede", "Supersede"}, {"needs-human", "Needs Human"}};

// Accepts JSON integers only: 60 passes, while 60.0, "60", true, 0 and -5 give none, and the
// caller falls back to its default.
std::optional<std::int64_t> positive_int(const Json& v) {
  if (v.is_number_integer()) {
    // The library stores parsed non-negative numbers as unsigned but an int set from code as
    // signed, so both forms must be handled. An unsigned value above INT64_MAX would turn negative
    // in the cast and is refused first.
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return u > 0 ? std::optional<std::int64_t>(static_cast<std::int64_t>(u)) : std::nullopt;
    }
    const auto i = v.get<std::int64_t>();
    if (i > 0) return i;
  }
  return std::nullopt;
}

// Quotes strings so that a note tells the text '60' from the number 60.
std::string setting_text(const Json& v) { return v.is_string() ? "'" + v.get<std::string>() + "'" : py_str(&v); }

std::tm utc(std::int64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

// Writes `text` to `dir/.{name}.tmp` (owner-only) and renames it onto `dir/{name}`.
Result<void, std::string> place(const fs::path& dir, const std::string& name, const std::string& text) {
  // The temporary file sits in the target directory so that the rename stays on one file system
  // and replaces the final name in one step; a reader sees the old file or the whole new one. Its
  // .tmp ending also keeps a leftover out of the ledger scan.
  const fs::path tmp = dir / ("." + name + ".tmp"), final_path = dir / name;
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link. The mode passed here
  // counts only when the file is created, so the fchmod after it gives a leftover file the
  // owner-only mode too.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(fmt::format("{}: {}", tmp.string(), std::strerror(errno)));
  ::fchmod(fd, 0600);
  std::size_t at = 0;
  // A write may take fewer bytes than asked, so `at` advances by what was taken and the loop goes
  // on from there; a signal that interrupts it before any byte is simply retried.
  while (at < text.size()) {
    const ssize_t put = ::write(fd, text.data() + at, text.size() - at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // Saved first because close may overwrite errno, and the message must name the write's
      // error.
      const int err = errno;
      ::close(fd);
      return tl::unexpected(fmt::format("{}: {}", tmp.string(), std::strerror(err)));
    }
    at += static_cast<std::size_t>(put);
  }
  if (::close(fd) != 0) return tl::unexpected(fmt::format("{}: {}", tmp.string(), std::strerror(errno)));
  std::error_code ec;
  fs::rename(tmp, final_path, ec);
  if (ec) return tl::unexpected(fmt::format("{}: {}", final_path.string(), ec.message()));
  return {};
}

Json ledger_row(const ValidityRow& r) {
  auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(); };
  Json o = Json::object();
  o["node_id"] = r.node_id;
  o["fingerprint"] = r.fingerprint;
  o["classification"] = r.classification;
  // JSON has no form for NaN or infinity, so such a confidence is stored as null.
  o["confidence"] = std::isfinite(r.confidence) ? Json(r.confidence) : Json();
  o["target"] = opt(r.target);
  o["command"] = opt(r.command);
  o["watermark"] = r.watermark;
  o["stale"] = r.stale;
  o["note"] = opt(r.note);
  return o;
}

}  // namespace

Sources default_sources() {
  Sources s;
  s.exists_for = [](const Json& node) { return validity_exists_for(node); };
  s.search = [](const std::string& symbol) { return validity_search(symbol); };
  s.retro = [](const Json& node) { return validity_retro_source(node); };
  s.analysis = [](const std::vector<EvidencePacket>& packets, std::optional<double> limit) {
    return run_validity_analysis(packets, limit);
  };
  return s;
}

// Days have no upper limit, but the batch does: 250 becomes 100 with a "clamped" note, while 0 or
// a string becomes 25 with an "invalid" note. Both results are always positive, which the cast to
// size_t in the sweep relies on.
Bounds clamp_validity_bounds(const Json& days, const Json& batch) {
  Bounds b;
  if (auto d = positive_int(days)) {
    b.days = *d;
  } else {
    b.days = kDefaultDays;
    b.notes.push_back(fmt::format("validity_days {} invalid; using {}", setting_text(days), kDefaultDays));
  }
  if (auto n = positive_int(batch)) {
    b.batch = std::min(*n, kMaxBatch);
    if (*n > kMaxBatch) b.notes.push_back(fmt::format("validity_batch_size {} clamped to {}", *n, kMaxBatch));
  } else {
    b.batch = kDefaultBatch;
    b.notes.push_back(fmt::format("validity_batch_size {} invalid; using {}", setting_text(batch), kDefaultBatch));
  }
  return b;
}

Json category_counts(const std::vector<ValidityRow>& rows) {
  Json counts = Json::object();
  // Setting the four keys to zero first keeps them in the result even when no row has that
  // classification; another classification gets its key when it is first met.
  for (const auto& c : kCategories) counts[c.key] = 0;
  for (const auto& r : rows) {
    auto it = counts.find(r.classification);
    if (it == counts.end())
      counts[r.classification] = 1;
    else
      *it = it->get<std::int64_t>() + 1;
  }
  return counts;
}

std::set<std::string> read_watermarked_fingerprints(const fs::path& deck_dir) {
  std::set<std::string> marks;
  std::vector<fs::path> ledgers;
  std::error_code ec;
  fs::directory_iterator it(deck_dir, ec), end;
  // A directory that cannot be opened, such as one no sweep has created yet, means that nothing
  // was reviewed before.
  if (ec) return marks;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() == ".json" && p.stem() != "") ledgers.push_back(p);
  }
  std::sort(ledgers.begin(), ledgers.end());
  for (const auto& p : ledgers) {
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = json_text::parse(text);
    // A ledger that cannot be read or parsed is skipped alone; its ideas may then be reviewed
    // again, but the other ledgers still count.
    if (!doc || !doc->is_object()) continue;
    auto rows = doc->find("rows");
    if (rows == doc->end() || !rows->is_array()) continue;
    for (const auto& row : *rows) {
      if (!row.is_object()) continue;
      auto mark = row.find("watermark"), fp = row.find("fingerprint");
      // Only a real JSON true marks a row as reviewed; 1 or "true" does not. The type checks come
      // before each get, which would throw on another type.
      if (mark != row.end() && mark->is_boolean() && mark->get<bool>() && fp != row.end() && fp->is_string())
        marks.insert(fp->get<std::string>());
    }
  }
  return marks;
}

void order_candidates(std::vector<Candidate>& candidates) {
  // Matters when the batch is cut, since whatever sorts last waits for another sweep. A retro idea
  // created at 200 goes before plain ones created at 50 and 100, which follow in that order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a);
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
    return std::get<2>(a) < std::get<2>(b);
  });
}

std::string deck_id(std::int64_t now_ms, const std::vector<EvidencePacket>& packets) {
  std::vector<std::string> ids;
  for (const auto& p : packets) ids.push_back(p.node_id);
  // Sorted so that the digest depends on which ideas are in the deck and not on their order. The
  // same set within the same second gives the same id, and the later deck then replaces the
  // earlier one.
  std::sort(ids.begin(), ids.end());
  const std::string digest = digest::hex(digest::sha256(fmt::format("{}", fmt::join(ids, "|"))));
  const std::tm tm = utc(floor_div(now_ms, 1000));
  return fmt::format("validity-{:04}{:02}{:02}T{:02}{:02}{:02}Z-{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, digest.substr(0, 8));
}

std::string created_stamp(std::int64_t now_ms) {
  const std::int64_t secs = floor_div(now_ms, 1000), ms = now_ms - secs * 1000;
  const std::tm tm = utc(secs);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Three digits of milliseconds and three zeros make six digits: 1500 gives secs 1 and ms 500,
  // hence ".500000", while 2000 gets no fraction.
  if (ms != 0) out += fmt::format(".{:03}000", ms);
  return out + "+00:00";
}

std::string render_deck_md(const std::string& id, const std::string& created, const std::vector<ValidityRow>& rows,
                           const std::map<std::string, EvidencePacket>& packets, bool degraded) {
  std::vector<std::string> lines = {
      fmt::format("# Validity sweep deck `{}`", id),
      "",
      fmt::format("- created: {}", created),
      fmt::format("- ideas reviewed: {}", rows.size()),
      fmt::format("- analysis: {}", degraded ? "DEGRADED (evidence-only, analyzer unavailable)" : "ok"),
      "",
      "Proposal-only. Nothing here mutated graph state; apply a command below by hand.",
      "",
  };
  for (const auto& c : kCategories) {
    std::vector<const ValidityRow*> section;
    for (const auto& r : rows)
      if (r.classification == c.key) section.push_back(&r);
    lines.push_back(fmt::format("## {} ({})", c.label, section.size()));
    lines.emplace_back();
    if (section.empty()) {
      // The newline inside this entry, with the one the join adds, leaves a blank line before the
      // next heading.
      lines.emplace_back("_none_\n");
      continue;
    }
    for (const ValidityRow* r : section) {
      auto packet = packets.find(r->node_id);
      // A row without a packet still gets its section entry, with an empty title and no retro
      // note.
      const EvidencePacket* p = packet == packets.end() ? nullptr : &packet->second;
      lines.push_back(fmt::format("### {} - {}", r->node_id, p ? p->title : std::string()));
      lines.push_back(fmt::format("- confidence: {:.2f}", r->confidence));
      if (r->stale) lines.emplace_back("- **STALE: node state changed during analysis - no command emitted**");
      lines.push_back(fmt::format("- rationale: {}", r->rationale));
      if (p && std::find(p->unavailable.begin(), p->unavailable.end(), "retro") != p->unavailable.end())
        lines.emplace_back("- **enrichment unavailable (retro): kept on base evidence only**");
      if (!r->evidence_ids.empty()) lines.push_back(fmt::format("- evidence: {}", fmt::join(r->evidence_ids, ", ")));
      if (r->note) lines.push_back(fmt::format("- note: {}", *r->note));
      if (r->command) lines.push_back(fmt::format("- suggested: `{}`", *r->command));
      lines.emplace_back();
    }
  }
  std::string text = fmt::format("{}", fmt::join(lines, "\n"));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text + "\n";
}

Result<fs::path, std::string> write_validity_deck(const fs::path& deck_dir, const std::string& id,
                                                  const std::string& created, const std::string& markdown,
                                                  const std::vector<ValidityRow>& rows, bool degraded) {
  std::error_code ec;
  private_mode::create_private_directories(deck_dir, ec);
  if (ec) return tl::unexpected(fmt::format("{}: {}", deck_dir.string(), ec.message()));
  // The Markdown goes first, so a failure between the two writes leaves a deck without a ledger.
  // Its ideas are then not marked as reviewed and stay eligible for the next sweep.
  if (auto md = place(deck_dir, id + ".md", markdown); !md) return tl::unexpected(md.error());
  Json ledger = Json::object();
  ledger["deck_id"] = id;
  ledger["created"] = created;
  ledger["degraded"] = degraded;
  // Taken over the same bytes that were written to the .md file, so a later edit of the deck can
  // be detected against the ledger.
  ledger["md_hash"] = digest::hex(digest::sha256(markdown));
  ledger["counts"] = category_counts(rows);
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(ledger_row(r));
  ledger["rows"] = std::move(list);
  std::string text;
  graph_store::write_value(ledger, 0, text);
  text += '\n';
  if (auto js = place(deck_dir, id + ".json", text); !js) return tl::unexpected(js.error());
  return deck_dir / (id + ".md");
}

SweepResult run_validity_sweep(const SweepInputs& in, const Sources& sources) {
  SweepResult result;
  Bounds bounds = clamp_validity_bounds(in.validity_days, in.validity_batch_size);
  result.notes = std::move(bounds.notes);

  // A recheck starts with no marks, so ideas reviewed earlier at the same content are candidates
  // again.
  const std::set<std::string> marks = in.recheck ? std::set<std::string>() : read_watermarked_fingerprints(in.deck_dir);
  std::vector<Candidate> candidates;
  for (const auto& row : in.rows) {
    if (!row.is_object()) continue;
    const Json* status = backlog_ready::row_member(row, "status");
    if (!status || !status->is_string() || status->get_ref<const std::string&>() != "idea") continue;
    const Json* id = backlog_ready::row_member(row, "id");
    if (!id || !id->is_string() || in.excluded_ids.count(id->get_ref<const std::string&>())) continue;
    const Json* created = backlog_ready::row_member(row, "created_at");
    if (!created || !created->is_string()) continue;
    auto created_ms = backlog_ready::parse_iso_str(created->get_ref<const std::string&>());
    if (!created_ms) continue;
    const bool retro = is_retro_triage_node(row);
    // Compares whole days, and the bound itself is still too young: with 60, an idea aged 60 days
    // and 23 hours is skipped and one aged 61 days is taken. Retro-triage ideas skip the age test.
    if (!retro && floor_div(in.now_ms - *created_ms, kDayMs) <= bounds.days) continue;
    // The fingerprint is compared rather than the id, so an idea whose fingerprint has changed
    // since its review comes up again.
    if (marks.count(node_fingerprint(row))) continue;
    candidates.emplace_back(retro, *created_ms, id->get<std::string>(), row);
  }
  order_candidates(candidates);
  if (candidates.size() > static_cast<std::size_t>(bounds.batch)) candidates.resize(static_cast<std::size_t>(bounds.batch));
  // Counted before the budget cut below, so it can exceed the number of rows in the deck.
  result.selected = candidates.size();
  if (candidates.empty()) return result;

  std::vector<EvidencePacket> packets;
  packets.reserve(candidates.size());
  for (const auto& c : candidates) {
    const Json& row = std::get<3>(c);
    std::optional<PathTest> test = sources.exists_for ? sources.exists_for(row) : std::nullopt;
    packets.push_back(collect_evidence(row, in.rows, in.now_ms, test, sources.search, sources.retro));
  }
  std::size_t total = 0, kept = 0;
  for (; kept < packets.size(); ++kept) {
    const std::size_t size = packets[kept].size();
    // The first packet is kept whatever its size, so one large idea cannot block every sweep.
    // After it, packets of 300000, 200000 and 100000 bytes keep two, because 500000 + 100000
    // exceeds 524288. The loop stops at the first misfit instead of trying smaller ones later,
    // which preserves the candidates' priority.
    if (kept > 0 && total + size > kBatchBudget) break;
    total += size;
  }
  if (kept < packets.size()) {
    result.notes.push_back(fmt::format("{} packet(s) dropped to fit the {} KiB aggregate budget; they re-enter the next sweep",
                                       packets.size() - kept, kBatchBudget / 1024));
    // Dropped packets get no row and so no ledger entry, which is why their ideas stay eligible.
    packets.resize(kept);
  }

  std::vector<ValidityRow> rows;
  auto verdicts = sources.analysis ? sources.analysis(packets, in.budget_remaining)
                                   : Result<VerdictMap, std::string>(tl::unexpected(std::string("no analyzer")));
  bool degraded = false;
  if (verdicts) {
    for (const auto& p : packets) {
      // Rows are built from the packets, not from the verdicts: an idea the analyzer left out
      // still gets a row, made from a null verdict, and a verdict for an unknown id is ignored.
      auto it = verdicts->find(p.node_id);
      rows.push_back(validate_row(it == verdicts->end() ? nullptr : &it->second, p));
    }
  } else {
    degraded = true;
    rows = evidence_only_rows(packets);
  }

  std::size_t stale = 0;
  if (in.reread_rows) {
    if (auto fresh = in.reread_rows()) {
      backlog_ready::RowRefs index = backlog_ready::index_rows(*fresh);
      for (auto& r : rows) {
        auto it = index.find(r.node_id);
        // Stays false when the idea is gone from the fresh rows, so a deleted idea is stale like
        // one that is no longer an idea or whose content changed.
        bool same = false;
        if (it != index.end()) {
          const Json* status = backlog_ready::row_member(*it->second, "status");
          same = status && status->is_string() && status->get_ref<const std::string&>() == "idea" &&
                 node_fingerprint(*it->second) == r.fingerprint;
        }
        if (!same) {
          r.stale = true;
          // The command was made for content that no longer holds. Clearing it here keeps it out
          // of both the deck and the ledger, while the row itself stays with its stale mark.
          r.command.reset();
          ++stale;
        }
      }
    }
  }

  std::map<std::string, EvidencePacket> by_id;
  for (const auto& p : packets) by_id.insert_or_assign(p.node_id, p);
  const std::string id = deck_id(in.now_ms, packets), created = created_stamp(in.now_ms);
  const std::string markdown = render_deck_md(id, created, rows, by_id, degraded);
  auto written = write_validity_deck(in.deck_dir, id, created, markdown, rows, degraded);
  if (!written) {
    // Counts, stale and degraded are set only after a successful write, so on this path they keep
    // their defaults; the notes and `selected` are already filled.
    result.error = fmt::format("deck write failed: {}", written.error());
    return result;
  }
  result.counts = category_counts(rows);
  result.deck_path = text::utf8_lossy(written->string());
  result.stale = stale;
  result.degraded = degraded;
  return result;
}

}  // namespace jiv::backlog::validity
