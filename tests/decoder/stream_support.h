// Test streams, scratch files and decode captures for the decoder and payload tests.
#ifndef TESTS_DECODER_STREAM_SUPPORT_H
#define TESTS_DECODER_STREAM_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

typedef std::vector<unsigned char> bytes;

enum { stream_header_size = 13, chunk_limit = 32768 };

// decode_payload's failure texts as they land in error_text.
inline constexpr char read_message[] = "\nError: Can not read input file";
inline constexpr char properties_message[] = "\nError: Incorrect stream properties";
inline constexpr char alloc_message[] = "\nError: Can not allocate memory";
inline constexpr char write_message[] = "\nError: Can not write output file";
inline constexpr char decoding_message[] = "\nDecoding error = 1\n";

bytes to_bytes(const std::string &text);

// A directory of this test process, removed at exit.
const std::string &scratch_dir();
// A new, unused path inside scratch_dir().
std::string scratch_path(const std::string &stem);

bytes read_file(const std::string &path);
void write_file(const std::string &path, const bytes &data);

// Runs a command with /bin/sh; returns its exit status, or -1 if it did not exit.
int run_command(const std::string &command);

// Compresses `data` into an LZMA-alone stream with `xz --format=lzma --lzma1=OPTIONS`.
bytes xz_lzma(const bytes &data, const std::string &lzma1_options = "preset=6");

// `length` letters from a fixed generator over `alphabet` letters: compressible,
// but not so much that a few chunks of output fit in a few input bytes.
bytes patterned_data(size_t length, unsigned alphabet, uint32_t seed);

// Copies of `stream` with a header field rewritten.
bytes with_properties_byte(bytes stream, unsigned char value);
bytes with_dictionary_size(bytes stream, uint32_t size);
bytes with_given_size(bytes stream, uint64_t size);
bytes with_size_bytes(bytes stream, const unsigned char size_field[8]);

// What one decode_payload call did.
struct decode_capture {
    int result;
    std::string error_text;     // the whole text after the call
    bytes output;               // every byte written to the descriptor
    std::vector<size_t> writes; // the length of each write call, in order
};

enum capture_fd { real_descriptor, descriptor_zero };

// Calls decode_payload on `stream` with `length` (decode_stream: the stream's
// size) and an 800-byte, zero-filled error text that starts as `initial_text`.
// The descriptor is one end of a SOCK_SEQPACKET socket pair, so each write call
// arrives as one message; with descriptor_zero that socket is put on descriptor 0
// for the call and decode_payload is handed 0.
decode_capture decode_with_length(const bytes &stream, int length, const std::string &initial_text = "",
                                  capture_fd which = real_descriptor);
decode_capture decode_stream(const bytes &stream, const std::string &initial_text = "",
                             capture_fd which = real_descriptor);

// The whole decoded form of a stream; fails the test when the decode fails.
bytes decode_to_bytes(const bytes &stream);

#endif
