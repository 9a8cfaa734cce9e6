/*
 * Parses the words of the `needs` verb and passes them, with the agents home and the working
 * directory, to one door, whose return value becomes the exit status. A refused command line gets
 * one line on stderr and status 2 before a door runs. The listing is the fallback when no other
 * door is asked for, and it is put together here from the arguments, with defaults filling what
 * they leave out.
 */
#include "needs/inbox/needs_verb.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "home/paths/paths.h"
#include "needs/inbox/args.h"
#include "needs/inbox/doors.h"
#include "needs/inbox/items_view.h"
#include "needs/inbox/listing.h"
#include "needs/inbox/need_sources.h"
#include "needs/inbox/question_sweep.h"
#include "needs/questions/question_clear.h"

namespace jiv::needs {

namespace fs = std::filesystem;

namespace {

void refuse_line(const std::string& line) {
  std::string out = "jiv-agents: " + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

int run_listing(const paths::AgentsHome& home, const fs::path& cwd, const NeedsArgs& args) {
  DefaultSources defaults = default_sources(home, cwd);
  std::vector<fs::path> journals;
  if (!args.events.empty()) {
    journals = args.events;
  } else {
    journals = defaults.journals;
    // A worktree's own space journal is read beside the repository's.
    if (auto root = paths::canonical_repo_root(cwd)) {
      // The repository's journal is added only when it differs from this directory's own and is
      // not listed yet, so the same rows are not collected twice.
      fs::path canonical = paths::space_dir(*root) / "events.jsonl";
      if (canonical != paths::space_dir(cwd) / "events.jsonl" &&
          std::find(journals.begin(), journals.end(), canonical) == journals.end())
        journals.push_back(std::move(canonical));
    }
  }
  const fs::path ledger = args.ledger ? *args.ledger : defaults.ledger;
  std::uint64_t since = 0;
  if (args.since_epoch) {
    since = *args.since_epoch;
  } else {
    const std::uint64_t now = now_secs();
    // The default window is the last 86400 seconds: at 1000000 it starts at 913600. The values are
    // unsigned, so a clock below 86400 would wrap to a huge start without the test.
    since = now >= 86400 ? now - 86400 : 0;
  }
  auto items = collect_needs_items(home.path(), journals, ledger, since, args.fires_floor, cwd);
  std::string out = args.json ? listing_json(items) : listing_text(items);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int run_needs(std::span<const std::string> rest, const paths::AgentsHome& home) {
  auto args = parse_args(rest);
  if (!args) {
    refuse_line(args.error());
    return 2;
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  // The order of these tests is the precedence of the doors: archive, answer, clear-settled,
  // items, then the listing.
  if (!args->archive.empty()) {
    if (args->answer) {
      refuse_line("needs --archive and --answer are separate doors; pass one");
      return 2;
    }
    return run_archive(home.path(), cwd, *args, std::nullopt);
  }
  if (args->answer) return run_answer(home.path(), cwd, *args, *args->answer);
  if (args->clear_settled) {
    if (args->items) {
      refuse_line("needs --clear-settled is its own door; pass it alone");
      return 2;
    }
    return run_clear_settled(home.path(), cwd);
  }
  if (args->items) return run_items(home.path(), cwd);
  return run_listing(home, cwd, *args);
}

}  // namespace jiv::needs
