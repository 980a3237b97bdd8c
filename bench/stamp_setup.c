/* The start-up benchmark's setup program: prints the CLOCK_MONOTONIC time at
   which its main began, in nanoseconds, and exits 0. Plain C, so that it
   loads libc alone, like a small setup would. */
#include <stdio.h>
#include <time.h>

int main(void)
{
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 1;
    printf("%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    return 0;
}
