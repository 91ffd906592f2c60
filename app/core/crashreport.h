// Crash reporting of the window program: installs the crash-report library with the product, its
// version, the upload address and the crash folder, then adds the hardware properties every report carries.
#pragma once

#include <cstdint>
#include <string>

// One connection to the system's management instrumentation, reading one property of the first
// object of a class as text.
class CWmiHelper {
public:
    CWmiHelper();
    bool connected() const { return connected_; }
    // Empty when not connected, when the class has no object or the property no value.
    std::wstring query(const std::wstring& className, const std::wstring& property) const;

private:
    bool connected_ = false;
};

class CCrashReport {
public:
    // The process-wide instance, made on first use and destroyed at exit; tests may make their own.
    static CCrashReport& instance();
    CCrashReport() = default;
    ~CCrashReport();
    CCrashReport(const CCrashReport&) = delete;
    CCrashReport& operator=(const CCrashReport&) = delete;

    // True when the library accepted the install.
    bool install(const std::wstring& baseAddress);
    bool installed() const { return installed_ != 0; }

    static std::wstring getExeVersion();
    static std::wstring getOsName();
    // Creates every missing level.
    static std::wstring getCrashDir();
    static std::wstring getSoundCardInfo();
    static std::wstring getVideoCardInfo();

    // The pieces of install, open for tests.
    static std::wstring osNameFromVersion(std::uint32_t packedVersion);
    static std::wstring uploadAddress(const std::wstring& base, const std::wstring& version, const std::wstring& os);
    static std::wstring videoMemoryText(const std::wstring& adapterRam);

private:
    std::uint8_t installed_ = 0;
};
