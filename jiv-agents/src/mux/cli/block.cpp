/*
 * Runs the two block operations: pipe types a pane's block into another pane through the server,
 * and annotate feeds an excerpt of it to a `jiv backlog note` child process. Both settle their
 * arguments first, then fetch the block with read_block and put its metadata through
 * pipe_block_gate, and only then hand anything on. A failure becomes one complaint on stderr and
 * an exit code: 2 for bad arguments, 14 for a block that is refused, 20 when the server gives no
 * reply, and 1 for most of the rest.
 */
#include "mux/cli/block.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "base/text/text.h"
#include "front/cli_args/cli_args.h"
#include "mux/admission/spawn.h"
#include "mux/cli/parsers.h"
#include "mux/cli/server_axis.h"
#include "mux/session/session.h"
#include "mux/wire/messages.h"

namespace jiv::mux_cli::block_verb {

namespace fs = std::filesystem;
namespace cli_args = front::cli_args;

namespace {

// Complaints go to stderr, so stdout carries nothing but the result line or the JSON of a pipe.
void say(const std::string& line) { std::fprintf(stderr, "jiv mux block: %s\n", line.c_str()); }

// A parser refusal, down to its one line of complaint.
std::string one_line(std::string_view rendered) {
  // Leading newlines go first, or the cut at the first newline would leave nothing. "\nerror: no
  // such flag\nusage" comes out as "no such flag", and say() adds its own prefix.
  std::string_view line = rendered;
  while (!line.empty() && line.front() == '\n') line.remove_prefix(1);
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (line.starts_with("error: ")) line.remove_prefix(7);
  return std::string(line);
}

std::string reply_text(const proto::ServerMsg& m) {
  std::string out;
  // A message that cannot be rendered is still named by its variant.
  if (!proto::append_message(out, m)) return std::string(proto::variant_name(m.variant));
  return out;
}

// Gives "#7" for sequence number 7, and "?" when the metadata or the number is absent.
std::string label_of(const std::optional<proto::BlockMeta>& meta) {
  return meta && meta->seq ? "#" + std::to_string(*meta->seq) : "?";
}

// The server the verb addresses, from the flags (warning for the old spelling) and the environment.
std::string server_of(const std::optional<std::string>& server, const std::optional<std::string>& session,
                      const std::optional<std::string>& env) {
  // The warning appears even when --server is given too, and --server then wins.
  if (session) std::fprintf(stderr, "%s\n", cli_args::kSessionWarning);
  return resolve_session(server ? server : session, env);
}

struct Block {
  std::string text;
  std::optional<proto::BlockMeta> meta;
};

// One read of a pane's block: the block, or the exit code after printing why not.
Result<Block, int> read_block(const std::string& server, uint64_t pane, const proto::BlockSel& sel) {
  // Every failure from here on prints its own complaint, so callers return the code and add no
  // message.
  auto socket = mux_session::socket_path(server);
  if (!socket) {
    say(socket.error());
    return Err(2);
  }
  const proto::ControlVerb verb{proto::ControlVariant::PaneRead, {uint64_t{pane}, proto::Value(), sel}};
  auto reply = control_roundtrip_with_timeouts(*socket, server, verb, standard_timeouts());
  if (!reply) {
    say(reply.error().text);
    return Err(reply.error().kind == ControlError::Kind::NoReply ? 20 : 1);
  }
  if (reply->variant == proto::ServerVariant::Err) {
    say(err_msg(*reply));
    // Server code 5 shares exit code 14 with a refusal by pipe_block_gate.
    return Err(err_code(*reply) == 5 ? 14 : 1);
  }
  if (reply->variant != proto::ServerVariant::PaneText) {
    say("unexpected server reply: " + reply_text(*reply));
    return Err(1);
  }
  // Fields that are absent or of another type are not an error: the text stays empty and the
  // metadata unset, which the gate lets through.
  Block b;
  if (const auto* v = reply->get("text"))
    if (const auto* s = std::get_if<std::string>(&v->data)) b.text = *s;
  if (const auto* v = reply->get("block"))
    if (const auto* m = v->record<proto::BlockMeta>()) b.meta = *m;
  return b;
}

// Every argument is checked before the server is contacted, so a usage mistake costs no round
// trip. The read and the send are two separate requests.
int pipe(std::span<const std::string> words, const std::optional<std::string>& env) {
  auto args = cli_args::BlockPipeArgs::try_parse_from(words);
  if (!args) {
    say(one_line(args.error()));
    return 2;
  }
  const std::string server = server_of(args->server, args->session, env);
  if (!args->from) {
    say("block pipe needs --from <pane>");
    return 2;
  }
  auto from = parse_u64(*args->from, "--from");
  if (!from) {
    say(from.error());
    return 2;
  }
  if (!args->to) {
    say("block pipe needs --to <pane>");
    return 2;
  }
  auto to = parse_u64(*args->to, "--to");
  if (!to) {
    say(to.error());
    return 2;
  }
  // Keeps its default value when --block is not given.
  proto::BlockSel sel;
  if (args->block) {
    auto s = parse_block_sel(*args->block);
    if (!s) {
      say(s.error());
      return 2;
    }
    sel = *s;
  }
  auto read = read_block(server, *from, sel);
  if (!read) return read.error();
  // Not subject to --force, which lifts the idle guard alone.
  if (auto refusal = pipe_block_gate(read->meta)) {
    say(*refusal);
    return 14;
  }
  if (args->force) say("--force: skipping the receive-side idle guard");
  // No line end is added or kept: the block is typed, never submitted.
  std::string payload = std::move(read->text);
  while (!payload.empty() && (payload.back() == '\n' || payload.back() == '\r')) payload.pop_back();
  // Counted in bytes after the trailing line ends are gone; a payload of exactly kPipeCap bytes
  // still goes through. Nothing is shortened here, unlike the excerpt of annotate.
  if (payload.size() > kPipeCap) {
    say("payload is " + std::to_string(payload.size()) + " bytes (cap " + std::to_string(kPipeCap) +
        "); it would be typed into the pane with no envelope and no gates. Put the prose in a node or doc and send a "
        "short enveloped pointer.");
    return 1;
  }
  auto socket = mux_session::socket_path(server);
  if (!socket) {
    say(socket.error());
    return 2;
  }
  // The idle guard is requested by the third field, so --force sends false there.
  const proto::ControlVerb send{
      proto::ControlVariant::PaneSend,
      {uint64_t{*to}, proto::Bytes(payload.begin(), payload.end()), !args->force, proto::Value(), false}};
  auto reply = control_roundtrip_with_timeouts(*socket, server, send, standard_timeouts());
  if (!reply) {
    say(reply.error().text);
    // A missing reply keeps its own exit code, apart from other transport failures, so a script
    // can tell the two.
    return reply.error().kind == ControlError::Kind::NoReply ? 20 : 1;
  }
  if (reply->variant == proto::ServerVariant::Err) {
    const uint64_t code = err_code(*reply);
    // The one refusal that --force can override, hence the hint and the separate exit code 15.
    if (code == 6) {
      say(err_msg(*reply) + " - rerun with --force to override");
      return 15;
    }
    say(err_msg(*reply));
    // Server code 16 becomes exit code 25, and any other code becomes 1.
    return code == 16 ? 25 : 1;
  }
  if (reply->variant != proto::ServerVariant::Ok) {
    say("unexpected server reply: " + reply_text(*reply));
    return 1;
  }
  // Only the text was moved out of the read result, so its metadata is still whole. The value is
  // printed without quotes: "block_seq":7, or "block_seq":null when the number is unknown.
  const std::string seq = read->meta && read->meta->seq ? std::to_string(*read->meta->seq) : "null";
  if (args->json)
    std::printf("{\"from\":%llu,\"to\":%llu,\"block_seq\":%s,\"bytes\":%zu,\"forced\":%s}\n",
                static_cast<unsigned long long>(*from), static_cast<unsigned long long>(*to),
                seq.c_str(), payload.size(), args->force ? "true" : "false");
  else
    std::printf("piped block %s (%zu bytes) pane %llu -> pane %llu\n", label_of(read->meta).c_str(), payload.size(),
                static_cast<unsigned long long>(*from), static_cast<unsigned long long>(*to));
  return 0;
}

// Returns the child's exit code once the note command has run. The child is started only after the
// block has been read and accepted, so a refused block leaves no note.
int annotate(std::span<const std::string> words, const std::optional<std::string>& env, const std::string& jiv_bin) {
  auto args = cli_args::BlockAnnotateArgs::try_parse_from(words);
  if (!args) {
    say(one_line(args.error()));
    return 2;
  }
  const std::string server = server_of(args->server, args->session, env);
  // A malformed --from is reported at once, but a missing one only after the message checks: with
  // no flags at all the first complaint is about -m.
  std::optional<uint64_t> from;
  if (args->from) {
    auto f = parse_u64(*args->from, "--from");
    if (!f) {
      say(f.error());
      return 2;
    }
    from = *f;
  }
  proto::BlockSel sel;
  if (args->block) {
    auto s = parse_block_sel(*args->block);
    if (!s) {
      say(s.error());
      return 2;
    }
    sel = *s;
  }
  if (!args->message) {
    say("block annotate needs -m <text>");
    return 2;
  }
  // Trimmed for this test only; the message is passed on with its blanks.
  if (text::trim(*args->message).empty()) {
    say("block annotate: --message is empty");
    return 2;
  }
  if (!from) {
    say("block annotate needs --from <pane>");
    return 2;
  }
  if (!args->node) {
    say("block annotate needs --node <id> (a pane's node cannot be guessed; pass the node whose work this pane holds)");
    return 2;
  }
  auto read = read_block(server, *from, sel);
  if (!read) return read.error();
  if (auto refusal = pipe_block_gate(read->meta)) {
    say(*refusal);
    return 14;
  }
  const std::string excerpt = cap_excerpt(read->text);
  // The excerpt travels over the child's standard input, which "-" stands for, so its size and
  // line breaks never touch the argument list.
  process_admission::Command cmd{jiv_bin,
                                 {"backlog", "note", *args->node, "--blocking", *args->message, "--block-excerpt-file", "-"},
                                 true};
  auto child = process_admission::std_spawn(cmd);
  if (!child) {
    say("cannot run `jiv backlog note --blocking`: " + child.error().text);
    return 1;
  }
  // The whole excerpt, then the end of input, before the wait: the child reads to the end first.
  ::signal(SIGPIPE, SIG_IGN);
  std::string_view rest = excerpt;
  while (!rest.empty()) {
    // A write may take only part of the excerpt, so the loop advances by what was accepted. An
    // interrupted write is retried; any other failure, such as a child that has stopped reading,
    // ends the loop and leaves the verdict to the child's exit status.
    const ssize_t n = ::write(child->stdin_fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(child->stdin_fd);
  // The descriptor is closed, and its number may be reused, so the child record must not keep it.
  child->stdin_fd = -1;
  auto status = process_admission::wait_child(*child);
  if (!status) {
    say("cannot run `jiv backlog note --blocking`: " + status.error().text);
    return 1;
  }
  // A child ended by a signal has no exit code and counts as 1.
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 1;
}

}  // namespace

// Returns the reason to refuse, or nothing when the block may be used. A block without metadata
// passes, since there is nothing to judge it by.
std::optional<std::string> pipe_block_gate(const std::optional<proto::BlockMeta>& meta) {
  if (!meta) return std::nullopt;
  const std::string label = label_of(meta);
  // Running first: a running block that was also cut is told to wait, not that it was cut.
  if (!meta->complete) return "source block " + label + " is still running - wait for the command to finish";
  // Sequence number 7 gives "source block #7 was truncated ...".
  if (meta->truncated) return "source block " + label + " was truncated by the byte cap - refusing to pipe partial text";
  if (meta->implicit)
    return std::string("source pane emits no command markers - block pipe needs a typed block (enable OSC 133 shell "
                       "integration: `jiv mux shell-init`)");
  return std::nullopt;
}

// Text up to the cap comes back unchanged. The cap covers the text alone, so the marker comes on
// top of it. If a three-byte character starts at kExcerptCap - 1, the byte at the cap is a
// continuation byte, the cut steps back once to the lead byte, and kExcerptCap - 1 bytes are kept.
std::string cap_excerpt(std::string_view text) {
  if (text.size() <= kExcerptCap) return std::string(text);
  std::size_t cut = kExcerptCap;
  // Back over continuation bytes: a character that straddles the cap is dropped whole.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\n... [truncated to " + std::to_string(kExcerptCap) + " bytes]";
}

int block(std::string_view op, std::span<const std::string> words, const std::optional<std::string>& env,
          const std::string& jiv_bin) {
  // Done before either operation writes to a socket or a pipe, so a peer that has gone shows up as
  // a failed write and does not end the process.
  ignore_sigpipe();
  if (op == "pipe") return pipe(words, env);
  if (op == "annotate") return annotate(words, env, jiv_bin);
  // Quoted, so that an empty or odd operation name can be seen in the complaint.
  say("unknown operation " + text::debug_quoted(op));
  return 2;
}

}  // namespace jiv::mux_cli::block_verb
