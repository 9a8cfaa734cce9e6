#pragma once
// The reforms documents of lead evaluations that are still marked pending, so
// that a lead's check-in can remind it of them.

#include <filesystem>
#include <vector>

namespace jiv::eval_part4 {

/// The `part4-reforms.md` documents under the lead evaluations of `cwd`'s plans
/// directory (its "../evals/leads", the ".." kept) whose head, the first 64
/// bytes, says "status: pending"; sorted. Every problem gives fewer paths.
std::vector<std::filesystem::path> unfilled_part4s(const std::filesystem::path& cwd);

}  // namespace jiv::eval_part4
