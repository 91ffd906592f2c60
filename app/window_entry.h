// The entry of the window program's library (bw_window.so), as main finds it with dlsym.
#pragma once

#define BW_WINDOW_LIBRARY "bw_window.so"
#define BW_WINDOW_ENTRY bw_window_main
#define BW_WINDOW_ENTRY_NAME "bw_window_main"

// Runs the window program to its end (the arguments are the process's own); 0.
extern "C" int BW_WINDOW_ENTRY(int argc, char** argv);
