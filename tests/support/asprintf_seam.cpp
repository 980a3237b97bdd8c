// The asprintf seam: failures on demand, everything else forwarded to vasprintf.
#include "support/asprintf_seam.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>

namespace seam {

int asprintf_calls = 0;
static unsigned long fail_mask = 0;

void fail_asprintf_calls(unsigned long mask)
{
    fail_mask = mask;
    asprintf_calls = 0;
}

}  // namespace seam

extern "C" int __wrap_asprintf(char **strp, const char *format, ...)
{
    int call = ++seam::asprintf_calls;
    if (call <= 32 && (seam::fail_mask >> (call - 1) & 1UL) != 0) {
        errno = ENOMEM;
        return -1;
    }
    va_list args;
    va_start(args, format);
    int n = vasprintf(strp, format, args);
    va_end(args);
    return n;
}
