// The install engine's progress sink: both setup dialogs implement it; the engine calls it on its
// worker thread with a percentage (0 to 100) and a line of text ending in "\n", or null.
#pragma once

class IInstallProgress {
public:
    virtual ~IInstallProgress() = default;
    virtual void OnProgress(int percent, const char* text) = 0;
};
