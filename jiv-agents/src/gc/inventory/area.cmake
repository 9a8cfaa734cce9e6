# What the harnesses keep in their own stores on disk: the bounded listing of a
# store's tree and the index that finds a registry row's transcripts in it (the
# Claude projects stores, the Codex sessions tree), each store listed once per index.
jiv_area(
  DEPS base/text drivers/claude home/paths os/env registry/state
  DEPS registry/row registry/identity)
