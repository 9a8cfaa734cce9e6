# The mux's journal writer: one thread per process with a bounded queue, its
# flush, and the pane-send audit row with its builder, below the server and the
# verbs.
jiv_area(
  DEPS base/digest base/json_text base/result base/text base/time_text home/paths journal/event_store mux/agents os/env
  LIBS nlohmann_json::nlohmann_json Threads::Threads)
