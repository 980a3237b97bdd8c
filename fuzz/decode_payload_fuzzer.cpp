// libFuzzer harness over decode_payload: each input is decoded into a pipe,
// into descriptor 0, into the pipe with every write taking only part of what
// it is asked, and once more so with one of its writes failing, and every run
// is checked against what the driver promises about its result, its texts and
// its writes.
//
// Linked with -Wl,--wrap=write: the driver's write calls land in __wrap_write,
// which records them and forwards them, or a part of them, to the pipe, or
// fails one on purpose.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "decoder/decode_payload.h"

extern "C" ssize_t __real_write(int fd, const void *data, size_t length);
extern "C" ssize_t __wrap_write(int fd, const void *data, size_t length);

// Returning null for an impossible allocation lets the driver's allocation
// failure be reached; otherwise ASan ends the process on it.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

const size_t header_size = 13;
const size_t chunk_limit = 32768;

// Dictionary sizes. The driver allocates exactly the stored size, so most
// random headers would ask for hundreds of megabytes up to 4 GiB: beyond
// libFuzzer's malloc limit that is reported as out-of-memory, and where the
// allocation works it turns every input into a slow, large run. Stored sizes
// up to 1 MiB are kept, and so are sizes from 0xF0000000 up (a sixteenth of
// the top byte's values), which no 32-bit process can allocate and so keep
// the allocation failure in reach. Everything in between is lowered to 1 MiB:
// a stream that decodes to at most 1 MiB (the seeds do) behaves exactly as with
// its own dictionary, since the decoder only refers back to bytes it produced.
const uint32_t dictionary_cap = 1u << 20;
const uint32_t unallocatable_dictionary = 0xF0000000u;

// Output bound. A few kilobytes of LZMA data can decode to a hundred
// megabytes, and with a dictionary smaller than a chunk the SDK hands the
// output over a dictionary's length at a time (one byte per round for a
// dictionary of 1), which makes such inputs take minutes. The pipe run fails
// the write that would pass this many bytes, and the other runs, which cannot
// be cut short, are skipped for that input.
const uint64_t output_cap = 8u << 20;

const char *const driver_texts[] = {
    "\nError: Can not read input file",
    "\nError: Incorrect stream properties",
    "\nError: Can not allocate memory",
    "\nError: Can not write output file",
    "\nDecoding error = 1\n",
};
const char *const read_text = driver_texts[0];
const char *const properties_text = driver_texts[1];
const char *const allocation_text = driver_texts[2];
const char *const write_text = driver_texts[3];
const char *const decoding_text = driver_texts[4];

// The longest text and its terminating zero.
const size_t error_room = 36;

// What the write seam does and saw during one decode_payload call.
struct write_log {
    int recording;
    int expected_fd;       // -1: no write may happen at all
    int pipe_read;         // drained after each forwarded write, or -1
    int capped;            // a chunk would have passed output_cap, and its write failed
    size_t fail_at;        // index of the write to fail, or SIZE_MAX
    int fail_mode;         // how it fails: see failed_write
    int short_counts;      // each write takes a part of what it is asked, picked by `random`
    uint32_t random;
    size_t count;          // write calls
    size_t chunks;         // writes that began a chunk
    uint64_t produced;     // the length of every chunk begun
    uint64_t total;        // bytes that reached the pipe
    uint32_t hash;         // of those bytes, in order
    size_t chunk_length;   // the last chunk begun
    size_t chunk_rest;     // what of it is still to be written
    const unsigned char *chunk_next;  // where that rest starts
};

write_log seam;

void fail(const char *what, const std::string &detail)
{
    fprintf(stderr, "decode_payload check failed: %s %s\n", what, detail.c_str());
    abort();
}

void check(bool ok, const char *what, const std::string &detail = std::string())
{
    if (!ok)
        fail(what, detail);
}

void drain(int fd)
{
    static unsigned char sink[65536];
    while (read(fd, sink, sizeof sink) > 0) {
    }
}

// A pipe with both ends non-blocking and above the standard descriptors, so
// that a run with stdin closed cannot put an end on 0.
void make_pipe(int ends[2])
{
    int raw[2];
    if (pipe(raw) != 0)
        fail("pipe", strerror(errno));
    for (int i = 0; i < 2; i++) {
        ends[i] = fcntl(raw[i], F_DUPFD_CLOEXEC, 10);
        if (ends[i] < 0 || fcntl(ends[i], F_SETFL, O_NONBLOCK) != 0)
            fail("pipe set-up", strerror(errno));
        close(raw[i]);
    }
}

