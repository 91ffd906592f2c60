// Programs of this build as another local user (uid 65534) runs them: from a copy in the test's own
// temporary tree, since the checkout may lie where that user cannot reach (Debian makes /root
// 0700). What a program loads from beside itself goes along with it.
#pragma once

#include "tests/support/foreign_user.h"

#include <string>
#include <vector>

namespace testsupport {

// Copies `program` of this build into `folder` (made, and opened to everybody), together with
// what the programs find beside themselves: the libraries of the build's program folder,
// kpsdk.dll and maker_ca.pem. Every folder above `folder` must let others pass. The copy's path,
// or empty with `why` set.
std::string reachableCopy(const std::string& program, const std::string& folder, std::string& why);

// Starts `exe` in `user` (uid 65534) with exactly `args` (argv[0] included) and `env`; the child
// ends with 126 when the program cannot be run.
bool startAsForeignUser(ForeignUser& user, const std::string& exe, const std::vector<std::string>& args,
                        const std::vector<std::string>& env);

} // namespace testsupport
