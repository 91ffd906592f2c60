#include "installer/payload.h"

// The archive's bytes are placed in the program by the assembler; the path comes from the build.
__asm__(".section .rodata\n"
        ".balign 16\n"
        ".global installer_payload_begin\n"
        "installer_payload_begin:\n"
        ".incbin \"" BRINDLEWAY_PAYLOAD_PATH "\"\n"
        ".global installer_payload_end\n"
        "installer_payload_end:\n"
        ".byte 0\n"
        ".previous\n");

extern "C" const char installer_payload_begin[];
extern "C" const char installer_payload_end[];

std::string_view embeddedPayload() {
    return std::string_view(installer_payload_begin,
                            static_cast<size_t>(installer_payload_end - installer_payload_begin));
}
