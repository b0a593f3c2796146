// ThreadChecker's size as a host compiled with NDEBUG sees it (thread_checker_test.cpp).
#ifndef NDEBUG
#define NDEBUG
#endif
#include <cstddef>

#include "platform/Mutex.h"

std::size_t ThreadCheckerSizeWithNdebug() {
    return sizeof(QX::ThreadChecker);
}
