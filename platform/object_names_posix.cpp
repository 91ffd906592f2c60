/*
 * Turns an object name into one file name under the objects folder, plus a suffix. For example
 * "Global\a\b" becomes "a_b", and a name left empty, "." or ".." gets a leading "_", so "Local\"
 * maps to "_".
 */
#include "platform/object_names.h"

#include "platform/environment.h"

namespace platform {

std::string objectFileName(const std::string& name) {
    std::string n = name;
    for (const char* prefix : {"Global\\", "Local\\"}) {
        std::string p(prefix);
        if (n.compare(0, p.size(), p) == 0) {
            n = n.substr(p.size());
            break;
        }
    }
    for (char& c : n) {
        if (c == '\\' || c == '/')
            c = '_';
    }
    if (n.empty() || n == "." || n == "..")
        n = "_" + n;
    return n;
}

std::string objectPath(const std::string& name, const std::string& suffix) {
    return platformPath("objects") + "/" + objectFileName(name) + suffix;
}

} // namespace platform
