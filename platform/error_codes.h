// Windows error numbers that the application logic branches on; the layer reports these.
#pragma once

namespace platform {

enum WinError : unsigned long {
    kErrorSuccess = 0,
    kErrorFileNotFound = 2,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorInvalidParameter = 87,
    kErrorAlreadyExists = 183,
    kErrorInvalidServiceControl = 1052,
    kErrorServiceRequestTimeout = 1053,
    kErrorServiceAlreadyRunning = 1056,
    kErrorServiceDoesNotExist = 1060,
    kErrorServiceCannotAcceptControl = 1061,
    kErrorServiceNotActive = 1062,
    kErrorFailedServiceControllerConnect = 1063,
    kErrorServiceExists = 1073,
    kErrorNoAssociation = 1155,
    kErrorTimeout = 1460,
    kErrorCancelled = 1223,
    kWsaEWouldBlock = 10035,
    kWsaEMsgSize = 10040,
    kWsaEAddrInUse = 10048,
    kWsaEAddrNotAvail = 10049,
    kWsaEConnReset = 10054,
    kWsaETimedOut = 10060,
    kWsaEConnRefused = 10061,
};

} // namespace platform
