// program_checks.h: checks on programs that connectors start on this computer.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmoran::projects {

constexpr std::size_t kMaxProgramBytes = 500;
constexpr std::size_t kMaxArguments = 64;
constexpr std::size_t kMaxArgumentBytes = 4000;
constexpr std::size_t kMaxEnvironment = 64;

// Refuses a launch whose program text could be read as more than one program (shell metacharacters,
// line breaks), whose arguments are too many or too long, or whose variable names aren't plain
// identifiers. The error is the sentence to show; the file system is not touched.
Result<void> check_launch_command(std::string_view program, const std::vector<std::string>& arguments,
                                  const std::map<std::string, std::string>& environment);

// The absolute path of the executable file that `program` names. A program with a "/" is taken as a
// path (relative ones against the working folder); a bare name is looked up in `search_path` (":"-
// separated, empty entries skipped), or in this process's PATH when none is given. Only regular files
// that may be executed count. Nothing when no such file exists.
std::optional<std::string> find_program_on_path(std::string_view program,
                                                std::optional<std::string_view> search_path = std::nullopt);

}  // namespace velmoran::projects
