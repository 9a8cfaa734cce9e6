/*
 * Turns the words after `needs` into a NeedsArgs or the text of the first error, and works out the
 * default input paths from the agents home. `parse_args` first splits the joined `--word=value`
 * form, then walks the words once from left to right, so both spellings share one path. A repeated
 * single-value option keeps its last value, while `--events` and `--archive` collect theirs.
 * `state_root` is the base for `default_sources`.
 */
#include "needs/inbox/args.h"

#include <string_view>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "needs/held/held.h"

namespace jiv::needs {

namespace fs = std::filesystem;

namespace {

/// "--word=value" as two words; "=" only counts from the fourth character on,
/// so "--=x" stays one word.
std::vector<std::string> split_equals(std::span<const std::string> args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    const size_t eq = a.find('=');
    // In `--sink=mux` the sign is at index 6, so the word splits; in `--=x` it is at index 2 and
    // the word stays whole. Words with a single dash, such as `-J=1`, are not split.
    if (a.rfind("--", 0) == 0 && eq != std::string::npos && eq >= 3) {
      out.push_back(a.substr(0, eq));
      out.push_back(a.substr(eq + 1));
    } else {
      out.push_back(a);
    }
  }
  return out;
}

}  // namespace

Result<NeedsArgs, std::string> parse_args(std::span<const std::string> raw) {
  const std::vector<std::string> args = split_equals(raw);
  NeedsArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-J" || a == "--json") {
      out.json = true;
    } else if (a == "--items") {
      out.items = true;
    } else if (a == "--done") {
      out.done = true;
    } else if (a == "--delegate") {
      out.delegate = true;
    } else if (a == "--clear-settled") {
      out.clear_settled = true;
    } else {
      // Every other word is an option whose value is the next argument, whatever it looks like.
      struct Option {
        std::string_view word, error;
      };
      static constexpr Option kOptions[] = {
          {"--words", "--words needs the answer text"},
          {"--sink", "--sink needs a sink name"},
          {"--answer", "--answer needs an item id"},
          {"--option", "--option needs a positive option number"},
          {"--events", "--events needs a path"},
          {"--ledger", "--ledger needs a path"},
          {"--archive", "--archive needs an item id"},
          {"--since-epoch", "--since-epoch needs a non-negative integer"},
          {"--fires-floor", "--fires-floor needs a non-negative integer"},
      };
      const Option* opt = nullptr;
      for (const auto& o : kOptions)
        if (a == o.word) opt = &o;
      // An unknown word is refused before the check for a value, so a lone `foo` is reported as
      // unknown and not as lacking one.
      if (!opt) return Err("unknown needs flag: " + a);
      if (i + 1 >= args.size()) return Err(std::string(opt->error));
      // Advancing `i` here consumes the value, so the loop does not read it as a flag: `--answer
      // --json` sets the answer to `--json` and leaves `json` false.
      const std::string& value = args[++i];
      if (a == "--words") {
        out.words = value;
      } else if (a == "--sink") {
        out.sink = value;
      } else if (a == "--answer") {
        out.answer = value;
      } else if (a == "--events") {
        out.events.emplace_back(value);
      } else if (a == "--ledger") {
        out.ledger = fs::path(value);
      } else if (a == "--archive") {
        out.archive.push_back(value);
      } else if (a == "--option") {
        // Parsing into 32 bits refuses 4294967296, and the extra test refuses 0, so option numbers
        // start at 1. The upper limit depends on the item and is checked in `run_answer`.
        auto n = text::parse_decimal<std::uint32_t>(value);
        if (!n || *n == 0) return Err(std::string(opt->error));
        out.option = *n;
      } else {
        auto n = text::parse_decimal<std::uint64_t>(value);
        if (!n) return Err(std::string(opt->error));
        if (a == "--since-epoch")
          out.since_epoch = *n;
        else
          out.fires_floor = *n;
      }
    }
  }
  return out;
}

fs::path state_root(const paths::AgentsHome& home) {
  const fs::path& p = home.path();
  // `agents` has no parent and `/` is its own parent, so both give `.jiv`; `/t/state/agents` gives
  // `/t/state`.
  if (!p.has_parent_path() || p.parent_path() == p) return fs::path(".jiv");
  return p.parent_path();
}

DefaultSources default_sources(const paths::AgentsHome& home, const fs::path& cwd) {
  const fs::path root = state_root(home);
  return DefaultSources{question_journals(root, cwd), root / "ledger.json"};
}

std::uint64_t now_secs() { return time_text::now_epoch_secs(); }

}  // namespace jiv::needs
