# Moving a state root's legacy files into the layout: the outcome vocabulary and
# receipt, the online relocation of SQLite stores with its fence, tallies, verify
# sweep and straggler import, the `state migrate` verb and the daemon's start step.
jiv_area(
  DEPS base/result base/text base/time_text config/agents_config home/state_layout os/env journal/event_store os/census os/safe_read store/store_conn
  LIBS SQLite::SQLite3 fmt::fmt)
