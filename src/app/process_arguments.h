#pragma once
// The command line this process was started with, program name first.
#include <string>
#include <vector>

namespace pixtrove {

std::vector<std::string> process_arguments();

}  // namespace pixtrove
