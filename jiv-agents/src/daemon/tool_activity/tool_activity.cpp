#include "daemon/tool_activity/tool_activity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/json_text/top_fields.h"
#include "base/text/text.h"
#include "intel/meters/refusal_rate.h"
#include "os/fd/fd.h"
#include "registry/state/update.h"
#include "session/lifecycle/session_transcripts.h"
#include "session/truth/session_activity.h"

namespace jiv::tool_activity {

namespace {

using os_fd::Fd;

using json_text::Json;

constexpr std::size_t kBuffer = 8192;

const std::string* type_of(const Json& obj) {
  if (!obj.is_object()) return nullptr;
  auto t = obj.find("type");
  return t != obj.end() && t->is_string() ? &t->get_ref<const std::string&>() : nullptr;
}

void count_claude(const Json& row, ToolFold& f) {
  if (!row.is_object()) return;
  auto m = row.find("message");
  if (m == row.end() || !m->is_object()) return;
  auto c = m->find("content");
  if (c == m->end() || !c->is_array()) return;
  for (const auto& item : *c) {
    const std::string* type = type_of(item);
    if (!type) continue;
    if (*type == "tool_use") {
      ++f.calls;
    } else if (*type == "tool_result") {
      auto e = item.find("is_error");
      if (e != item.end() && e->is_boolean() && e->get<bool>()) ++f.errors;
    }
  }
}

void count_codex(const Json& row, ToolFold& f) {
  if (!row.is_object()) return;
  auto p = row.find("payload");
  if (p == row.end()) return;
  const std::string* type = type_of(*p);
  if (!type) return;
  if (*type == "function_call" || *type == "custom_tool_call" || *type == "local_shell_call") {
    ++f.calls;
  } else if (*type == "function_call_output" || *type == "custom_tool_call_output") {
    if (!refusal_rate::buckets_of(session_activity::codex_output_text(*p)).empty()) ++f.errors;
  }
}

// A Claude line in the plain shape, read without building its document.
void count_claude_plain(const json_text::PlainDoc& doc, ToolFold& f) {
  using Node = json_text::PlainDoc::Node;
  auto message = doc.member(json_text::PlainDoc::kRoot, "message");
  if (!message || doc.node(*message).kind != Node::Object) return;
  auto content = doc.member(*message, "content");
  if (!content || doc.node(*content).kind != Node::Array) return;
  for (std::size_t i = doc.first_child(*content); i < doc.node(*content).end; i = doc.node(i).end) {
    const Node* type = doc.string_member(i, "type");
    if (!type) continue;
    if (json_text::PlainDoc::text_is(*type, "tool_use")) {
      ++f.calls;
    } else if (json_text::PlainDoc::text_is(*type, "tool_result")) {
      auto e = doc.member(i, "is_error");
      if (e && doc.node(*e).kind == Node::Other && doc.node(*e).raw == "true") ++f.errors;
    }
  }
}

// A Codex line in the plain shape: calls are read from the view; an output,
// whose text the refusal buckets judge, is read whole.
bool count_codex_plain(const json_text::PlainDoc& doc, ToolFold& f) {
  auto payload = doc.member(json_text::PlainDoc::kRoot, "payload");
  if (!payload) return true;
  const json_text::PlainDoc::Node* type = doc.string_member(*payload, "type");
  if (!type) return true;
  for (std::string_view call : {"function_call", "custom_tool_call", "local_shell_call"})
    if (json_text::PlainDoc::text_is(*type, call)) {
      ++f.calls;
      return true;
    }
  return !json_text::PlainDoc::text_is(*type, "function_call_output") &&
         !json_text::PlainDoc::text_is(*type, "custom_tool_call_output");
}

void count_line(std::string_view line, bool codex, ToolFold& f, json_text::PlainDoc& doc) {
  if (!text::valid_utf8(line)) return;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Lines in the plain shape this system's readers know are read as views of
  // their text; any other is read whole, to the same counts.
  if (doc.read(line)) {
    if (!codex) {
      count_claude_plain(doc, f);
      return;
    }
    if (count_codex_plain(doc, f)) return;
  }
  auto row = json_text::parse_plain(line);
  if (!row) row = json_text::parse(line);
  if (!row) return;
  if (codex)
    count_codex(*row, f);
  else
    count_claude(*row, f);
}

}  // namespace

void ToolFold::absorb(const std::filesystem::path& transcript, std::string_view harness, std::uint64_t budget) {
  Fd fd(::open(transcript.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.ok()) absorb_open(fd.get(), harness, budget);
}

void ToolFold::absorb_open(int fd, std::string_view harness, std::uint64_t budget) {
  const bool codex = harness == "codex";
  char buf[kBuffer];
  // A pass reads the bytes past `offset` that are there when it reads them, in
  // reads of its buffer until one comes back short (the end of the file then).
  // Only a file with nothing past `offset` is looked at: it may have been
  // replaced by a shorter one, which is read again from its start. A pass over
  // a grown file thus costs the reads of its new bytes and nothing more.
  ssize_t first = ::pread(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, budget)),
                          static_cast<off_t>(offset));
  if (first == 0 && offset > 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) >= offset) return;
    offset = calls = errors = 0;
    scanned_at.reset();
    in_long_line = false;
    first = ::pread(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, budget)), 0);
  }
  const std::uint64_t start = offset;
  json_text::PlainDoc doc;
  std::string pending;  // the start of a line whose end is not read yet
  std::uint64_t at = offset;  // where the next read starts
  for (ssize_t n = first; n > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, budget));
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    std::uint64_t chunk_at = at;
    at += static_cast<std::uint64_t>(n);
    budget -= static_cast<std::uint64_t>(n);
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (!in_long_line) pending.append(chunk);
        break;
      }
      const std::string_view line = chunk.substr(0, nl + 1);
      chunk.remove_prefix(nl + 1);
      chunk_at += line.size();
      if (in_long_line) {
        in_long_line = false;  // the end of a line too long to read whole: consumed, not counted
      } else if (pending.empty()) {
        count_line(line, codex, *this, doc);
      } else {
        pending.append(line);
        count_line(pending, codex, *this, doc);
        pending.clear();
      }
      offset = chunk_at;
    }
    if (static_cast<std::size_t>(n) < want || budget == 0) break;
    n = ::pread(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, budget)),
                static_cast<off_t>(at));
  }
  // A whole budget read without the end of the line it began in would be read
  // again, to the same nothing, on every later pass: when the file holds more
  // than the budget, what was read is passed over and the rest of that line with it.
  if (budget == 0 && (in_long_line || offset == start)) {
    char more = 0;
    if (::pread(fd, &more, 1, static_cast<off_t>(at)) == 1) {
      offset = at;
      in_long_line = true;
    }
  }
}

