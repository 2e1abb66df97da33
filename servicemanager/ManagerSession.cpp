// The answers to the registry transactions, for one peer.
#include "servicemanager/ManagerSession.h"

#include "platform/ipc/IBinder.h"
#include "platform/ipc/ManagerProtocol.h"

namespace kelvo {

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
        switch (request.codeOrStatus) {
            case manager_code::kFind: {
                String16 name;
                if (data.readString16(&name) != OK) {
                    *status = BAD_VALUE;
                    break;
                }
                const ObjectAddress* object = registry_.find(name);
                *status =
                    object ? reply->writeObjectAddress(*object) : reply->writeStrongBinder(nullptr);
                break;
            }
            case manager_code::kList:
                return Answer::Listing;
            case manager_code::kRegister:
                *status = registerName(data);
                break;
            default:
                *status = UNKNOWN_CODE;
        }
    }
    if (*status != OK) reply->clear();
    return Answer::Reply;
}

void ManagerSession::learnGroups(int fd) {
    if (groupsLearnt_) return;
    registrant_.groups = peerGroups(fd);
    groupsLearnt_ = true;
}

StatusCode ManagerSession::registerName(const Parcel& data) {
    String16 name;
    ObjectAddress object;
    bool isNull = true;
    if (data.readString16(&name) != OK || data.readObjectAddress(&object, &isNull) != OK ||
        isNull) {
        return BAD_VALUE;
    }
    if (!policy_.allows(registrant_, name)) return PERMISSION_DENIED;
    // Only the registrant's own objects: the reference must say that the registering process
    // serves it, on a socket named for it. Clients talk to a host only when its socket's
    // listener is that process, so a name never leads to somebody else's socket.
    if (object.pid != peer_.pid || object.uid != peer_.uid ||
        object.socketName != hostSocketName(object.pid, object.hostToken)) {
        return PERMISSION_DENIED;
    }
    return registry_.add(name, object, id_);
}

ListingCache::ListingCache() : live_(std::make_shared<Live>()) {}

ListingCache::~ListingCache() = default;

std::shared_ptr<const std::vector<uint8_t>> ListingCache::frameFor(const Registry& registry) {
    if (current_ != nullptr && version_ == registry.version()) return current_;
    Parcel reply;
    Vector<String16> names = registry.names();
    reply.writeInt32(static_cast<int32_t>(names.size()));
    for (const String16& name : names) reply.writeString16(name);
    FrameHeader header;
    header.kind = FrameKind::Reply;
    header.codeOrStatus = static_cast<uint32_t>(reply.error());
    std::vector<uint8_t> bytes = encodeFrame(header, reply.error() == OK ? reply : Parcel());
    // The listing kept as current is counted too, so dropping it first may make the room.
    current_.reset();
    if (live_->bytes + bytes.size() > kBudget) return nullptr;
    size_t size = bytes.size();
    live_->bytes += size;
    std::shared_ptr<Live> live = live_;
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
