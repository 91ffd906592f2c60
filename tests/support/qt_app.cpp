/*
 * Creates a single QCoreApplication if none exists. argc and argv are static because Qt keeps
 * referring to them for as long as the application object lives.
 */
#include "tests/support/qt_app.h"

#include <QCoreApplication>

#include <memory>

namespace testsupport {

void ensureCoreApplication() {
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "brindleway-tests";
    static char* argv[] = {name, nullptr};
    // Lives until the test program ends.
    static std::unique_ptr<QCoreApplication> app = std::make_unique<QCoreApplication>(argc, argv);
}

} // namespace testsupport
