#include "pr_watch/verb/pr_watch.h"

#include <filesystem>

#include <fmt/format.h>

#include "pr_watch/refresh/refresh.h"
#include "pr_watch/render/render.h"
#include "pr_watch/status/status.h"

namespace jiv::pr_watch {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage = "usage: jiv-agents pr-watch <status|install|refresh> [--json|-J] [-N]\n";

void put(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

fs::path current_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? fs::path(".") : p;
}

}  // namespace

int run_status(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  for (const auto& a : args)
    if (a != "--json" && a != "-J") {
      put(err, "jiv-agents pr-watch status: unknown argument " + a + "\n");
      return 2;
    }
  const bool json = !args.empty();
  status::Inputs in = status::gather(current_dir());
  status::Marks marks = status::read_marks(in.events_path);
  status::CensusFlags census = status::read_census(in.events_path, in.now);
  status::Verdict v = status::verdict(in, marks, census);
  if (json) {
    put(out, render::build_json(v, marks, in) + "\n");
  } else {
    auto [text, warning] = render::render_text(in, marks, v);
    put(out, text);
    std::fflush(out);
    put(err, warning);
  }
  return 0;
}

int run_to(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    put(err, kUsage);
    return 2;
  }
  const std::string& sub = args[0];
  auto rest = args.subspan(1);
  if (sub == "status") return run_status(rest, out, err);
  if (sub == "refresh") {
    auto done = refresh::leaf_output(rest);
    put(out, done.text);
    return done.code;
  }
  if (sub == "install") {
    put(err, "jiv-agents: pr-watch " + sub +
                 ": not built into this jiv-agents yet (it needs the PR watcher's agent installation)\n");
    return 1;
  }
  put(err, kUsage);
  return 2;
}

int run(std::span<const std::string> args) {
  int code = run_to(args, stdout, stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace jiv::pr_watch
