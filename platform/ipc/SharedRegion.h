// Sealed shared memory: a block of bytes that travels in a parcel without being copied.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/Export.h"
#include "platform/ipc/Status.h"
#include "platform/ipc/UniqueFd.h"

namespace kelvo {

// A region of memory backed by an anonymous memory file of its own. Its writer makes it, fills
// it through writable(), and seals it: from then on nobody, the writer included, can change a
// byte of it, shrink it or grow it, which the kernel enforces. A parcel carries a sealed
// region as a descriptor (Parcel::writeRegion), and its receiver checks the seals and the
// size before it maps the region read-only (Parcel::readRegion), so what it reads is what was
// sent. The memory goes when the last process that holds the region lets it go.
// Threads: a region is for one thread at a time; once sealed, its bytes may be read from any.
class KELVO_EXPORT SharedRegion {
  public:
    // The largest region a parcel carries.
    static constexpr size_t kMaxBytes = size_t{1} << 30;

    // A writable region of size bytes (1 to kMaxBytes), zero-filled. BAD_VALUE for a size out
    // of range, NO_MEMORY when the system has no room for it.
    static Result<SharedRegion> create(size_t size);
    // A sealed region that holds a copy of size bytes at bytes, made without mapping it
    // writable: the cheaper way to send bytes that are in memory already. The same errors.
    static Result<SharedRegion> copyOf(const uint8_t* bytes, size_t size);

    SharedRegion() = default;
    ~SharedRegion();
    SharedRegion(SharedRegion&& other) noexcept;
    SharedRegion& operator=(SharedRegion&& other) noexcept;
    SharedRegion(const SharedRegion&) = delete;
    SharedRegion& operator=(const SharedRegion&) = delete;

    // The bytes to fill, until the region is sealed; null after, and for a region received.
    uint8_t* writable() { return sealed_ ? nullptr : map_.load(std::memory_order_relaxed); }
    // The bytes, read-only once sealed: a region received is mapped read-only (a small one is
    // read into memory of the receiver's own instead, which costs less than a mapping); a
    // writer's own sealed region is mapped again when first looked at. Null for an empty
    // region, or one that could not be mapped.
    const uint8_t* data() const;
    size_t size() const { return size_; }
    bool valid() const { return fd_.valid(); }
    bool sealed() const { return sealed_; }
    // Seals the region against writing, shrinking and growing, and maps it again read-only.
    // OK when it is sealed already.
    StatusCode seal();
    // The memory file's descriptor, owned by the region.
    int fd() const { return fd_.get(); }

    // For the library. Whether fd is a memory file of exactly size bytes that bears every seal
    // a sealed region bears (BAD_VALUE otherwise: another kind of file, a seal missing, another
    // size), without mapping it.
    KELVO_HIDDEN static StatusCode checkSealed(int fd, size_t size);
    // A region from a descriptor that passes that check, mapped read-only: it takes *fd over
    // on success only.
    KELVO_HIDDEN static StatusCode adoptSealed(UniqueFd* fd, size_t size, SharedRegion* region);

  private:
    KELVO_HIDDEN void unmap();

    UniqueFd fd_;
    // Made once, by whichever thread looks first, so it is atomic.
    mutable std::atomic<uint8_t*> map_{nullptr};
    std::unique_ptr<uint8_t[]> copy_;  // a small region received, instead of a mapping
    size_t size_ = 0;
    bool sealed_ = false;
};

}  // namespace kelvo
