#pragma once
// The `fleet-task` door: one JSON request on standard input (op "reconcile")
// keeps a lane's open task for a directory in step with what the lane reports.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/result/result.h"

namespace jiv::fleet_task {

/// Reads the whole request; the error is the reason it could not be read.
using RequestReader = std::function<Result<std::string, std::string>()>;

/// The door on the questions journal of the environment's agents home: the
/// exit status after printing the answer line or the error line.
int run_door(const std::vector<std::string>& args, const RequestReader& read, std::ostream& out,
             std::ostream& err);

/// The door reading the process's standard input through the request cap.
int run_door(const std::vector<std::string>& args);

}  // namespace jiv::fleet_task