FoldTable& folds() {
  static FoldTable table;
  return table;
}

void scan_pass(const paths::AgentsHome& home, FoldTable& table, Instant now) {
  std::lock_guard<std::mutex> held(table.lock);
  std::set<std::string> seen;
  context_run::SessionTranscripts transcripts;
  auto written = state::update_registry(home.registry_json(), [&](state::Registry& reg) {
    for (auto& row : reg.agents) {
      if (row.status == state::AgentStatus::Exited) continue;
      const std::string harness = row.harness && !row.harness->empty() ? *row.harness : row.legacy_provider;
      if (harness != "codex" && harness != "claude") continue;
      if (!row.harness_session_id) continue;
      const std::string& sid = *row.harness_session_id;
      // Two rows of one session share its fold: the first reads, the second
      // takes the same totals.
      if (!seen.count(sid)) {
        auto opened = transcripts.open(sid, harness);
        if (!opened) continue;
        if (opened->fd.ok()) table.folds[sid].absorb_open(opened->fd.get(), harness);
      } else if (!transcripts.find(sid, harness)) {
        continue;
      }
      ToolFold& fold = table.folds[sid];
      fold.scanned_at = now;
      row.tool_calls = fold.calls;
      row.tool_errors = fold.errors;
      seen.insert(sid);
    }
  });
  (void)written;  // the totals reach the rows at the next pass that commits
  for (auto it = table.folds.begin(); it != table.folds.end();) {
    const ToolFold& f = it->second;
    const bool keep = seen.count(it->first) || !f.scanned_at ||
                      std::chrono::duration_cast<std::chrono::seconds>(now - *f.scanned_at) < kRetention;
    it = keep ? std::next(it) : table.folds.erase(it);
  }
}

void run_arm(const daemon::Ctx& ctx) { scan_pass(ctx.home, folds(), std::chrono::steady_clock::now()); }

}  // namespace jiv::tool_activity
