// A system call filter that makes this process and its children see a kernel
// of Linux 3.2's age: every 32-bit x86 call added after it fails with ENOSYS.
#ifndef TESTS_SUPPORT_SYSCALL_FILTER_H
#define TESTS_SUPPORT_SYSCALL_FILTER_H

namespace syscall_filter {

// Installs the filter (with no_new_privs); false, with errno set, when refused.
// Calls of 64-bit programs pass unfiltered.
bool refuse_calls_after_linux_3_2();

}  // namespace syscall_filter

#endif
