# The target driver of `loop run`: the target manifest and its one-unit queue.
jiv_area(
  DEPS base/result base/text loops/cancel_sentinel loops/runtime os/safe_read
  LIBS nlohmann_json::nlohmann_json)
