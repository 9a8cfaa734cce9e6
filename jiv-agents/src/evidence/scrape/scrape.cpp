/*
 * Finds the `jiv` and `jiv-py` programs and asks `jiv` about mux panes. Each finder tries its
 * environment variable, then the running program's directory, and ends with a bare name. The two
 * pane reads build an argument list, run it through one bounded helper and parse the JSON it
 * prints. A failure at any step becomes an empty optional, and only the time limit is reported
 * separately, through `timed_out`.
 */
#include "evidence/scrape/scrape.h"

#include <filesystem>

#include "base/json_text/json_text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "protocol/wire/drift.h"

namespace jiv::scrape {

namespace fs = std::filesystem;

namespace {

// Only forms the path; whether anything is there is left to the caller, since the two programs are
// held to different tests.
std::optional<fs::path> beside_running(const char* name) {
  auto running = drift::running_program();
  if (!running) return std::nullopt;
  return running->parent_path() / name;
}

// Follows symbolic links, so a link to a regular file passes. Any one execute bit is enough, even
// if it does not apply to the current user.
bool executable_file(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  using fs::perms;
  return (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

// Standard output of one bounded `jiv` run that exited 0; nothing otherwise,
// a run cut short at its limit included.
std::optional<std::string> mux_output(const std::string& program, std::vector<std::string> args,
                                      std::chrono::milliseconds limit, bool* timed_out) {
  auto run = bounded_cmd::output_until(bounded_cmd::Command(program, std::move(args)),
                                       std::chrono::steady_clock::now() + limit);
  // Written before the failure return, so the caller's flag is also reset to false when the
  // program could not start.
  if (timed_out != nullptr) *timed_out = run && run->timed_out;
  if (!run || run->timed_out || !run->success()) return std::nullopt;
  return std::move(run->out);
}

// Flag and value go in as two arguments, so a server name with spaces stays whole.
void add_server(std::vector<std::string>& args, const std::optional<std::string>& server) {
  if (!server) return;
  args.push_back("--server");
  args.push_back(*server);
}

}  // namespace

std::string jiv_bin() {
  if (auto v = env::var("JIV_BIN")) return *v;
  std::error_code ec;
  if (auto p = beside_running("jiv"); p && fs::exists(*p, ec)) return p->string();
  return "jiv";
}

std::string jiv_py() {
  if (auto v = env::nonempty("JIV_PY")) return *v;
  if (auto p = beside_running("jiv-py"); p && executable_file(*p)) return p->string();
  // XDG_DATA_HOME replaces HOME, it is not tried before it: when it is set but holds no usable
  // front end, the result is the bare name.
  std::optional<fs::path> data;
  if (auto xdg = env::nonempty("XDG_DATA_HOME"))
    data = fs::path(*xdg);
  else if (auto home = env::var("HOME"))
    data = fs::path(*home) / ".local/share";
  if (data) {
    // Where the uv tool installer puts the front end's command.
    auto p = *data / "uv" / "tools" / "jiv" / "bin" / "jiv-py";
    if (executable_file(p)) return p.string();
  }
  return "jiv-py";
}

std::optional<std::vector<PaneLsRow>> mux_pane_ls(const std::string& program, const std::optional<std::string>& server,
                                                  std::chrono::milliseconds limit, bool* timed_out) {
  std::vector<std::string> args{"mux", "pane", "ls"};
  add_server(args, server);
  args.push_back("--json");
  auto out = mux_output(program, std::move(args), limit, timed_out);
  if (!out) return std::nullopt;
  auto v = json_text::parse(*out);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<PaneLsRow> rows;
  // A bad entry is skipped without failing the list. An empty array thus gives an empty list,
  // which is an answer, unlike nullopt.
  for (const auto& e : *v) {
    if (!e.is_object()) continue;
    auto id = e.find("pane_id");
    // Refuses -1, 2.5 and "3", so the conversion to uint64_t below cannot change the value.
    if (id == e.end() || !id->is_number_unsigned()) continue;
    PaneLsRow row;
    row.pane_id = id->get<uint64_t>();
    if (auto t = e.find("title"); t != e.end() && t->is_string()) row.title = t->get<std::string>();
    if (auto j = e.find("jiv_id"); j != e.end() && j->is_string() && !j->get_ref<const std::string&>().empty())
      row.jiv_id = j->get<std::string>();
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> mux_pane_read(const std::string& program, const std::optional<std::string>& server,
                                         uint64_t pane_id, std::chrono::milliseconds limit, bool* timed_out) {
  std::vector<std::string> args{"mux", "pane", "read", std::to_string(pane_id)};
  add_server(args, server);
  args.push_back("--json");
  auto out = mux_output(program, std::move(args), limit, timed_out);
  if (!out) return std::nullopt;
  auto v = json_text::parse(*out);
  if (!v || !v->is_object()) return std::nullopt;
  // An empty "text" is still returned as a string; only a missing or non-string one counts as
  // failure.
  auto t = v->find("text");
  if (t == v->end() || !t->is_string()) return std::nullopt;
  return t->get<std::string>();
}

}  // namespace jiv::scrape
