# Space directories nothing uses any more: a repository space whose slug names
# no existing directory, or a worktree space git no longer lists, left alone a
# day; the sweep the reclaim lanes run, and the slug decoded back to the
# repository directory it names.
jiv_area(
  DEPS base/text os/bounded_cmd
  LIBS fmt::fmt)
