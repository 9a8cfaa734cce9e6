# The mux client's settings: the configuration lookup of the mux programs
# (project, main checkout and global config.toml, first file that sets a key
# wins), the colour themes with the user theme files, and the view preferences
# file with its locked read-modify-write, and the theme import (sources, the
# GitHub fetch through curl, preview and naming, saving new theme files).
jiv_area(
  DEPS base/json_text base/result base/text config/agents_config home/paths mux/wire os/atomic_file os/bounded_cmd
       os/bounded_spawn os/census os/env os/fd os/file_lock os/safe_read
  LIBS nlohmann_json::nlohmann_json Threads::Threads)
