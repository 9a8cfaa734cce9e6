# Whether a directory is the repository's main checkout, as the post-merge and spawn paths ask it.
jiv_area(
  DEPS home/paths)
