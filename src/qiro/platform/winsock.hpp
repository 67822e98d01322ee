// Windows: the Winsock headers as every socket file takes them. winsock2.h comes before
// windows.h, which would otherwise pull in the old winsock.h; the lean Windows headers, and
// no min/max macros to break std::min and std::max.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>

#include <ws2tcpip.h>
