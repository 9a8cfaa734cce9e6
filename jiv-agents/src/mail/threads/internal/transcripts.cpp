#include "mail/threads/internal/transcripts.h"

#include <system_error>

#include "base/json_text/json_text.h"
#include "mail/chats/row_fields.h"
#include "os/env/env.h"

namespace jiv::mail_threads::internal {

namespace fs = std::filesystem;

std::optional<fs::path> transcript_path(const fs::path& home, std::string_view session, bool codex) {
  std::error_code ec;
  if (codex) {
    fs::path root;
    if (auto d = env::var("JIV_CODEX_SESSIONS_DIR"))
      root = *d;
    else if (auto h = env::var("CODEX_HOME"))
      root = fs::path(*h) / "sessions";
    else
      root = home / ".codex/sessions";
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it.depth() >= 6) it.disable_recursion_pending();
      if (it->is_regular_file(ec) && it->path().filename().string().find(session) != std::string::npos)
        return it->path();
    }
    return std::nullopt;
  }
  auto d = env::var("JIV_CLAUDE_PROJECTS_DIR");
  const fs::path projects = d ? fs::path(*d) : home / ".claude/projects";
  const std::string name = std::string(session) + ".jsonl";
  for (fs::directory_iterator it(projects, ec), end; !ec && it != end; it.increment(ec))
    if (fs::is_regular_file(it->path() / name, ec)) return it->path() / name;
  return std::nullopt;
}

TokenTotals token_totals(std::string_view transcript) {
  TokenTotals t;
  chats::fields::for_each_line(transcript, [&](std::string_view line) {
    auto row = json_text::parse(line);
    if (!row || !row->is_object()) return true;
    auto m = row->find("message");
    if (m == row->end() || !m->is_object()) return true;
    auto u = m->find("usage");
    if (u == m->end() || !u->is_object()) return true;
    auto add = [&](const char* key, uint64_t& into) {
      auto v = u->find(key);
      if (v != u->end() && v->is_number_unsigned()) into += v->get<uint64_t>();
    };
    add("input_tokens", t.input);
    add("output_tokens", t.output);
    add("cache_read_input_tokens", t.cache_read);
    add("cache_creation_input_tokens", t.cache_write);
    return true;
  });
  return t;
}

}  // namespace jiv::mail_threads::internal
