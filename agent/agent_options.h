// The agent program's command line: which role to run and its values.
#pragma once

#include <string>

struct AgentOptions {
    std::string mode;       // "desktopagent", "dragserver" or "helper"
    std::string pluginName; // kept, not used
    int port = 0;
    int agentId = 0;
    std::string command; // helper command
    std::string path;    // output file of "install.ddaprivacy", UTF-8
};

// Parses the options with getopt_long; unknown options and missing arguments are reported on the
// standard error stream by getopt_long and skipped.
AgentOptions parseAgentOptions(int argc, char** argv);
// A decimal number as the options carry it: leading blanks and a sign, then the leading digits; 0
// when there are none.
int parseAgentNumber(const char* text);
