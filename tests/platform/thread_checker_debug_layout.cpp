// ThreadChecker's size as a host compiled without NDEBUG sees it (thread_checker_test.cpp).
#undef NDEBUG
#include <cstddef>

#include "platform/Mutex.h"

std::size_t ThreadCheckerSizeWithoutNdebug() {
    return sizeof(QX::ThreadChecker);
}
