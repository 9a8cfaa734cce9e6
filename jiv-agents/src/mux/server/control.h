#pragma once
// A one-shot control request: the verb a script's connection carried, what the
// connection learned off the Core before asking (the peer, a registry reading,
// a workspace key, a compiled pattern), and the channel of its single answer.
// The connection waits on the answer or on its client leaving, whichever comes
// first; the Core (or a task it started) answers at most once, and an answer
// nobody waits for any more is dropped without touching the Core's state.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "mux/agents/agents.h"
#include "mux/wire/messages.h"

namespace jiv::mux_server {

/// The shared state of one request's answer: set once, taken by the connection.
class ControlReply : public std::enable_shared_from_this<ControlReply> {
 public:
  /// `ring` runs (on any thread) once an answer came or none will come.
  void on_settled(std::function<void()> ring);
  /// The one answer; a second one, or one after the asker left, is dropped.
  /// `frame`, when given, is the frame `m` encodes to, made before.
  void answer(proto::ServerMsg m, std::optional<std::string> frame = std::nullopt);
  /// No answer will come (the request was dropped unanswered).
  void abandon();
  /// The asker's side: its client left, so any answer is dropped.
  void leave();
  bool asker_gone() const;
  bool settled() const;
  /// The answer, once; none when the request was dropped unanswered.
  std::optional<proto::ServerMsg> take();
  /// The asker's socket: the answer's frame is written to it by whoever
  /// answers, as far as it goes without waiting, so the reply need not pass
  /// through the connection's thread first. Valid until `leave`.
  void deliver_to(int fd);
  /// Once settled: what of the answer's frame is still to be written ("" when
  /// it all went), or none when no frame was written here (see `take`).
  std::optional<std::string> take_unwritten();
  /// The end of the hold an answer waited in (see `AnswerHold`).
  void release();

 private:
  void ring(std::unique_lock<std::mutex>& lock);
  void write_and_ring(std::unique_lock<std::mutex>& lock);
  mutable std::mutex mu_;
  std::function<void()> ring_;
  std::optional<proto::ServerMsg> answer_;
  std::optional<std::string> unwritten_;
  int fd_ = -1;
  bool settled_ = false, held_ = false, gone_ = false;
};

/// While one lives on a thread, the answers given there to askers with a
/// socket are written when it ends: the Core holds them until what the message
/// changed is published, so an asker never hears of a change before a query sees it.
class AnswerHold {
 public:
  AnswerHold();
  ~AnswerHold();
  AnswerHold(const AnswerHold&) = delete;
  AnswerHold& operator=(const AnswerHold&) = delete;

 private:
  std::vector<std::shared_ptr<ControlReply>> held_;
  std::vector<std::shared_ptr<ControlReply>>* outer_;
};

/// The Core's end of a request's answer. Whoever holds the last copy and has
/// not answered lets the connection go without a word.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ControlReply> slot) : slot_(std::move(slot)) {}
  ~ReplySender();
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  void send(proto::ServerMsg m);
  /// `send` of an answer whose frame (what `proto::encode_msg` gives it) was made before.
  void send(proto::ServerMsg m, std::string frame);
  /// The requester left: a task answering later may stop.
  bool closed() const;

 private:
  std::shared_ptr<ControlReply> slot_;
};

/// A pane's screen as it was last read: its text at the pane's change stamp,
/// and the last answer that carried it with that answer's frame, so a script
/// reading an unchanged screen again has it neither rendered nor encoded anew.
struct ScreenRead {
  uint64_t stamp = 0;
  std::string text;
  std::optional<proto::ServerMsg> answer;
  std::string frame;
};

/// The refusal answer every control verb uses.
proto::ServerMsg control_err(uint32_t code, std::string text);

namespace msg {
/// One control request for the Core.
struct Control {
  proto::ControlVerb verb;
  std::shared_ptr<ReplySender> reply;
  /// The connecting process (from the socket's peer credentials).
  int32_t peer_pid = 0;
  /// The registry reading the verb asks for (the send guard's for a guarded send).
  std::shared_ptr<const Result<std::vector<mux_agents::RegistryAgent>, std::string>> guard;
  /// A pane run's workspace key, resolved from its directory.
  std::string squad_key;
  /// What else a verb's preparation produced (a wait's compiled pattern), by its own type.
  std::shared_ptr<const void> prepared;
};
}  // namespace msg

/// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (the epoch for a clock before it).
std::string utc_seconds_now();

/// The verb's name on the wire.
std::string control_verb_name(const proto::ControlVerb& verb);

/// The parts of the mux that still have arms to build, as a refusal names them.
namespace unbuilt {
inline constexpr std::string_view layouts = "the mux server layouts, workspaces and portals";
inline constexpr std::string_view agents = "the mux server agent rows, launch and lifecycle";
inline constexpr std::string_view workspaces = "the workspace store and lifecycle";
}  // namespace unbuilt

/// The one-line answer to a verb or command whose arm is not built: what was
/// asked, then which part of the mux builds it. Callers match the leading
/// "not built yet: {what}", so the part named follows it.
std::string not_built_yet(std::string_view what, std::string_view needs);

/// A decoded verb's field by name (the wire checked its type and presence);
/// absent or null gives the type's empty value, or none for the optional forms.
uint64_t verb_u64(const proto::ControlVerb& verb, std::string_view key);
bool verb_bool(const proto::ControlVerb& verb, std::string_view key);
std::string verb_text(const proto::ControlVerb& verb, std::string_view key);
std::optional<uint64_t> verb_opt_u64(const proto::ControlVerb& verb, std::string_view key);
std::optional<std::string> verb_opt_text(const proto::ControlVerb& verb, std::string_view key);

/// A decoded verb's field of type `T`; none when absent, null or of another type.
template <class T>
std::optional<T> verb_field(const proto::ControlVerb& verb, std::string_view key) {
  const proto::Value* v = verb.get(key);
  const T* t = v ? std::get_if<T>(&v->data) : nullptr;
  return t ? std::optional<T>(*t) : std::nullopt;
}

/// An optional text as a reply field: the text, or null.
proto::Value text_or_none(const std::optional<std::string>& text);

}  // namespace jiv::mux_server
