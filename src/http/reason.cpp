/*
 * Joins a status number with its table phrase, or with a fixed text when there is none.
 */
#include "http/reason.h"

#include <fmt/format.h>

#include "http/reason_phrase.h"

namespace velmoran::http {

std::string status_with_reason(int status) {
    return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

}  // namespace velmoran::http
