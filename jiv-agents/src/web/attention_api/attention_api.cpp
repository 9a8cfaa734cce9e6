#include "web/attention_api/attention_api.h"

#include <unistd.h>

#include <chrono>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/lost_rows.h"
#include "journal/event_store/schema.h"
#include "mux/session/session.h"
#include "mux/settings/companions.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::attention_api {

namespace fs = std::filesystem;

// The projection is a quick read; the clear hands the answer to the front end,
// which may take its time.
constexpr std::uint64_t kNeedsLimit = 10;
constexpr std::uint64_t kClearLimit = 45;
constexpr std::size_t kClearErrorChars = 400;

namespace {

// The first `n` characters of UTF-8 text (continuation bytes ride with their lead).
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count++ == n) return s.substr(0, i);
  }
  return s;
}

}  // namespace

fs::path journal_path() {
  if (auto home = env::var("JIV_AGENTS_HOME")) {
    const fs::path parent = fs::path(*home).parent_path();
    return (parent.empty() ? fs::path(".jiv") : parent) / "questions.jsonl";
  }
  auto user_home = env::var("HOME");
  return fs::path(user_home ? *user_home : ".") / ".jiv" / "questions.jsonl";
}

Result<Finished, std::string> run_bounded(const std::string& program, const std::vector<std::string>& args,
                                          std::uint64_t timeout) {
  // The child's output comes back through the shared bounded runner: killed
  // with its group and reaped at the deadline, nothing left on disk.
  bounded_cmd::Command cmd(program, args);
  const std::string first = args.empty() ? program : args.front();
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), timeout);
  if (!run) return Err(run.error().started ? first + ": " + run.error().text : run.error().text);
  if (run->timed_out) return Err(first + ": timed out");
  return Finished{run->success(), std::move(run->out)};
}

ApiIo real_io() {
  ApiIo io;
  io.items = []() -> Result<Projection, std::string> {
    auto run = run_bounded(mux_config::paired_bin("JIV_AGENTS_BIN", "jiv-agents"), {"needs", "--items", "--json"},
                           kNeedsLimit);
    if (!run) return Err(run.error());
    // A projection printed beside an exit 1 left a source out: it is not served.
    if (!run->success) return Err(std::string("needs --items exited non-zero"));
    std::string error;
    const auto v = json_text::parse(text::trim(run->out), &error);
    if (!v) return Err("needs --items returned malformed JSON: " + error);
    Projection p;
    p.as_of = v->is_object() && v->contains("as_of") ? (*v)["as_of"] : Json();
    if (v->is_object())
      if (const auto it = v->find("items"); it != v->end() && it->is_array())
        for (const auto& item : *it) p.items.push_back(item);
    return p;
  };
  io.journal_text = []() -> Result<std::string, std::string> {
    const fs::path journal = journal_path();
    std::error_code ec;
    // The journal's rows may live in its sibling store; with neither there is no journal.
    const auto store = event_store::try_store_path(journal);
    if (!fs::is_regular_file(journal, ec) && !(store && fs::is_regular_file(*store, ec)))
      return Err("questions.jsonl: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
    auto text = event_store::journal_text_checked(
        journal, event_store::EventQuery::of_types({"attention_answer", "operator_question"}));
    if (!text) return Err("questions.jsonl: " + text.error().message());
    return *text;
  };
  io.append_row = [](const Json& row) -> Result<void, std::string> {
    const fs::path journal = journal_path();
    std::error_code ec;
    fs::create_directories(journal.parent_path(), ec);
    // Every question row goes through the journal's one writer, so an answer
    // never interleaves with a question's intake.
    auto r = event_store::file_question(journal, json_text::compact_dumps(row, false));
    if (!r) return Err(r.error().message());
    return {};
  };
  io.clear = [](const std::string& id, const std::string& answer) -> Result<void, std::string> {
    auto run = run_bounded(mux_session::jiv_bin(), {"inbox", "outstanding", "clear", id, "--answer", answer}, kClearLimit);
    if (!run) return Err(run.error());
    if (run->success) return {};
    const std::string said(text::trim(run->out));
    if (said.empty()) return Err(std::string("clear exited non-zero"));
    return Err(first_chars(said, kClearErrorChars));
  };
  return io;
}

std::vector<SinkAuth> load_sink_auth() {
  std::vector<fs::path> files;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  files.push_back((ec ? fs::path(".") : cwd) / ".jiv" / "config.toml");
  if (auto home = env::var("HOME")) files.push_back(fs::path(*home) / ".jiv" / "config.toml");
  std::vector<SinkAuth> out;
  for (const auto& file : files) {
    auto text = safe_read::read_regular(file, safe_read::kStateDocCap);
    if (!text) continue;
    const auto doc = agents_config::parse_document(*text);
    if (!doc) continue;
    const auto* table = doc->get("attention");
    const auto* sinks = table ? table->get("sinks") : nullptr;
    const auto* list = sinks ? sinks->as_array() : nullptr;
    if (!list) continue;
    for (const auto& entry : *list) {
      const auto* name = entry.get("name");
      const auto* token_env = entry.get("token_env");
      if (!name || !token_env || !name->as_string() || !token_env->as_string()) continue;
      // The variable's name is the operator's own text, so no table can list it.
      if (token_env->as_string()->empty()) continue;
      const auto token = env::configured(token_env->as_string()->c_str());
      if (!token || token->empty() || !text::valid_utf8(*token)) continue;
      bool known = false;
      for (const auto& s : out) known = known || s.name == *name->as_string();
      if (!known) out.push_back({*name->as_string(), *token});
    }
  }
  return out;
}

}  // namespace jiv::attention_api
