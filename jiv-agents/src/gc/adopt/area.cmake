# Whether a row the fleet did not spawn may still be retired: a finished
# adopted session, or one whose origin proves it dead. Neither test is built
# yet, so no such row is ever considered.
jiv_area(
  DEPS drivers/claude registry/row)
