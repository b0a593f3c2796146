// Marks what the shared library exports (the library builds with hidden visibility by
// default). The list is in docs/architecture.md ("Exports"); tests/exports checks both
// builds against it, so a marking added or removed here fails there until the list says so.
//
//   QX_EXPORT  a class or function that hosts reach in the library.
//   QX_VISIBLE a class of the host or of an outside library that the library's code names
//              (a template argument of an exported class, a host's interface): not exported
//              by this library, but on Linux it keeps default visibility, which hidden code
//              would otherwise take from it and from the templates instantiated over it.
//   QX_HIDDEN  a class nested in an exported one that stays internal: on Linux a nested
//              class takes the visibility of the class around it; on Windows dllexport
//              does not reach nested classes anyway.
#pragma once

#ifdef _WIN32
// QXMediaPlayService.dll exports what is marked; its users reach it through the import
// library (functions and, with mingw's auto-import, data and vtables alike).
#ifdef QXMPS_BUILDING
#define QX_EXPORT __declspec(dllexport)
#else
#define QX_EXPORT
#endif
#define QX_VISIBLE
#define QX_HIDDEN
#else
#define QX_EXPORT __attribute__((visibility("default")))
#define QX_VISIBLE __attribute__((visibility("default")))
#define QX_HIDDEN __attribute__((visibility("hidden")))
#endif
