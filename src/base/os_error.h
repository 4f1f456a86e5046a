// os_error.h: the text every module gives an operating system's failure in.
#pragma once
#include <string>

namespace velmoran {

// "{the system's text for `code`} (os error {code})", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);

}  // namespace velmoran
