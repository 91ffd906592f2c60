// A kill that falls exactly between two writes: work runs in a forked child that is traced and
// killed (SIGKILL) right after one of its rename(2) calls completes, the moment a file written
// whole takes its place. What the files hold then is what a kill at that point leaves.
#pragma once

#include <functional>

namespace testsupport {

// Runs `work` in a child killed right after its `n`th completed rename (n >= 1). True when it was
// killed there; false when the work ended, or the child could not be traced, before that.
bool killAfterRename(int n, const std::function<void()>& work);

} // namespace testsupport
