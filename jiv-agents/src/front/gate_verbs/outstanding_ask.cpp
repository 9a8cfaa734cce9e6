/*
 * Turns a command line into one question for the operator and hands it to the question intake.
 * parse reads the flags and the question text, touching nothing outside but an optional question
 * file. run then fills in the working directory, the project journal, the session, the asker and
 * the live laws, since the intake expects one complete request. The intake's exit code becomes the
 * verb's own, and its lines go to stdout on 0 and to stderr otherwise. A usage error returns 2
 * before any of that context is gathered.
 */
#include "front/gate_verbs/outstanding_ask.h"

#include <unistd.h>

#include <cstdio>

#include "base/text/text.h"
#include "base/text/visible.h"
#include "home/paths/paths.h"
#include "os/safe_read/safe_read.h"
#include "plans/decision_index/decision_index.h"
#include "plans/law_match/law_match.h"
#include "registry/self/self_identity.h"

namespace jiv::front::gate_verbs::outstanding_ask {

namespace {

constexpr const char* kUsage =
    "usage: jiv inbox outstanding ask [<question>] [--question-file <path>] [--ask <note>] [--node <id>] "
    "[--subject <s>] [--option <o>]... [--blocks <id>]...";

// A question page is a short document; a larger file is not one.
constexpr std::size_t kQuestionFileCap = 1 << 20;

// An absent member and one that is not text both give nullopt, so a caller cannot tell them apart.
std::optional<std::string> text_member(const nlohmann::ordered_json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The live laws of the decision store, as the intake weighs a question against
// them; an unreadable store is no law, so the question still reaches the operator.
std::vector<law_match::LawRow> live_laws() {
  std::vector<law_match::LawRow> out;
  auto rows = decision_index::default_store_live();
  if (!rows) return out;
  for (const auto& row : *rows) {
    if (!row.is_object() || !decision_index::is_law(row)) continue;
    auto id = text_member(row, "decision_id");
    // A law needs a usable id to be passed on; its subject, decision and time may be missing and
    // then travel as nullopt.
    if (!id || id->empty()) continue;
    out.push_back({*id, text_member(row, "subject"), text_member(row, "decision"), text_member(row, "ts"), "law"});
  }
  return out;
}

}  // namespace

Result<question_intake::IntakeRequest, std::string> parse(std::span<const std::string> tail) {
  question_intake::IntakeRequest req;
  std::optional<std::string> positional, file;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const std::string& w = tail[i];
    // Takes "--flag=v" from the word itself, else consumes the next word by moving i, so it must
    // run at most once per word; the loop's own ++i then steps past the value. The next word is
    // taken as it stands, even with a leading dash, and "--ask=" gives an empty value.
    const auto value = [&](const char* flag) -> Result<std::string, std::string> {
      const std::string eq = std::string(flag) + "=";
      if (w.starts_with(eq)) return w.substr(eq.size());
      if (i + 1 >= tail.size()) return Err(std::string(flag) + " needs a value");
      return tail[++i];
    };
    // The "=" belongs to the prefix test, so a longer word such as "--asker" is not taken for
    // "--ask".
    const auto is = [&](const char* flag) { return w == flag || w.starts_with(std::string(flag) + "="); };
    Result<std::string, std::string> v = std::string();
    if (is("--question-file")) {
      if (!(v = value("--question-file"))) return Err(v.error());
      file = *v;
    } else if (is("--ask")) {
      if (!(v = value("--ask"))) return Err(v.error());
      req.ask = *v;
    } else if (is("--node")) {
      if (!(v = value("--node"))) return Err(v.error());
      req.node = *v;
    } else if (is("--subject")) {
      if (!(v = value("--subject"))) return Err(v.error());
      req.subject = *v;
    } else if (is("--option")) {
      if (!(v = value("--option"))) return Err(v.error());
      req.options.push_back(*v);
    } else if (is("--blocks")) {
      if (!(v = value("--blocks"))) return Err(v.error());
      req.blocks.push_back(*v);
    } else if (w.starts_with("-") || positional) {
      // A second positional word ends here too, so a question of several words has to arrive as
      // one quoted argument.
      return Err("unexpected argument " + text::debug_quoted(w));
    } else {
      positional = w;
    }
  }
  // Tested after the loop, so the two forms clash in whichever order they were given.
  if (positional && file) return Err(std::string("give the question or --question-file, not both"));
  if (file) {
    auto body = safe_read::read_regular(*file, kQuestionFileCap);
    if (!body) return Err("cannot read the question file " + body.error().message());
    if (!text::valid_utf8(*body)) return Err("the question file " + text::debug_quoted(*file) + " is not UTF-8 text");
    req.question = *body;
  } else if (positional) {
    req.question = *positional;
  }
  // The trimmed text serves only this test; the request keeps the question's own spacing.
  if (text::trim(req.question, text::Blanks::Unicode).empty()) return Err(std::string("the question is empty"));
  return req;
}

int run(std::span<const std::string> tail) {
  // The whole tail is searched before parsing, so a help word wins even where it would have been a
  // flag's value.
  for (const auto& w : tail)
    if (w == "-h" || w == "--help") {
      std::printf("%s\n", kUsage);
      return 0;
    }
  auto req = parse(tail);
  if (!req) {
    std::fprintf(stderr, "outstanding: %s\n%s\n", req.error().c_str(), kUsage);
    return 2;
  }
  char buf[4096];
  // When getcwd fails, for example on a path longer than the buffer, "." stands in and the
  // question is still filed.
  const std::filesystem::path cwd = ::getcwd(buf, sizeof buf) ? buf : ".";
  req->cwd = cwd.string();
  req->storage_root = cwd;
  // The project's journal is its main checkout's, the same from every worktree.
  if (auto journal = law_match::project_events_journal_in(cwd)) req->journal_path = *journal;
  const auto self = spawn_context::resolve_self_evidence(spawn_context::process_env_lookup());
  // An empty session id counts as none and leaves the request's field alone.
  if (self.session_id && !self.session_id->empty()) req->session_id = *self.session_id;
  if (auto handle = identity::ambient_agent_handle()) req->asker = *handle;
  req->laws = live_laws();
  const auto answer = question_intake::run_intake(*req, paths::AgentsHome::from_env().path());
  std::FILE* to = answer.exit_code == 0 ? stdout : stderr;
  for (const auto& line : answer.lines) std::fprintf(to, "%s\n", text::visible_controls(line).c_str());
  return answer.exit_code;
}

}  // namespace jiv::front::gate_verbs::outstanding_ask
