// One process-wide object of T, created on first use. The fast path reads the pointer
// without the lock: it is stored with release and loaded with acquire ordering, so a thread
// that sees it set also sees the constructed object. Creation and destruction happen under
// s_Mutex only.
//
// ReleaseInstance is for the host's shutdown, when no session runs any more: a thread still
// using the object it got from GetInstance would see it destroyed.
#pragma once

#include <atomic>
#include <mutex>

#include "airplay/QXMediaAirPlayServer.h"
#include "session/QXExport.h"

namespace QX {

template <class T>
class QX_EXPORT Singleton {
public:
    Singleton(const Singleton&) = default;
    Singleton& operator=(const Singleton&) = default;

    static T* GetInstance();
    static void ReleaseInstance();

protected:
    Singleton() = default;
    virtual ~Singleton() {}

private:
    static std::atomic<T*> s_Self;
    static std::mutex s_Mutex;
};

// Defined outside the class, so they are not inline: the library's explicit instantiation
// then holds (and on Windows exports) them.
template <class T>
T* Singleton<T>::GetInstance() {
    T* self = s_Self.load(std::memory_order_acquire);
    if (self != nullptr) return self;
    std::lock_guard<std::mutex> guard(s_Mutex);
    self = s_Self.load(std::memory_order_relaxed);
    if (self == nullptr) {
        self = new T();
        s_Self.store(self, std::memory_order_release);
    }
    return self;
}

template <class T>
void Singleton<T>::ReleaseInstance() {
    if (s_Self.load(std::memory_order_acquire) == nullptr) return;
    std::lock_guard<std::mutex> guard(s_Mutex);
    // Cleared before the delete, so no caller picks up an object being destroyed.
    T* self = s_Self.exchange(nullptr, std::memory_order_acq_rel);
    delete self;
}

template <class T>
std::atomic<T*> Singleton<T>::s_Self{nullptr};
template <class T>
std::mutex Singleton<T>::s_Mutex;

// The one instance the library uses, compiled and exported by the library itself
// (QXSingleton.cpp), so the host and the library share one s_Self.
extern template class Singleton<QXMediaAirPlayServer>;

}  // namespace QX
