// The `digest` verb: the sources, the typed journal reads and the print.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "fleet/digest/digest.h"
#include "home/paths/paths.h"
#include "journal/event_store/schema.h"
#include "loopcheck/engine/holds.h"
#include "os/safe_read/safe_read.h"

namespace jiv::digest {

namespace fs = std::filesystem;

namespace {

// A ledger larger than this is no ledger this system wrote.
constexpr std::size_t kLedgerCap = std::size_t{256} << 20;

void append_lines(std::string& text, const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
}

// The stored lines of one journal the fold can use. Only the folded types are
// asked for: on a journal of a million events the untyped read costs much and
// adds nothing. With one session key the store's session index narrows the
// read. A line that is not JSON (or has no type) is stored under the empty
// type, which the typed read leaves out, so it is asked for on its own: the
// fold still counts it.
void read_journal(const fs::path& journal, const std::vector<std::string>& keys, std::string& text) {
  // With neither the journal nor its store there is nothing to read, and an
  // import would leave a new store behind: the digest writes nothing.
  std::error_code ec;
  if (!fs::exists(journal, ec)) {
    auto store = event_store::try_store_path(journal);
    if (!store || !fs::exists(*store, ec)) return;
  }
  namespace rf = loopcheck::review_findings;
  auto typed = keys.size() == 1 ? rf::event_lines_of(journal, folded_types(), keys.front())
                                : rf::event_lines_of(journal, folded_types());
  if (!typed) return;
  append_lines(text, *typed);
  if (auto untyped = rf::event_lines_of(journal, {std::string()})) append_lines(text, *untyped);
}

}  // namespace

int run_digest(std::span<const std::string> rest, const paths::AgentsHome& home) {
  auto args = parse_args(rest);
  if (!args) {
    std::fprintf(stderr, "jiv-agents: %s\n", args.error().c_str());
    return 2;
  }
  DigestSources sources = default_sources(home);
  if (!args->events.empty()) sources.events = args->events;
  if (args->ledger) sources.ledger = *args->ledger;

  std::string ledger = safe_read::read_regular(sources.ledger, kLedgerCap).value_or(std::string());
  const auto keys = session_keys(ledger, args->session);
  std::string events;
  for (const auto& journal : sources.events) read_journal(journal, keys, events);

  const DigestSummary summary = fold_since(events, ledger, args->session, Since::of(*args));
  std::string out;
  if (args->json) {
    out = json_text::compact_dumps(summary.to_json());
    out += '\n';
  } else {
    for (const auto& l : summary.lines) {
      out += l;
      out += '\n';
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace jiv::digest
