# The target driver of `loop run`: the target manifest and its one-unit queue.
jiv_area(
  DEPS base/std_streams
  DEPS base/result base/text base/time_text journal/event_store loops/cancel loops/runtime os/env os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
