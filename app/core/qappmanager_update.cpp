// Version check of Utils::QAppManager.
#include "app/core/qappmanager.h"

#include <QStringList>

#include "app/core/network.h"
#include "app/core/update_manifest.h"

namespace Utils {

namespace {

// part1 * 65536 + part2 in 32-bit two's-complement arithmetic (wraps as the original int math did).
int32_t half(int hi, int lo) {
    // E.g. (1, 2) gives 65538; a first part of 32768 or more wraps to a negative value.
    return static_cast<int32_t>(static_cast<uint32_t>(hi) * 65536u + static_cast<uint32_t>(lo));
}

int signOfDifference(int32_t a, int32_t b) {
    // The difference is taken in wrapping arithmetic and only its sign is kept.
    int32_t d = static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
    return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

} // namespace

bool QAppManager::hasNewVersion(QString& version) {
    // Uses the default transfer control: default timeouts, no cancel flag, no progress target.
    return UpdateManifest::checkForNewVersion(version, {});
}

int QAppManager::compareVersion(const QString& a, const QString& b) {
    if (a == b)
        return 0;
    const QStringList pa = a.split(QLatin1Char('.'));
    const QStringList pb = b.split(QLatin1Char('.'));
    // Anything other than four parts on both sides compares as equal.
    if (pa.size() != 4 || pb.size() != pa.size())
        return 0;
    int na[4], nb[4];
    for (int i = 0; i < 4; ++i) {
        na[i] = pa[i].toInt(); // not a number: 0
        nb[i] = pb[i].toInt();
    }
    int high = signOfDifference(half(na[0], na[1]), half(nb[0], nb[1]));
    if (high != 0)
        return high;
    return signOfDifference(half(na[2], na[3]), half(nb[2], nb[3]));
}

void QAppManager::setProgressWindow(uint32_t window) {
    Network::setProgressWindow(window);
}

} // namespace Utils
