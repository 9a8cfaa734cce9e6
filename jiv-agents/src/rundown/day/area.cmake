# The day journal's row append: one line added under the directory mutex
# beside the file, so writers in several processes never interleave.
jiv_area(
  DEPS base/result claims/store)
