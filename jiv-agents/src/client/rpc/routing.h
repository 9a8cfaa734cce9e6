#pragma once
// The generic client path of jiv-agents: build the request, route ask and spawn,
// send it to the daemon (starting it when needed) and print the outcome; and the
// hand-over of a verb to the outside front end.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::routing {

/// Runs the client path for a verb word and its rest; returns the exit code.
int run_client_verb(const std::string& verb, std::span<const std::string> rest);

/// Replaces the process with `jiv agents <words>` (else `jiv-py agents <words>`),
/// JIV_AGENTS_RUNTIME=python; returns the error text when neither could be run.
std::string exec_python_front(const std::vector<std::string>& words);

/// Journals one event of `type` with `data` on a journal (held by this thread's
/// open append batch, if any); a failure to journal is ignored.
void append_event(const std::filesystem::path& journal, const std::string& type, const json_text::Json& data,
                  const std::string& source = "agents");

}  // namespace jiv::routing
