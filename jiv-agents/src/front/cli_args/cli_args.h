#pragma once
// The declared command tree of `jiv`: the root with its attach pair, `mux` and
// its twenty verbs, their operations and shared flag groups. The front door
// classifies what its word classifiers leave with it, prints the help of any
// node, and re-slices each verb's tail from the argument list so that a handler
// sees the words as typed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result/result.h"
#include "front/cli_args/tree.h"

namespace jiv::front::cli_args {

/// The whole tree, named `jiv`, with the after-help texts of `mux pane` and `mux thread`.
const Node& front_command();

/// The verb list of `mux pane` and what its verbs do, as its help shows them.
std::string pane_group_help();

/// The text shown under the help of `mux thread`.
std::string thread_help();

/// The leading words that name a path of nodes from the root.
std::vector<std::string> path_words(std::span<const std::string> words);

/// The help of the node the words name; empty when a word names no command.
std::string render_path_help(std::span<const std::string> words);

/// The words after the first `n`, copied unchanged (empty when there are no more).
std::vector<std::string> tail_from(std::span<const std::string> words, std::size_t n);
std::vector<std::string> tail_req_from(std::span<const std::string> words, std::size_t n);

/// The fully typed arguments of `mux command`.
struct MuxCommandArgs {
  std::string selector, text, proof;
  std::optional<std::string> expect, empty_composer, request_id;
  std::uint64_t timeout_seconds = 30;
};

/// The common mux flags.
struct MuxCommon {
  std::optional<std::string> server, session;
  bool json = false;

  /// Takes `--server`, `--session` and `--json` out of a hand-parsed verb's words:
  /// the flags and the rest in order, or one error line. Warns once for `--session`.
  struct Taken;
  static Result<Taken, std::string> take(std::span<const std::string> tokens);
};
struct MuxCommon::Taken {
  MuxCommon common;
  std::vector<std::string> rest;
};

enum class MuxVerb {
  server, attach, ls, doctor, stats, kill_server, shell_init, command, serve, web, pane, block, tab, layout,
  rows, where, thread, retire_session, view, workspace
};

/// A parsed mux verb: which verb, what it carries, and its tail re-sliced from the argument list.
struct MuxRoute {
  MuxVerb verb = MuxVerb::ls;
  std::string op;  ///< the operation word of a group verb ("keeper" for `pane keeper`; "" for the thread show form)
  std::vector<std::string> tail;
  std::optional<std::string> server, session, name, shell;
  bool json = false, end_unkept = false, stale_idle = false, all = false;
  MuxCommandArgs command;
  MuxCommon common;                  ///< `layout`'s flags before its operation word
  std::vector<std::string> thread;   ///< the thread show form: the words from the name on
};

struct RootInvocation {
  std::optional<std::string> name;
  bool explicit_socket = false;
};
struct VersionInvocation {
  bool json = false;
};
struct UninstallInvocation {
  bool yes = false, dry_run = false, purge = false;
};
struct MuxInvocation {
  MuxRoute route;
};
struct RefuseInvocation {
  std::string text;
};
struct ForwardInvocation {};
using NativeInvocation = std::variant<RootInvocation, VersionInvocation, UninstallInvocation, MuxInvocation,
                                      RefuseInvocation, ForwardInvocation>;

/// Classifies an argument list the front door's classifiers left.
NativeInvocation classify(std::span<const std::string> words);

/// The flags of `mux thread <name>`, every value as text.
struct ThreadArgs {
  std::optional<std::string> portal, workspace, split, tab, at, from, name;
  static Result<ThreadArgs, std::string> try_parse_from(std::span<const std::string> words);
};

/// The flags of `mux block pipe`.
struct BlockPipeArgs {
  std::optional<std::string> server, session, from, to, block;
  bool json = false, force = false;
  static Result<BlockPipeArgs, std::string> try_parse_from(std::span<const std::string> words);
};

/// The flags of `mux block annotate`.
struct BlockAnnotateArgs {
  std::optional<std::string> server, session, from, block, node, message;
  static Result<BlockAnnotateArgs, std::string> try_parse_from(std::span<const std::string> words);
};

/// The deprecation warning `--session` earns.
inline constexpr const char* kSessionWarning =
    "warning: --session is deprecated; use --server instead. The alias will be removed in a future release.";

}  // namespace jiv::front::cli_args
