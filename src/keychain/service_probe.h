// service_probe.h: whether the session's Secret Service is there to keep keys in.
#pragma once

namespace velmoran::keychain {

// Asks the session bus's Secret Service for its collections, the first thing any use of it does; false
// when there is no session bus, no service, or it does not answer within a few seconds.
bool secret_service_answers();

}  // namespace velmoran::keychain
