// runtime_resources_dir, each case in a forked child since its cache lasts
// for the whole process; asprintf fails on demand through the link seam.
#include "launcher/workspace.h"

#include <string.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/asprintf_seam.h"
#include "units/unit_support.h"

namespace {

struct resources_case {
    const char *name;
    const char *calls;    // one letter per call: 'f' its formatting fails, 'o' it may format
    int expected_formats; // asprintf calls over all of them
};

void PrintTo(const resources_case &c, std::ostream *os)
{
    *os << c.name;
}

const resources_case resources_cases[] = {
    {"formed_once", "ooo", 1},
    {"failure_then_cached", "foo", 2},
    {"failures_then_cached", "ffoo", 3},
};

const char workspace[] = "/tmp/kve.Ab3dE9";  // never made: the function does not look at the disk
const char expected_path[] = "/tmp/kve.Ab3dE9/./build/opt/Morlo KVE/Versions/1.0/Resources/";

// The calls of one case; "" when every result is as it should be.
std::string run_calls(const resources_case &c)
{
    strcpy(workspace_dir, workspace);
    unsigned long failing = 0;
    for (int i = 0; c.calls[i] != '\0'; i++)
        if (c.calls[i] == 'f')
            failing |= 1UL << i;
    seam::fail_asprintf_calls(failing);

    const char *first = nullptr;
    for (int i = 0; c.calls[i] != '\0'; i++) {
        const char *path = runtime_resources_dir();
        std::string call = "call " + std::to_string(i + 1) + ": ";
        if (c.calls[i] == 'f') {
            if (path != nullptr)
                return call + "expected null, got '" + path + "'";
            continue;
        }
        if (path == nullptr)
            return call + "expected the path, got null";
        if (strcmp(path, expected_path) != 0 || strlen(path) != 61)
            return call + "got '" + path + "'";
        if (first == nullptr)
            first = path;
        else if (path != first)
            return call + "a different pointer from the first successful call";
    }
    if (seam::asprintf_calls != c.expected_formats)
        return "asprintf called " + std::to_string(seam::asprintf_calls) + " times";
    return "";
}

class RuntimeResourcesDir : public testing::TestWithParam<resources_case> {};

TEST_P(RuntimeResourcesDir, FormsThePathOnceAndCachesOnlySuccess)
{
    const resources_case &c = GetParam();
    units::child_result r = units::run_in_child([&]() { return run_calls(c); });
    EXPECT_TRUE(r.exited) << "wait status " << r.wait_status;
    EXPECT_EQ(r.report, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, RuntimeResourcesDir, testing::ValuesIn(resources_cases),
                         [](const testing::TestParamInfo<resources_case> &info) { return std::string(info.param.name); });

}  // namespace
