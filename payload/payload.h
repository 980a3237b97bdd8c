// The labels that bracket the payload stream in the launcher's read-only image.
#ifndef PAYLOAD_PAYLOAD_H
#define PAYLOAD_PAYLOAD_H

extern "C" const unsigned char c_start[];
extern "C" const unsigned char c_end[];

#endif
