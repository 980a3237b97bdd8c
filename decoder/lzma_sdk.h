// The LZMA SDK decoder's three facilities as the decode driver uses them.
//
// The SDK release we build against differs from what the driver needs in a few
// ways; this header and lzma_sdk.cpp are the only places that know about it.
#ifndef DECODER_LZMA_SDK_H
#define DECODER_LZMA_SDK_H

#include <stdint.h>

#include <LzmaDec.h>

// Properties parser: fills lc, lp, pb and the dictionary size from the five
// property bytes, the stored size taken as it is (a stored 0 read as 1).
// Returns 0, or nonzero for a properties byte of 225 or more.
int lzma_read_properties(CLzmaProps *props, const unsigned char *data, unsigned size);

// Number of 16-bit probabilities the decoder needs for these properties.
uint32_t lzma_probability_count(const CLzmaProps *props);

// Decoder set-up: the parsed properties, the caller's probability array and
// dictionary (exactly props->dicSize bytes), and the needs-initialisation mark.
void lzma_prepare(CLzmaDec *state, const CLzmaProps *props, CLzmaProb *probs, unsigned char *dict);

// Decode call: decodes from all the input it is handed into `out` until the
// room is full or the end marker is reached. Returns 0 with both counts set,
// or 1 for a data error, running out of input included. After an error the
// state must not be used again.
int lzma_decode_chunk(CLzmaDec *state, const unsigned char *in, uint32_t in_left, uint32_t *in_used,
                      unsigned char *out, uint32_t room, uint32_t *produced);

#endif
