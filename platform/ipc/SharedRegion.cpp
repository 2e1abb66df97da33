// Sealed regions: memory files made, filled, sealed and mapped read-only.
#include "platform/ipc/SharedRegion.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

namespace kelvo {
namespace {

// What a sealed region bears: nobody may write, shrink or grow it, nor take a seal away.
constexpr int kSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
// A region received up to this size is read, not mapped: taking a mapping down costs every
// processor the process runs on a flush, which costs more than copying this much.
constexpr size_t kReadBelow = 256 * 1024;

// Populated at once: one call maps every page, where touching them one by one faults each. A
// shared mapping's populating maps its pages for reading only, so the writer's are made
// writable with a call of their own.
uint8_t* mapped(int fd, size_t size, int protection) {
    const bool writes = (protection & PROT_WRITE) != 0;
    void* at = ::mmap(nullptr, size, protection, MAP_SHARED | (writes ? 0 : MAP_POPULATE), fd, 0);
    if (at == MAP_FAILED) return nullptr;
    if (writes) ::madvise(at, size, MADV_POPULATE_WRITE);  // a hint: faults do it otherwise
    return static_cast<uint8_t*>(at);
}

// A memory file of size bytes, or an invalid descriptor.
UniqueFd memoryFile(size_t size) {
    UniqueFd fd(::memfd_create("kelvo-region", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd.valid() && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) fd.reset();
    return fd;
}

}  // namespace

Result<SharedRegion> SharedRegion::create(size_t size) {
    Result<SharedRegion> made;
    if (size == 0 || size > kMaxBytes) {
        made.status = BAD_VALUE;
        return made;
    }
    UniqueFd fd = memoryFile(size);
    if (!fd.valid()) {
        made.status = NO_MEMORY;
        return made;
    }
    uint8_t* map = mapped(fd.get(), size, PROT_READ | PROT_WRITE);
    if (map == nullptr) {
        made.status = NO_MEMORY;
        return made;
    }
    made.value.fd_ = std::move(fd);
    made.value.map_.store(map, std::memory_order_relaxed);
    made.value.size_ = size;
    return made;
}

Result<SharedRegion> SharedRegion::copyOf(const uint8_t* bytes, size_t size) {
    Result<SharedRegion> made;
    if (size == 0 || size > kMaxBytes) {
        made.status = BAD_VALUE;
        return made;
    }
    UniqueFd fd = memoryFile(size);
    // Written through the file: the kernel fills each page as it makes it, where a mapping
    // would have it zeroed first and copied after.
    size_t done = 0;
    while (fd.valid() && done < size) {
        ssize_t n = ::pwrite(fd.get(), bytes + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fd.reset();
        if (n > 0) done += static_cast<size_t>(n);
    }
    if (!fd.valid()) {
        made.status = NO_MEMORY;
        return made;
    }
    made.value.fd_ = std::move(fd);
    made.value.size_ = size;
    made.status = made.value.seal();
    return made;
}

SharedRegion::~SharedRegion() { unmap(); }

SharedRegion::SharedRegion(SharedRegion&& other) noexcept
    : fd_(std::move(other.fd_)),
      map_(other.map_.exchange(nullptr, std::memory_order_relaxed)),
      copy_(std::move(other.copy_)),
      size_(std::exchange(other.size_, 0)),
      sealed_(std::exchange(other.sealed_, false)) {}

SharedRegion& SharedRegion::operator=(SharedRegion&& other) noexcept {
    if (this != &other) {
        unmap();
        fd_ = std::move(other.fd_);
        map_.store(other.map_.exchange(nullptr, std::memory_order_relaxed),
                   std::memory_order_relaxed);
        copy_ = std::move(other.copy_);
        size_ = std::exchange(other.size_, 0);
        sealed_ = std::exchange(other.sealed_, false);
    }
    return *this;
}

void SharedRegion::unmap() {
    uint8_t* map = map_.exchange(nullptr, std::memory_order_relaxed);
    if (map != nullptr) ::munmap(map, size_);
    copy_.reset();
}

const uint8_t* SharedRegion::data() const {
    if (copy_ != nullptr) return copy_.get();
    uint8_t* map = map_.load(std::memory_order_acquire);
    if (map != nullptr || !sealed_ || !fd_.valid()) return map;
    uint8_t* made = mapped(fd_.get(), size_, PROT_READ);
    if (made == nullptr) return nullptr;
    // Another thread may have mapped it meanwhile: its mapping stays, and this one goes.
    if (!map_.compare_exchange_strong(map, made, std::memory_order_acq_rel)) {
        ::munmap(made, size_);
        return map;
    }
    return made;
}

StatusCode SharedRegion::seal() {
    if (!fd_.valid()) return BAD_VALUE;
    if (sealed_) return OK;
    // The kernel refuses the write seal while a writable mapping exists.
    unmap();
    if (::fcntl(fd_.get(), F_ADD_SEALS, kSeals) != 0) return BAD_VALUE;
    sealed_ = true;  // the writer's own view of it is made when first looked at
    return OK;
}

StatusCode SharedRegion::checkSealed(int fd, size_t size) {
    // Only a memory file has seals: a pipe, a socket or a plain file fails here.
    int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & kSeals) != kSeals) return BAD_VALUE;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
        static_cast<size_t>(status.st_size) != size || size == 0 || size > kMaxBytes) {
        return BAD_VALUE;
    }
    return OK;
}

StatusCode SharedRegion::adoptSealed(UniqueFd* fd, size_t size, SharedRegion* region) {
    if (StatusCode status = checkSealed(fd->get(), size); status != OK) return status;
    std::unique_ptr<uint8_t[]> copy;
    uint8_t* map = nullptr;
    if (size <= kReadBelow) {
        copy.reset(new (std::nothrow) uint8_t[size]);
        size_t done = 0;
        while (copy != nullptr && done < size) {
            ssize_t n =
                ::pread(fd->get(), copy.get() + done, size - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) copy.reset();
            if (n > 0) done += static_cast<size_t>(n);
        }
        if (copy == nullptr) return NO_MEMORY;
    } else if ((map = mapped(fd->get(), size, PROT_READ)) == nullptr) {
        return NO_MEMORY;
    }
    *region = SharedRegion();
    region->fd_ = std::move(*fd);
    region->map_.store(map, std::memory_order_relaxed);
    region->copy_ = std::move(copy);
    region->size_ = size;
    region->sealed_ = true;
    return OK;
}

}  // namespace kelvo
