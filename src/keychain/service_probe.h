// service_probe.h: whether the session's Secret Service is there to keep keys in, and open.
#pragma once

namespace velmoran::keychain {

// Asks the session bus's Secret Service for its collections, the first thing any use of it does; false
// when there is no session bus, no service, or it does not answer within a few seconds.
bool secret_service_answers();

// Whether the collection that keys are kept in (the service's default) is locked, so that reading a key
// finds none until the user unlocks it; false when it is open, or when no service answers.
bool default_collection_locked();

}  // namespace velmoran::keychain
