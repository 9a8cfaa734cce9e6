# The worked-nodes door: which open backlog nodes each of a given set of agent
# rows is working, from the graph's live seats, live node claims and the rows'
# declared nodes. It refuses rather than answer "nothing" when a store is unread.
jiv_area(
  DEPS base/json_text base/result base/std_streams claims/store gc/sweep home/paths os/safe_read registry/doors
  LIBS nlohmann_json::nlohmann_json
  # The tests seed the graph and prove a claim holder's process.
  DEPS graph/store os/process_proof)
