// Frames that come with descriptors, as a peer may send them: records announced and no
// descriptor sent, descriptors sent and none announced, too many, of the wrong kind (a pipe or
// a socket where a region is announced), regions unsealed, writable or of another size, sent
// with the first byte or a later one, and frames cut or altered. Each is read the way a caller
// reads a reply. Whatever comes, a frame is taken only with exactly the descriptors its
// records announce, a region only sealed and of its size, and once the parcel goes the process
// holds no descriptor more than before.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/Socket.h"
#include "platform/ipc/Wire.h"
#include "platform/text/TextOutput.h"

namespace {

using namespace kelvo;

size_t openDescriptors() {
    size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
    return count;
}

constexpr size_t kRegionSize = 2 * 4096;

UniqueFd memoryFile(size_t size, int seals) {
    UniqueFd fd(::memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd.valid() && ::ftruncate(fd.get(), static_cast<off_t>(size)) == 0 && seals != 0) {
        ::fcntl(fd.get(), F_ADD_SEALS, seals);
    }
    return fd;
}

// A descriptor of the kind the input names.
UniqueFd descriptorOf(uint8_t kind) {
    constexpr int kAll = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    int ends[2];
    switch (kind % 6) {
        case 0:
            if (::pipe2(ends, O_CLOEXEC) != 0) return UniqueFd();
            ::close(ends[1]);
            return UniqueFd(ends[0]);
        case 1:
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return UniqueFd();
            ::close(ends[1]);
            return UniqueFd(ends[0]);
        case 2:
            return memoryFile(kRegionSize, kAll);
        case 3:
            return memoryFile(kRegionSize, 0);  // unsealed
        case 4:
            return memoryFile(kRegionSize, F_SEAL_SHRINK | F_SEAL_GROW);  // still writable
        default:
            return memoryFile(2 * kRegionSize, kAll);  // another size
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    const size_t before = openDescriptors();
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
            return 0;
        }
        UniqueFd sender(ends[0]);
        UniqueFd receiver(ends[1]);

        // The parcel as a peer of this runtime would write it: values and records.
        Parcel parcel;
        const size_t records = input.byte() % 5;
        for (size_t i = 0; i < records; ++i) {
            parcel.writeInt32(static_cast<int32_t>(input.u16()));
            if (input.byte() % 2 == 0) {
                parcel.writeFileDescriptor(STDERR_FILENO);
            } else {
                Result<SharedRegion> region = SharedRegion::create(kRegionSize);
                if (region.ok()) parcel.writeRegion(region.value);
            }
        }
        FrameHeader header;
        header.kind = FrameKind::Reply;
        header.withTypes = input.byte() % 2 == 0;
        std::vector<uint8_t> bytes = encodeFrame(header, parcel);
        // An altered byte past the header, or a frame cut short.
        const uint8_t change = input.byte();
        if (change % 3 == 1 && bytes.size() > FrameHeader::kSize) {
            bytes[FrameHeader::kSize + input.u16() % (bytes.size() - FrameHeader::kSize)] ^=
                static_cast<uint8_t>(1 + input.byte() % 255);
        } else if (change % 3 == 2) {
            bytes.resize(bytes.size() - input.byte() % bytes.size());
        }

        // What goes with it: the parcel's own, or descriptors of the input's choosing.
        std::vector<UniqueFd> sent;
        const uint8_t sending = input.byte();
        if (sending % 2 == 0) {
            for (int fd : parcel.descriptorsToSend()) sent.emplace_back(::dup(fd));
        } else {
            const size_t count = sending / 2 % (kMaxDescriptorsPerRead + 4);
            for (size_t i = 0; i < count; ++i) sent.push_back(descriptorOf(input.byte()));
        }
        std::vector<int> numbers;
        for (const UniqueFd& fd : sent) {
            if (fd.valid()) numbers.push_back(fd.get());
        }
        // With the first byte, or with a later piece.
        const size_t split = bytes.empty() ? 0 : input.u16() % bytes.size();
        iovec first{bytes.data(), split};
        iovec rest{bytes.data() + split, bytes.size() - split};
        const bool late = input.byte() % 4 == 0 && split > 0;
        if (split > 0) {
            sendWithDescriptors(sender.get(), &first, 1, late ? nullptr : numbers.data(),
                                late ? 0 : numbers.size(), MSG_NOSIGNAL);
        }
        if (rest.iov_len > 0 || (!late && split == 0)) {
            sendWithDescriptors(sender.get(), &rest, 1,
                                late || split == 0 ? numbers.data() : nullptr,
                                late || split == 0 ? numbers.size() : 0, MSG_NOSIGNAL);
        }
        sent.clear();
        sender.reset();  // a frame cut short ends at the peer's going

        FrameHeader answer;
        Parcel received;
        StatusCode status = readFrame(receiver.get(), &answer, &received, Clock::now());
        if (status == OK) {
            FUZZ_CHECK(received.descriptorCount() <= kMaxParcelDescriptors);
            BufferOutput out;
            received.print(out);
            while (received.dataAvail() > 0) {
                UniqueFd fd;
                SharedRegion region;
                int32_t value = 0;
                if (received.readFileDescriptor(&fd) == OK) continue;
                if (received.readRegion(&region) == OK) {
                    // Mapped only sealed, and read-only.
                    FUZZ_CHECK(region.sealed() && region.writable() == nullptr);
                    FUZZ_CHECK(::fcntl(region.fd(), F_GET_SEALS) & F_SEAL_WRITE);
                    continue;
                }
                if (received.readInt32(&value) != OK) break;
            }
        } else {
            FUZZ_CHECK(received.descriptorCount() == 0);
        }
    }
    FUZZ_CHECK(openDescriptors() == before);
    return 0;
}
