# Reading a file that must be a regular file of bounded size, and standard input
# up to a cap.
jiv_area(
  DEPS base/result)