// The failed write's result: an error, or nothing written, which the driver
// must take as a failure too.
ssize_t failed_write(int mode)
{
    return mode == 0 ? -1 : 0;
}

uint32_t fnv_step(uint32_t h, const unsigned char *data, size_t length)
{
    for (size_t i = 0; i < length; i++)
        h = (h ^ data[i]) * 16777619u;
    return h;
}

const uint32_t fnv_start = 2166136261u;

// How a run's writes behave.
struct write_plan {
    size_t fail_at;
    int fail_mode;
    int short_counts;
    uint32_t random;
};

const write_plan whole_writes = {SIZE_MAX, 0, 0, 0};

struct run_result {
    int result;
    std::string appended;
    size_t writes;
    size_t chunks;
    uint64_t total;
    uint32_t hash;
    int capped;
};

// One decode_payload call on an exact-size copy of the stream, with `prefix`
// already in error_text and only the promised room behind it.
run_result run(const unsigned char *stream, size_t length, const char *prefix, int fd, int pipe_read,
               const write_plan &plan)
{
    unsigned char *copy = (unsigned char *)malloc(length ? length : 1);
    memcpy(copy, stream, length);
    size_t prefix_length = strlen(prefix);
    size_t capacity = prefix_length + error_room;
    char *error_text = (char *)malloc(capacity);
    // Non-zero bytes behind the terminator show a text that is not terminated.
    memset(error_text, 'x', capacity);
    memcpy(error_text, prefix, prefix_length + 1);

    seam = write_log{1, fd == 0 ? -1 : fd, pipe_read, 0, plan.fail_at, plan.fail_mode, plan.short_counts,
                     plan.random, 0, 0, 0, 0, fnv_start, 0, 0, NULL};
    int result = decode_payload(copy, (int)length, error_text, fd);
    seam.recording = 0;

    check(strncmp(error_text, prefix, prefix_length) == 0, "prefix changed");
    run_result r = {result, std::string(error_text + prefix_length), seam.count, seam.chunks, seam.total,
                    seam.hash, seam.capped};
    free(error_text);
    free(copy);
    if (pipe_read >= 0)
        drain(pipe_read);

    check(result == 0 || result == 1, "result", std::to_string(result));
    bool known = r.appended.empty();
    for (const char *text : driver_texts)
        known = known || r.appended == text;
    check(known, "appended text", r.appended);
    check(r.appended.empty() || result == 1, "text with result 0", r.appended);
    return r;
}

uint32_t read_le32(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void write_le32(unsigned char *p, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(value >> (8 * i));
}

// FNV-1a, to pick the short counts and the failing write from the input itself.
uint32_t input_hash(const unsigned char *data, size_t length)
{
    return fnv_step(fnv_start, data, length);
}

// What the seam lets a write take: all it is asked, or from 1 byte up.
size_t amount_taken(size_t length)
{
    if (!seam.short_counts)
        return length;
    seam.random = seam.random * 1103515245u + 12345u;
    return 1 + (seam.random >> 8) % length;
}

// A write either begins a chunk, once the one before was all written, or asks
// for exactly the rest of the chunk under way.
void check_chunk(const unsigned char *data, size_t length)
{
    if (seam.chunk_rest > 0) {
        check(length == seam.chunk_rest, "write that is not the rest of its chunk",
              std::to_string(length) + " of " + std::to_string(seam.chunk_rest));
        check(data == seam.chunk_next, "rest of a chunk from another place");
        return;
    }
    check(length <= chunk_limit, "chunk longer than 32768", std::to_string(length));
    // A chunk shorter than the room comes only from the end of the stream,
    // and nothing follows it.
    check(seam.chunks == 0 || seam.chunk_length == chunk_limit, "chunk after a short chunk",
          std::to_string(seam.chunk_length));
    seam.chunks++;
    seam.chunk_length = length;
    seam.produced += length;
}

} // namespace

