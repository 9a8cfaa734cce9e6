# The `stalls` verb: the stall events of a window read from the journals once
# each (every event kept once across them), each sorted into one of nine fixed
# causes, and the cause table printed as text or JSON; a journal line of the
# plain shape is read in one pass over its text, any other whole.
jiv_area(
  DEPS base/json_text base/std_streams base/text base/time_text client/verbs evals/evals_macro journal/event_store
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
