// Adapts the LZMA SDK 9.22 decoder to the driver's expectations.
#include "lzma_sdk.h"

int lzma_read_properties(CLzmaProps *props, const unsigned char *data, unsigned size)
{
    if (LzmaProps_Decode(props, data, size) != SZ_OK)
        return 1;
    // The SDK raises small dictionaries to 4096; we allocate exactly what the
    // stream asks for, so the decoder must be told that same size.
    uint32_t stored = (uint32_t)data[1] | ((uint32_t)data[2] << 8) | ((uint32_t)data[3] << 16) |
                      ((uint32_t)data[4] << 24);
    props->dicSize = stored == 0 ? 1 : stored;
    return 0;
}

uint32_t lzma_probability_count(const CLzmaProps *props)
{
    return 1846u + (768u << (props->lc + props->lp));
}

void lzma_prepare(CLzmaDec *state, const CLzmaProps *props, CLzmaProb *probs, unsigned char *dict)
{
    LzmaDec_Construct(state);
    state->prop = *props;
    state->probs = probs;
    state->numProbs = lzma_probability_count(props);
    state->dic = dict;
    state->dicBufSize = props->dicSize;
    LzmaDec_Init(state);
}

int lzma_decode_chunk(CLzmaDec *state, const unsigned char *in, uint32_t in_left, uint32_t *in_used,
                      unsigned char *out, uint32_t room, uint32_t *produced)
{
    // The SDK advances its input pointer even by 0 bytes, so a stream without
    // data bytes (no input copy, a null pointer) is handed a real pointer.
    static const unsigned char no_input = 0;
    if (in == NULL)
        in = &no_input;
    SizeT out_len = room;
    SizeT in_len = in_left;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    SRes res = LzmaDec_DecodeToBuf(state, out, &out_len, in, &in_len, LZMA_FINISH_ANY, &status);
    // The driver hands over all input that is left, so a decoder that asks for
    // more has met the end of the data before the end of the stream.
    if (res != SZ_OK || status == LZMA_STATUS_NEEDS_MORE_INPUT)
        return 1;
    *in_used = (uint32_t)in_len;
    *produced = (uint32_t)out_len;
    return 0;
}
