# The bash-census verb: the shell commands the Claude sessions of a project ran,
# counted from their transcripts.
jiv_area(
  DEPS base/json_text base/std_streams base/text base/time_text drivers/claude os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
