// The setup program's payload: the 7z archive built with the program and linked into it.
#pragma once
#include <string_view>

std::string_view embeddedPayload();
