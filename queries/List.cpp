// The list command: every registered service with its interface descriptor.
#include "queries/List.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/ipc/IBinder.h"
#include "platform/text/String16.h"
#include "platform/text/Vector.h"
#include "queries/Descriptor.h"
#include "queries/Narrow.h"

namespace kelvo {
namespace {

using std::chrono::milliseconds;

// Hosts cost nothing to make, so what hosts that do not answer may cost a listing is bounded
// per user that serves them: once a host of a user has let the whole wait pass, that user's
// other hosts get kAtOnce each, and kSlowUserWaits in all for the rest of the run. Root's
// hosts and the caller's own are always waited for whole: the bound keeps other users' hosts
// from holding the listing up.
constexpr milliseconds kAtOnce{1};
constexpr milliseconds kSlowUserWaits{500};

// A user with a host that let a descriptor query's wait pass, and what is left of the
// waits its hosts still get.
struct SlowUser {
    uid_t uid;
    milliseconds left;
};

// The user that serves service, when the listing bounds what that user's hosts cost it.
bool boundedUser(const sp<IBinder>& service, uid_t* uid) {
    ObjectAddress address;
    if (service == nullptr || service->peerAddress(&address) != OK) return false;
    *uid = address.uid;
    return address.uid != 0 && address.uid != ::geteuid();
}

String16 descriptorOf(const sp<IBinder>& service, std::vector<SlowUser>& slowUsers) {
    // Who serves it matters only once some user is slow, or once this query is.
    uid_t uid = 0;
    auto slow = slowUsers.end();
    if (!slowUsers.empty() && boundedUser(service, &uid)) {
        slow = std::find_if(slowUsers.begin(), slowUsers.end(),
                            [uid](const SlowUser& user) { return user.uid == uid; });
    }
    const milliseconds wait =
        slow == slowUsers.end() ? kDescriptorQueryTimeout : std::min(kAtOnce, slow->left);
    const auto start = std::chrono::steady_clock::now();
    Result<String16> descriptor = queryInterfaceDescriptorWithin(service, wait);
    if (descriptor.ok() && slow == slowUsers.end()) return descriptor.value;
    const auto spent = std::chrono::ceil<milliseconds>(std::chrono::steady_clock::now() - start);
    if (slow != slowUsers.end()) {
        slow->left = std::max(slow->left - spent, milliseconds(0));
    } else if ((descriptor.status == TIMED_OUT || spent >= wait) && boundedUser(service, &uid)) {
        slowUsers.push_back({uid, kSlowUserWaits});
    }
    return descriptor.value;
}

}  // namespace

void runList(RunContext& context) {
    Vector<String16> names;
    if (StatusCode status = context.serviceManager->listRegisteredNames(&names); status != OK) {
        lostServiceManager(context, status);
        return;
    }
    context.out << "Found " << names.size() << " services:" << endl;
    std::vector<SlowUser> slowUsers;
    // Each line is finished before the next service is asked, so a service that is slow to
    // answer shows where the listing waits.
    for (size_t i = 0; i < names.size(); ++i) {
        String16 name = names[i];
        // A service that has gone since the listing, or does not answer, still gets its line,
        // with empty brackets; a service manager that stops answering ends the listing here,
        // since no line after it could be vouched for.
        sp<IBinder> service;
        if (StatusCode status = context.serviceManager->lookUpService(name, &service);
            status != OK) {
            lostServiceManager(context, status);
            return;
        }
        context.out << i << "\t" << narrowString16(name).c_str() << ": [";
        String16 descriptor = descriptorOf(service, slowUsers);
        context.out << narrowString16(descriptor).c_str() << "]" << endl;
    }
}

}  // namespace kelvo
