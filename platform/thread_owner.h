// Which process a thread belongs to: the desktop names the thread that created a window, and the
// game watch needs that thread's process to read its modules.
#pragma once

namespace platform {

// The process id of the thread `tid` (any process of the machine), 0 when there is no such thread.
int threadOwnerProcess(int tid);

} // namespace platform
