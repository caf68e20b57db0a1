// Running part of a test as another user, for the peer-credential checks.
#ifndef QUINDRAL_TESTS_OTHERUSER_H
#define QUINDRAL_TESTS_OTHERUSER_H

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testing_support {

// Nobody's user and group.
constexpr uid_t kOtherUser = 65534;

// Turns the calling process (root) into kOtherUser, but lets it still pass
// file permission checks, so that it can reach a socket file in a folder only
// its owner may enter: the endpoint's own credential check is then all that
// stands between it and the stream. False if that did not work.
inline bool becomeOtherUserPastFilePermissions() {
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return false;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    const unsigned overrideBit = 1u << CAP_DAC_OVERRIDE;
    data[0].effective = overrideBit;
    data[0].permitted = overrideBit;
    return ::syscall(SYS_capset, &header, data) == 0 && ::getuid() == kOtherUser;
}

}  // namespace testing_support

#endif
