# Removing a tree without following a link or leaving its file system, and
# measuring one: what every reclaim of disk space deletes and counts through.
jiv_area(
  DEPS os/fd)
