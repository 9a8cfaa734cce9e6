# Reading a file that must be a regular file of bounded size.
jiv_area(
  DEPS base/result)
