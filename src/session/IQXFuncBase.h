// Base of every function object (AirPlay, stream-play). Function objects are owned by
// std::shared_ptr from the start, so they can hand out weak references to themselves.
// Header-only: the outside libraries derive from it and are built separately.
#pragma once

#include <memory>

#include "session/QXExport.h"

class QX_EXPORT IQXFuncBase : public std::enable_shared_from_this<IQXFuncBase> {
public:
    IQXFuncBase() = default;
    // A copy is a fresh object with no shared owner (enable_shared_from_this copies nothing).
    IQXFuncBase(const IQXFuncBase&) = default;
    IQXFuncBase& operator=(const IQXFuncBase&) = default;

    virtual ~IQXFuncBase() {}
};
