#include "resume/routes/resume_args.h"

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <utility>

#include "client/verbs/client_verbs.h"
#include "client/verbs/py_text.h"
#include "client/verbs/report_params.h"
#include "home/paths/paths.h"
#include "resume/lifecycle/lifecycle_child.h"

namespace jiv::resume_args {
namespace fs = std::filesystem;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A flag whose next word is its value: the user's text, never a flag of its own.
bool takes_value(std::string_view w) {
  return w == "-m" || w == "--message" || w == "--from-name" || w == "--cwd" || w == "--account";
}

// The words less the substrate flag and its value, read as the parse reads them
// (after the flag=value split), so that a flag's value spelt like the substrate
// flag stays the user's text. Every other word is kept as typed.
std::vector<std::string> without_substrate(std::span<const std::string> words) {
  enum class Next { Flag, Value, SubstrateValue };
  Next next = Next::Flag;
  std::vector<std::string> out;
  for (const auto& raw : words) {
    auto pieces = client_verbs::expand_eq({raw});
    std::vector<std::string> kept;
    for (auto& piece : pieces) {
      const Next role = std::exchange(next, Next::Flag);
      if (role == Next::SubstrateValue) continue;
      if (role == Next::Flag && piece == "--substrate") {
        next = Next::SubstrateValue;
        continue;
      }
      if (role == Next::Flag && takes_value(piece)) next = Next::Value;
      kept.push_back(std::move(piece));
    }
    if (kept.size() == pieces.size())
      out.push_back(raw);
    else if (!kept.empty())
      out.push_back(std::move(kept.front()));  // a value whose other half was the substrate flag
  }
  return out;
}

// The parse; `quiet` keeps the refusal lines off stderr.
Parsed parse(std::span<const std::string> raw, bool quiet) {
  auto refuse = [quiet](const std::string& lines) {
    if (!quiet) std::fprintf(stderr, "%s\n", lines.c_str());
    return 2;
  };
  auto words = client_verbs::expand_eq(std::vector<std::string>(raw.begin(), raw.end()));
  ResumeArgs a;
  bool have_name = false;
  auto next = [&](size_t& i) -> const std::string* { return i + 1 < words.size() ? &words[++i] : nullptr; };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--cwd" || w == "--account" || w == "--substrate") {
      if (i + 1 >= words.size() || starts_with(words[i + 1], "--")) {
        if (w == "--substrate") return refuse("jiv-agents: --substrate needs a value (thread)");
        return refuse("jiv-agents: " + w + " needs a value");
      }
      std::string v = words[++i];
      if (w == "--cwd") {
        a.cwd = v;
      } else if (w == "--account") {
        a.account = v;
      } else {
        if (v != "thread")
          return refuse("jiv-agents: resume --substrate takes only 'thread' (got " + client_verbs::echo_extra(v) +
                        "); thread-to-pane conversion is not built, and a pane-to-pane resume is the bare verb");
        a.substrate = v;
      }
    } else if (w == "--from-name") {
      auto v = next(i);
      if (!v) return refuse("jiv-agents: --from-name needs a value");
      a.from_name = *v;
    } else if (w == "--message" || w == "-m") {
      auto v = next(i);
      if (!v) return refuse("jiv-agents: " + w + " needs a value");
      a.message = *v;
    } else if (w == "--dry-run") {
      a.dry_run = true;
    } else if (w == "--allow-new-id") {
      a.allow_new_id = true;
    } else if (w == "--print-command") {
      a.print_command = true;
    } else if (w == "--cross-project") {
      a.cross_project = true;
    } else if (w == "--message-already-queued") {
      a.message_already_queued = true;
    } else if (starts_with(w, "--")) {
      return refuse("jiv-agents: unknown resume flag: " + w);
    } else if (!have_name) {
      a.name = w;
      have_name = true;
    } else {
      return refuse("jiv-agents: resume takes one NAME and no prompt (got extra: " + client_verbs::echo_extra(w) +
                    ").\nresume reattaches a session; it does not carry a message. Send one with: jiv agents ask "
                    "<name> \"<prompt>\"");
    }
  }
  if (a.message_already_queued && !a.message) return refuse("jiv-agents: --message-already-queued needs --message");
  if (!a.substrate) {
    for (auto [set, flag] : {std::pair{a.dry_run, "--dry-run"}, std::pair{a.allow_new_id, "--allow-new-id"}})
      if (set)
        return refuse(std::string("jiv-agents: resume ") + flag +
                      " applies to a conversion only; pass --substrate thread, or drop the flag");
  }
  if (!have_name) return refuse("jiv-agents: resume needs a <name>");
  return a;
}

}  // namespace

Parsed parse_resume_args(std::span<const std::string> words) { return parse(words, false); }

Parsed parse_and_validate(std::span<const std::string> words) {
  auto parsed = parse_resume_args(words);
  auto* a = std::get_if<ResumeArgs>(&parsed);
  if (!a || !a->cwd) return parsed;
  std::error_code ec;
  if (!fs::is_directory(*a->cwd, ec)) {
    std::fprintf(stderr, "jiv agents resume: replacement cwd %s is not an existing directory.\n",
                 client_verbs::py_repr_str(*a->cwd).c_str());
    return 13;
  }
  return parsed;
}

bool requests_conversion(std::span<const std::string> words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    if (w == "--substrate" || starts_with(w, "--substrate=")) return true;
    // A flag's value is the user's text ("-m --substrate" is a message), never a flag.
    if (takes_value(w)) ++i;
  }
  return false;
}

std::variant<ResumeArgs, std::string> parse_conversion_args(std::span<const std::string> words) {
  auto parsed = parse_resume_args(words);
  auto* a = std::get_if<ResumeArgs>(&parsed);
  if (!a) return std::string("resume --substrate thread takes one NAME, plus --dry-run and --allow-new-id");
  if (a->substrate != "thread")
    return std::string(
        "resume reached the convert door without --substrate thread; this is a re-entry, not a lifecycle conversion");
  return *a;
}

std::optional<std::vector<std::string>> reentry_argv_for_unpaned_conversion(std::span<const std::string> words,
                                                                            const paths::AgentsHome& home) {
  auto parsed = parse(words, true);
  auto* a = std::get_if<ResumeArgs>(&parsed);
  if (!a || a->substrate != "thread" || a->dry_run || a->allow_new_id) return std::nullopt;
  fs::path registry = home.path() / "registry.json";
  auto rows = client_verbs::load_registry_entries(registry);
  if (!rows) return std::nullopt;
  auto row = client_verbs::resolve_entry_with_heal_scoped(*rows, a->name, registry, a->cross_project, std::nullopt,
                                                          lifecycle_child::token_healer());
  if (!row) return std::nullopt;
  auto sub = row->find("substrate");
  if (sub != row->end() && sub->is_string()) {
    const auto& s = sub->get_ref<const std::string&>();
    if (s == "thread" || s == "pane") return std::nullopt;
  }
  return without_substrate(words);
}

}  // namespace jiv::resume_args
