// Marks the classes that the shared library exports (the library builds with hidden
// visibility by default).
#pragma once

#define QX_EXPORT __attribute__((visibility("default")))
