// Marks the classes that the shared library exports (the library builds with hidden
// visibility by default).
#pragma once

#ifdef _WIN32
// QXMediaPlayService.dll exports what is marked; its users reach it through the import
// library (functions and, with mingw's auto-import, data and vtables alike).
#ifdef QXMPS_BUILDING
#define QX_EXPORT __declspec(dllexport)
#else
#define QX_EXPORT
#endif
#else
#define QX_EXPORT __attribute__((visibility("default")))
#endif
