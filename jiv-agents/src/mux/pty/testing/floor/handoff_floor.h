#pragma once
// The floor of the attach road, for the benchmarks: what a key and its echo
// cross on their way from the operator's terminal to a pane and back, with the
// threads the design fixes as threads of their own (the client's standard-input
// reader, the pane's writer and reader) and everything else as the tasks of a
// multi-threaded runtime (the client's loop and server reader; the server's
// connection reader and writer and its core), each side's tasks run by one worker
// as such a runtime runs a task woken by another: on the waking worker, with no
// wake between them. A hand-off between a dedicated thread and a worker costs one
// wake (the worker is woken out of its poll through an event descriptor), and
// none while the other side is still busy; the bytes go over the same unix
// socket framing and the same pseudo-terminals. What jiv takes above this is the
// work done at the stops and any crossing it adds; below it no client of that
// shape can go.
//
// The two roles are the benchmark program itself run again (/proc/self/exe), so
// nothing extra is installed: main calls main_if_role first.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace jiv::mux_pty::testing::handoff_floor {

/// When argv[1] names one of the floor's roles, runs it and gives its exit code.
std::optional<int> main_if_role(int argc, char** argv);

/// Starts a floor server listening on `socket`; each connection gets a pane
/// running `pane` (argv, looked up on PATH) on a 24x80 pseudo-terminal. Returns
/// once it listens; its pid, or -1.
pid_t start_server(const std::string& socket, const std::vector<std::string>& pane);

/// Ends a server start_server started and reaps it.
void stop_server(pid_t pid);

/// The command that runs a floor client of `socket` on the terminal it is started
/// on (which it puts in raw mode). With `redraw`, it also writes after each chunk
/// of input what a redraw of an unchanged screen writes (the cursor hidden, placed
/// and shown), as the attach loop redraws after every chunk.
std::vector<std::string> client_argv(const std::string& socket, bool redraw = false);

}  // namespace jiv::mux_pty::testing::handoff_floor
