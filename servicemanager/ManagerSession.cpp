// Framing and the answers to the registry transactions, for one peer.
#include "servicemanager/ManagerSession.h"

#include "platform/ipc/IBinder.h"
#include "platform/ipc/ServiceManager.h"

namespace kelvo {

bool ManagerSession::receive(const uint8_t* bytes, size_t size) {
    input_.insert(input_.end(), bytes, bytes + size);
    size_t used = 0;
    bool keep = true;
    while (input_.size() - used >= FrameHeader::kSize) {
        // The header is checked before any size in it is trusted.
        FrameHeader request;
        if (request.decode(input_.data() + used) != OK) {
            keep = false;
            break;
        }
        size_t frameSize = FrameHeader::kSize + request.bodySize();
        if (input_.size() - used < frameSize) break;
        Parcel data;
        if (request.kind != FrameKind::Transaction ||
            decodeBody(request, input_.data() + used + FrameHeader::kSize, &data) != OK) {
            keep = false;
            break;
        }
        used += frameSize;

        Parcel reply;
        StatusCode status = handle(request, data, reply);
        if (status != OK) reply.clear();
        FrameHeader answer;
        answer.kind = FrameKind::Reply;
        answer.codeOrStatus = static_cast<uint32_t>(status);
        std::vector<uint8_t> frame = encodeFrame(answer, reply);
        output_.insert(output_.end(), frame.begin(), frame.end());
        if (pendingSize() > kMaxPendingOutput) {
            keep = false;
            break;
        }
    }
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(used));
    return keep;
}

void ManagerSession::sent(size_t count) {
    outputSent_ += count;
    if (outputSent_ == output_.size()) {
        output_.clear();
        outputSent_ = 0;
    }
}

StatusCode ManagerSession::handle(const FrameHeader& request, const Parcel& data, Parcel& reply) {
    if (request.target != 0 || request.hostToken != 0) return DEAD_OBJECT;
    if (request.codeOrStatus == DESCRIPTOR_QUERY_CODE) {
        return reply.writeString16(String16(kServiceManagerDescriptor));
    }
    if (!data.checkInterfaceToken(String16(kServiceManagerDescriptor))) return BAD_VALUE;

    switch (request.codeOrStatus) {
        case manager_code::kFind: {
            String16 name;
            if (data.readString16(&name) != OK) return BAD_VALUE;
            const ObjectAddress* object = registry_.find(name);
            return object ? reply.writeObjectAddress(*object) : reply.writeStrongBinder(nullptr);
        }
        case manager_code::kList: {
            Vector<String16> names = registry_.names();
            reply.writeInt32(static_cast<int32_t>(names.size()));
            for (const String16& name : names) reply.writeString16(name);
            return reply.error();
        }
        case manager_code::kRegister: {
            if (!mayRegister_) return PERMISSION_DENIED;
            String16 name;
            ObjectAddress object;
            bool isNull = true;
            if (data.readString16(&name) != OK || data.readObjectAddress(&object, &isNull) != OK ||
                isNull) {
                return BAD_VALUE;
            }
            return registry_.add(name, object, id_);
        }
        default:
            return UNKNOWN_CODE;
    }
}

}  // namespace kelvo
