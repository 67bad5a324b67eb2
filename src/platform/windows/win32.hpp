// The Windows headers for the *_windows.cpp files in src/platform, included in the one order that works:
// Winsock 2 before windows.h, which would otherwise pull in the old Winsock 1 declarations. min and max
// stay functions of <algorithm>, not macros.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// clang-format off: the order matters
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
