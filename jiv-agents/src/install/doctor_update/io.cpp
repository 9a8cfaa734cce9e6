/*
 * Ties the update's output and pauses to the process's real streams and clock.
 */
#include "install/doctor_update/io.h"

#include <iostream>
#include <thread>

namespace jiv::doctor_update {

Streams Streams::standard() { return Streams{std::cout, std::cerr}; }

void real_pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace jiv::doctor_update
