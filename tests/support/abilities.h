// What this machine and this user let the tests do, probed once per test
// program: a case that needs what is missing skips with the reason.
#ifndef TESTS_SUPPORT_ABILITIES_H
#define TESTS_SUPPORT_ABILITIES_H

#include <string>

namespace abilities {

// "" when the tests may become uid and gid 65534; otherwise why not.
const std::string &change_of_user();

// "" when a private mount namespace with a tmpfs of its own on /tmp can be
// set up; otherwise why not (not root, or root without CAP_SYS_ADMIN).
const std::string &private_mounts();

}  // namespace abilities

// Skips the current test when `reason` (one of the probes above) is not empty.
#define SKIP_UNLESS_ABLE(reason)                                 \
    do {                                                         \
        const std::string &skip_reason_ = (reason);              \
        if (!skip_reason_.empty())                               \
            GTEST_SKIP() << skip_reason_;                        \
    } while (0)

#endif
