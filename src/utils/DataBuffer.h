// A block of bytes with a read position, always held through std::shared_ptr.
// The connection reads into one buffer and hands it to TryParse; the frame codec consumes
// the complete frames from the front and leaves an incomplete tail, which the connection
// keeps for the next read. A codec that finds the stream cannot be delimited marks the
// buffer broken, and the connection then ends.
// Not thread-safe: a buffer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

class DataBuffer {
public:
    DataBuffer() = default;
    DataBuffer(const void* data, std::size_t size) { Append(data, size); }

    // The unread bytes.
    const std::uint8_t* Data() const { return bytes_.data() + readPos_; }
    std::size_t Size() const { return bytes_.size() - readPos_; }
    bool Empty() const { return Size() == 0; }

    void Append(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    // Room for `size` more bytes at the end; Commit says how many were written there.
    std::uint8_t* Reserve(std::size_t size) {
        committed_ = bytes_.size();
        bytes_.resize(committed_ + size);
        return bytes_.data() + committed_;
    }
    void Commit(std::size_t written) { bytes_.resize(committed_ + written); }

    // Marks `count` unread bytes (at most Size()) as read.
    void Consume(std::size_t count) {
        readPos_ += count < Size() ? count : Size();
        if (readPos_ == bytes_.size()) {
            bytes_.clear();
            readPos_ = 0;
        }
    }
    // Moves the unread bytes to the front, so a long-lived buffer does not grow.
    void Compact() {
        if (readPos_ == 0) return;
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(readPos_));
        readPos_ = 0;
    }
    // Bytes of storage the buffer holds, used or not.
    std::size_t Capacity() const { return bytes_.capacity(); }
    // Moves the unread bytes to the front and gives back the storage beyond them, so a
    // buffer that once held a large frame does not keep its size.
    void ShrinkToFit() {
        Compact();
        bytes_.shrink_to_fit();
    }
    void Clear() {
        bytes_.clear();
        readPos_ = 0;
        broken_ = false;
    }

    void MarkBroken() { broken_ = true; }
    bool Broken() const { return broken_; }

private:
    // Leaves bytes that resize adds uninitialised: Reserve makes room for a whole read, and
    // zero-filling 16 KiB before every recv() that fills a few dozen bytes is wasted work.
    template <class T>
    struct UninitialisedAllocator : std::allocator<T> {
        template <class U>
        struct rebind {
            using other = UninitialisedAllocator<U>;
        };
        UninitialisedAllocator() = default;
        template <class U>
        UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
        template <class U>
        void construct(U* p) noexcept {
            ::new (static_cast<void*>(p)) U;
        }
        template <class U, class... Args>
        void construct(U* p, Args&&... args) {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    };

    std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> bytes_;
    std::size_t readPos_ = 0;
    std::size_t committed_ = 0;
    bool broken_ = false;
};
