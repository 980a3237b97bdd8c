// Link seam for asprintf (-Wl,--wrap=asprintf): counts the calls and makes
// chosen ones fail as when memory runs out.
#ifndef TESTS_SUPPORT_ASPRINTF_SEAM_H
#define TESTS_SUPPORT_ASPRINTF_SEAM_H

namespace seam {

// Calls of asprintf since the last reset.
extern int asprintf_calls;

// Bit n-1 set: the n-th call after this reset fails. 0: every call formats.
void fail_asprintf_calls(unsigned long mask);

}  // namespace seam

#endif
