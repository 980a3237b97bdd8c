// Running a function in a forked child that reports back one string.
#ifndef TESTS_SUPPORT_FORKED_REPORT_H
#define TESTS_SUPPORT_FORKED_REPORT_H

#include <functional>
#include <string>

namespace forked {

struct Outcome {
    std::string error;   // non-empty when the child could not be run at all
    int wait_status;     // the child's, once it ended
    bool clean;          // the body returned and its report was sent whole
    std::string report;  // what the body returned
};

// Forks, runs `body` in the child (ended by SIGALRM after `alarm_seconds`
// when not 0), sends its result through a pipe and waits for the child.
Outcome run(const std::function<std::string()> &body, unsigned alarm_seconds);

}  // namespace forked

#endif
