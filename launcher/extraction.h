// The extraction phase: the payload decoded through a pipe into a tar child.
#ifndef LAUNCHER_EXTRACTION_H
#define LAUNCHER_EXTRACTION_H

// Unpacks the payload into the current directory. Returns 0, or 1 when the
// pipe, the fork or the decode failed.
int extract_payload(void);

#endif
