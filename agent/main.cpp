// KPDesktopAgent: a console program that runs one job per start, chosen on its command line.
#include "agent/agent_logger.h"
#include "agent/agent_modes.h"

// The logger is built, and has read config.ini, before main runs.
static flogger& g_logger = agentLogger();

int main(int argc, char** argv) {
    (void)g_logger;
    return runAgent(argc, argv);
}
