# Operator signals: the notice handed to the operator's inbox through the `jiv`
# program, the notice store that remembers which signals were told, and the
# bounded capture of one child's output the watch reads git and gh through.
jiv_area(
  DEPS base/std_streams base/result base/text base/time_text evidence/scrape home/paths home/state_layout os/atomic_file
       os/bounded_cmd os/bounded_spawn os/env os/file_lock os/private_mode
  LIBS Threads::Threads nlohmann_json::nlohmann_json)
