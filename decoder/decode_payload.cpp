// The decode driver: checks the stream header, owns the decoder's memory,
// feeds the decoder and writes each chunk it produces.
#include "decode_payload.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lzma_sdk.h"

enum {
    header_size = 13,
    properties_size = 5,
    size_field_offset = 5,
    chunk_size = 32768,
};

static const struct {
    const char *read;
    const char *write;
    const char *alloc;
} decoder_messages = {
    "Can not read input file",
    "Can not write output file",
    "Can not allocate memory",
};

static const char error_prefix[] = "\nError: ";
static const char bad_properties[] = "Incorrect stream properties";
static const char decoding_error_format[] = "\nDecoding error = %d\n";

// The output area of every decoder call; nothing in it outlives its write.
static unsigned char out_chunk[chunk_size];

static int append_error(char *error_text, const char *message)
{
    char *end = error_text + strlen(error_text);
    strcpy(end, error_prefix);
    end += strlen(error_prefix);
    strcpy(end, message);
    return 1;
}

// Writes the whole chunk: after a short count (a stop signal can cut a pipe
// write short) the rest is written, never more than what is left of the chunk.
// Returns the length, or -1 once a write fails; a write that takes nothing of
// a nonzero rest counts as failed too, since asking again would never end.
static int write_chunk(int fd, const unsigned char *data, uint32_t length)
{
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n <= 0)
            return -1;
        done += (uint32_t)n;
    }
    return (int)done;
}

// 1 when the whole chunk was written, else 0.
static int write_chunk_checked(int fd, const unsigned char *data, uint32_t length)
{
    return write_chunk(fd, data, length) == (int)length ? 1 : 0;
}

int decode_payload(const unsigned char *stream, int length, char *error_text, int fd)
{
    if (length < header_size)
        return append_error(error_text, decoder_messages.read);

    // All eight size bytes 0xFF: no size given, the stream ends with its end marker.
    int end_marker = 1;
    uint64_t remaining = 0;
    for (int i = 0; i < 8; i++) {
        unsigned char b = stream[size_field_offset + i];
        if (b != 0xFF)
            end_marker = 0;
        remaining += (uint64_t)b << (8 * i);
    }

    CLzmaProps props;
    if (lzma_read_properties(&props, stream, properties_size) != 0)
        return append_error(error_text, bad_properties);

    uint32_t data_len = (uint32_t)length - header_size;
    CLzmaProb *probs = (CLzmaProb *)malloc(lzma_probability_count(&props) * sizeof(CLzmaProb));
    unsigned char *dict = (unsigned char *)malloc(props.dicSize);
    unsigned char *input = data_len > 0 ? (unsigned char *)malloc(data_len) : NULL;
    if (probs == NULL || dict == NULL || (data_len > 0 && input == NULL)) {
        free(probs);
        free(dict);
        free(input);
        return append_error(error_text, decoder_messages.alloc);
    }
    if (data_len > 0)
        memcpy(input, stream + header_size, data_len);

    CLzmaDec state;
    lzma_prepare(&state, &props, probs, dict);
    const unsigned char *in_pos = input;
    uint32_t in_left = data_len;

    int result = 0;
    for (;;) {
        uint32_t room = chunk_size;
        if (!end_marker && remaining < chunk_size)
            room = (uint32_t)remaining;

        uint32_t in_used = 0;
        uint32_t produced = 0;
        int status = lzma_decode_chunk(&state, in_pos, in_left, &in_used, out_chunk, room, &produced);
        if (status != 0) {
            sprintf(error_text + strlen(error_text), decoding_error_format, status);
            result = 1;
            break;
        }
        in_pos += in_used;
        in_left -= in_used;

        if (fd != 0 && !write_chunk_checked(fd, out_chunk, produced)) {
            append_error(error_text, decoder_messages.write);
            result = 1;
            break;
        }
        remaining -= produced;

        if (produced == 0) {
            result = (!end_marker && remaining != 0) ? 1 : 0;
            break;
        }
        if (remaining == 0 && !end_marker)
            break;
    }

    free(probs);
    free(dict);
    free(input);
    return result;
}
