// A process-wide QCoreApplication for tests that need an event loop (network replies, timers).
#pragma once

namespace testsupport {

// Creates the application object once, on the calling (main) thread; later calls do nothing.
void ensureCoreApplication();

} // namespace testsupport
