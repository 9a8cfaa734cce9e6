#pragma once
// What the bell reads of the questions desk, and what it hands back. The bell
// sits below the desk, so the client installs `bell_questions` as the bell's
// reader and runs `bell_pass` on each turn of its loop.

#include "mux/bell/bell.h"
#include "mux/questions/desk.h"

namespace jiv::client::questions {

/// The bell's view of the desk: the merged questions (none while neither slot
/// holds a listing), whether the last listing read failed and with what text,
/// whether an index page is held, and whether a listing is read again while
/// questions are held.
bell::Questions bell_questions(const Desk& d);

/// One turn of the loop: a bell opened since the last turn makes the listing
/// due at once; the bell's clearing request becomes the desk's staged clear
/// (taken only while no question action runs); and the bell learns whether a
/// question action is in flight.
void bell_pass(Desk& d, bell::Bell& b);

}  // namespace jiv::client::questions
