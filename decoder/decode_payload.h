// Decodes an LZMA-alone stream held in memory onto a file descriptor.
#ifndef DECODER_DECODE_PAYLOAD_H
#define DECODER_DECODE_PAYLOAD_H

// Decodes `length` bytes at `stream` into `fd` in chunks of at most 32,768
// bytes, each written whole (the rest again after a short count); fd 0 decodes
// without writing. Appends at most one failure text to the zero-terminated
// `error_text`, which must have room for 36 more bytes.
// Returns 0 when the stream was decoded to its end, 1 otherwise.
int decode_payload(const unsigned char *stream, int length, char *error_text, int fd);

#endif