extern "C" ssize_t __wrap_write(int fd, const void *data, size_t length)
{
    if (!seam.recording)
        return __real_write(fd, data, length);
    check(seam.expected_fd >= 0, "write into descriptor 0 run", std::to_string(fd));
    check(fd == seam.expected_fd, "write to another descriptor", std::to_string(fd));
    check(length > 0, "write of 0 bytes");
    const unsigned char *bytes = (const unsigned char *)data;
    check_chunk(bytes, length);
    size_t index = seam.count++;
    seam.chunk_rest = 0;
    if (seam.produced > output_cap) {
        seam.capped = 1;
        return -1;
    }
    if (index == seam.fail_at)
        return failed_write(seam.fail_mode);
    ssize_t n = __real_write(fd, data, amount_taken(length));
    if (n > 0) {
        seam.total += (uint64_t)n;
        seam.hash = fnv_step(seam.hash, bytes, (size_t)n);
        seam.chunk_rest = length - (size_t)n;
        seam.chunk_next = bytes + n;
    }
    if (seam.pipe_read >= 0)
        drain(seam.pipe_read);
    return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int pipe_ends[2] = {-1, -1};
    if (pipe_ends[0] < 0)
        make_pipe(pipe_ends);

    std::string stream((const char *)data, size);
    unsigned char *s = (unsigned char *)&stream[0];
    if (size >= header_size) {
        uint32_t dictionary = read_le32(s + 1);
        if (dictionary > dictionary_cap && dictionary < unallocatable_dictionary)
            write_le32(s + 1, dictionary_cap);
    }

    run_result piped = run(s, size, "\nearlier text", pipe_ends[1], pipe_ends[0], whole_writes);
    if (piped.capped) {
        check(piped.result == 1 && piped.appended == write_text, "failed write at the output bound",
              piped.appended);
        return 0;
    }
    run_result zero = run(s, size, "", 0, -1, whole_writes);

    check(zero.writes == 0, "descriptor 0 was written");
    check(zero.result == piped.result, "descriptor 0 and pipe results differ");
    check(zero.appended == piped.appended, "descriptor 0 and pipe texts differ",
          zero.appended + " / " + piped.appended);
    check(piped.appended != write_text, "write failure on a drained pipe");
    if (piped.appended != decoding_text && !piped.appended.empty())
        check(piped.writes == 0, "header or allocation failure after writing");

    // What the header alone decides.
    if (size < header_size) {
        check(piped.appended == read_text, "short stream", piped.appended);
        return 0;
    }
    if (s[0] >= 225) {
        check(piped.appended == properties_text, "properties byte >= 225", piped.appended);
        return 0;
    }
    uint32_t dictionary = read_le32(s + 1);
    if (dictionary >= unallocatable_dictionary) {
        check(piped.appended == allocation_text, "huge dictionary", piped.appended);
        return 0;
    }
    check(piped.appended != allocation_text, "allocation failure on a small dictionary");
    check(piped.appended != read_text && piped.appended != properties_text, "header text on a valid header",
          piped.appended);
    // The range decoder starts on five data bytes.
    if (size - header_size < 5)
        check(piped.appended == decoding_text, "fewer than 5 data bytes", piped.appended);

    bool size_given = false;
    uint64_t given = 0;
    for (int i = 0; i < 8; i++) {
        size_given = size_given || s[5 + i] != 0xFF;
        given |= (uint64_t)s[5 + i] << (8 * i);
    }
    if (size_given)
        check(piped.total <= given, "output beyond the given size", std::to_string(piped.total));
    // Without a text, the result says whether a given size was missed.
    if (piped.appended.empty()) {
        int expected = size_given && piped.total < given ? 1 : 0;
        check(piped.result == expected, "result without text",
              std::to_string(piped.total) + " of " + std::to_string(given));
    }

    if (piped.writes == 0)
        return 0;
    check(piped.chunks == piped.writes, "whole writes that are not one per chunk");

    // The same stream with every write taking only a part: the rest follows
    // until each chunk is written, so the pipe gets the same bytes and the run
    // ends as before.
    uint32_t h = input_hash(s, size);
    write_plan short_plan = {SIZE_MAX, 0, 1, h};
    run_result cut = run(s, size, "\nearlier text", pipe_ends[1], pipe_ends[0], short_plan);
    check(cut.result == piped.result && cut.appended == piped.appended, "short counts change the outcome",
          cut.appended + " / " + piped.appended);
    check(cut.total == piped.total && cut.hash == piped.hash, "short counts change the bytes written",
          std::to_string(cut.total) + " / " + std::to_string(piped.total));
    check(cut.chunks == piped.chunks, "short counts change the chunks", std::to_string(cut.chunks));

    // Once more so, with one of its writes failing: that write is the last,
    // and the write text is the one reported.
    write_plan fail_plan = {(size_t)(h >> 8) % cut.writes, (int)((h >> 20) % 2), 1, h};
    run_result failed = run(s, size, "\nearlier text", pipe_ends[1], pipe_ends[0], fail_plan);
    check(failed.result == 1, "result after a failed write");
    check(failed.appended == write_text, "text after a failed write", failed.appended);
    check(failed.writes == fail_plan.fail_at + 1, "writes after a failed write", std::to_string(failed.writes));
    check(failed.total < piped.total, "a failed write that wrote everything");
    return 0;
}
