// The signed-file layout on any bytes: the parts the trailer names lie inside the file, and the
// whole check (trailer, DER signature, streamed content) never reads outside it or crashes.
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "app/core/signtool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace CommonUtils;
    if (size > 1u << 20)
        return 0;
    SignatureLayout layout;
    if (size >= SIGNATURE_TRAILER_SIZE && parseSignatureTrailer(data + size - SIGNATURE_TRAILER_SIZE, size, layout)) {
        if (layout.signatureSize == 0 ||
            layout.contentSize + layout.signatureSize + SIGNATURE_TRAILER_SIZE != static_cast<uint64_t>(size))
            std::abort();
    }
    static int fd = ::memfd_create("fuzz-signed", MFD_CLOEXEC);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    // No CA: the signer is read, the content is not digested.
    SignatureVerdict v = checkSignature(fd, size, std::string());
    if (v.trusted)
        std::abort();
    return 0;
}
