# The verbs of the outside front end that the daemon's passes and sweeps run,
# each as a bounded child.
jiv_area(
  DEPS base/json_text base/result base/text evidence/scrape home/paths os/bounded_cmd os/env
  LIBS nlohmann_json::nlohmann_json Threads::Threads)
