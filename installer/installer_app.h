// The setup program's start: installs without arguments, removes the product with `uninst`, and
// does nothing on any other argument.
#pragma once
#include <string>

class CInstallerApp {
public:
    enum class Mode { Install, Uninstall, None };
    // Argument 1 of the command line chooses; further arguments are ignored.
    static Mode ModeFor(int argc, const char* const* argv);
    // Runs the chosen mode's checks and dialog; needs the application object for both dialog modes.
    bool InitInstance(Mode mode);
};
