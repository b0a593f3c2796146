// What libqxmp-client exports. The library is built with hidden symbols on Linux; on Windows
// the DLL exports every symbol of its own objects.
#pragma once

#if defined(_WIN32)
#define QXMP_CLIENT_API
#else
#define QXMP_CLIENT_API __attribute__((visibility("default")))
#endif
