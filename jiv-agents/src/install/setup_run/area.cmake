# The guided setup of `jiv config setup run`: its fixed catalogue of steps, the
# option parser and the selection of the steps one run walks, the listing of the
# catalogue, and the small services the run stands on (the repository root, one
# configuration write through `jiv config set`, the backlog prefix derived from the
# repository's name and the completion markers).
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text base/time_text base/version history/model_catalog install/config_defaults
       os/bounded_cmd os/env
  LIBS nlohmann_json::nlohmann_json fmt::fmt)
