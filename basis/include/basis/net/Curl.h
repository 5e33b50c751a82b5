#pragma once
// Process-wide start-up of libcurl.

namespace basis {

// Runs libcurl's global initialisation (all features) once per process. Call
// it on one thread at start-up; later calls do nothing.
void InitializeCurl();

// Whether InitializeCurl has run in this process.
bool IsCurlInitialized();

}  // namespace basis
