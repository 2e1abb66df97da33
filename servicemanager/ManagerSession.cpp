// The answers to the registry transactions, for one peer.
#include "servicemanager/ManagerSession.h"

#include "platform/ipc/IBinder.h"
#include "platform/ipc/ManagerProtocol.h"

namespace kelvo {

// The checks run from the frame outward: a request not addressed to the manager itself (target and
// host token both 0) is DEAD_OBJECT. The descriptor query is answered before any interface token
// is checked, since it carries none. Every other code needs the manager's token first. Listing and
// Wait return early with status OK and an empty reply, and the server answers them later.
ManagerSession::Answer ManagerSession::answer(const FrameHeader& request, const Parcel& data,
                                              StatusCode* status, Parcel* reply) {
    reply->clear();
    *status = OK;
    if (request.target != 0 || request.hostToken != 0) {
        *status = DEAD_OBJECT;
    } else if (request.codeOrStatus == DESCRIPTOR_QUERY_CODE) {
        *status = reply->writeString16(String16(kServiceManagerDescriptor));
    } else if (!data.checkInterfaceToken(String16(kServiceManagerDescriptor))) {
        *status = BAD_VALUE;
    } else {
        // A value that runs past the end is NOT_ENOUGH_DATA, a malformed one BAD_VALUE, as
        // the read says.
        String16 name;
        switch (request.codeOrStatus) {
            case manager_code::kFind:
                *status = data.readString16(&name);
                if (*status == OK) *status = writeCurrent(name, reply);
                break;
            case manager_code::kList:
                return Answer::Listing;
            case manager_code::kRegister:
                *status = registerName(data);
                break;
            case manager_code::kWatch:
                *status = watch(data, reply);
                break;
            case manager_code::kUnwatch:
                *status = data.readString16(&name);
                if (*status == OK) watches_.remove(id_, name);
                break;
            // The wait is in milliseconds, from 0 to kMaxChangeWait. A change that has not been
            // told yet is answered at once, whatever the wait. With none, a wait of 0 is a poll
            // and gets TIMED_OUT. Otherwise the wait is kept for changeWait(). For example, a wait
            // of 2000 with nothing queued returns Wait, with changeWait_ at 2000 ms.
            case manager_code::kNextChange: {
                int32_t wait = -1;
                *status = data.readInt32(&wait);
                if (*status == OK && (wait < 0 || wait > kMaxChangeWait.count())) {
                    *status = BAD_VALUE;
                }
                if (*status != OK || takeChange(reply)) break;
                if (wait == 0) {
                    *status = TIMED_OUT;
                    break;
                }
                changeWait_ = std::chrono::milliseconds(wait);
                return Answer::Wait;
            }
            default:
                *status = UNKNOWN_CODE;
        }
    }
    // On any failure the reply carries no partial payload, such as a name read before a later
    // write failed.
    if (*status != OK) reply->clear();
    return Answer::Reply;
}

// The flag, not an empty groups list, marks this as done, because a peer may have no supplementary
// groups at all.
void ManagerSession::learnGroups(int fd) {
    if (groupsLearnt_) return;
    registrant_.groups = peerGroups(fd);
    groupsLearnt_ = true;
}

StatusCode ManagerSession::registerName(const Parcel& data) {
    String16 name;
    ObjectAddress object;
    bool isNull = true;
    if (StatusCode status = data.readString16(&name); status != OK) return status;
    if (StatusCode status = data.readObjectAddress(&object, &isNull); status != OK) return status;
    // A host's token is never 0, and its objects count from 1.
    if (isNull || object.hostToken == 0 || object.objectId == 0) return BAD_VALUE;
    if (!policy_.allows(registrant_, name)) return PERMISSION_DENIED;
    // Only the registrant's own objects: the reference must say that the registering process
    // serves it, on a socket named for it. Clients talk to a host only when its socket's
    // listener is that process, so a name never leads to somebody else's socket.
    if (object.pid != peer_.pid || object.uid != peer_.uid ||
        object.socketName != hostSocketName(object.pid, object.hostToken)) {
        return PERMISSION_DENIED;
    }
    // The registry's own status is passed back unchanged. Watchers are told only on OK, which is
    // also when ManagerServer pins the connection.
    StatusCode status = registry_.add(name, object, id_, peer_.uid);
    if (status == OK) watches_.changed(name);
    return status;
}

StatusCode ManagerSession::watch(const Parcel& data, Parcel* reply) {
    String16 name;
    if (StatusCode status = data.readString16(&name); status != OK) return status;
    if (!isValidServiceName(name)) return BAD_VALUE;
    // The watch exists before the current value is written, so a registration made after this
    // reply reaches the watcher as a change.
    if (StatusCode status = watches_.add(id_, name); status != OK) return status;
    return writeCurrent(name, reply);
}

StatusCode ManagerSession::writeCurrent(const String16& name, Parcel* reply) const {
    const ObjectAddress* object = registry_.find(name);
    // When no object is registered, a null binder is written, so the reply has the same shape
    // either way.
    return object ? reply->writeObjectAddress(*object) : reply->writeStrongBinder(nullptr);
}

bool ManagerSession::takeChange(Parcel* reply) {
    String16 name;
    if (!watches_.take(id_, &name)) return false;
    reply->clear();
    reply->writeString16(name);
    writeCurrent(name, reply);
    return true;
}

// Watchers of each dropped name are woken before this peer's own watches go. ManagerServer calls
// tellWatchers() once the session is erased.
void ManagerSession::leave() {
    std::vector<String16> dropped;
    registry_.dropOwner(id_, &dropped);
    for (const String16& name : dropped) watches_.changed(name);
    watches_.drop(id_);
}

ListingCache::ListingCache() : live_(std::make_shared<Live>()) {}

ListingCache::~ListingCache() = default;

std::shared_ptr<const std::vector<uint8_t>> ListingCache::frameFor(const Registry& registry) {
    // A registry whose version is unchanged gets the same shared frame. A null current_ always
    // rebuilds, whatever the version.
    if (current_ != nullptr && version_ == registry.version()) return current_;
    Parcel reply;
    Vector<String16> names = registry.names();
    reply.writeInt32(static_cast<int32_t>(names.size()));
    for (const String16& name : names) reply.writeString16(name);
    FrameHeader header;
    header.kind = FrameKind::Reply;
    // A parcel that failed to build is sent as an empty body, with its error as the frame's
    // status.
    header.codeOrStatus = static_cast<uint32_t>(reply.error());
    std::vector<uint8_t> bytes = encodeFrame(header, reply.error() == OK ? reply : Parcel());
    // The listing kept as current is counted too, so dropping it first may make the room.
    current_.reset();
    // Suppose the budget is 32 MiB and the old 20 MiB frame is held only by the cache: the reset
    // frees it, so a new 20 MiB frame fits. If a slow reader still holds it, 20 + 20 exceeds 32
    // and null is returned, with current_ left null.
    if (live_->bytes + bytes.size() > kBudget) return nullptr;
    size_t size = bytes.size();
    live_->bytes += size;
    std::shared_ptr<Live> live = live_;
    // Each deleter gives back exactly the size its frame added, so live_->bytes sums the frames
    // still held by the cache or by any connection.
    current_ = std::shared_ptr<const std::vector<uint8_t>>(
        new std::vector<uint8_t>(std::move(bytes)),
        [live, size](const std::vector<uint8_t>* frame) {
            live->bytes -= size;
            ++live->releases;
            delete frame;
        });
    version_ = registry.version();
    return current_;
}

}  // namespace kelvo
