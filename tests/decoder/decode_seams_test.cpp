// decode_payload against the C library calls it makes, wrapped at link time
// (-Wl,--wrap=malloc,--wrap=free,--wrap=write): which buffers it asks for, in
// which order and size, what it does when one cannot be had, that it frees
// every buffer it obtained; and that a chunk is written whole through short
// counts, while a write that fails or takes nothing ends the decoding at once.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decoder/decode_payload.h"
#include "stream_support.h"

extern "C" void *__real_malloc(size_t size);
extern "C" void __real_free(void *p);
extern "C" ssize_t __real_write(int fd, const void *data, size_t size);

namespace {

// Both watches are set only around one decode_payload call, which runs on this
// thread alone.
struct heap_watch {
    bool armed;
    int fail_at; // index of the malloc call that returns NULL, or -1
    std::vector<size_t> sizes;
    std::vector<void *> obtained;
    std::vector<void *> freed;
} watch;

// How much of what it is asked a watched write call takes.
enum class taking { whole, one_byte, half, random };

struct write_watch {
    int fd;                // the descriptor watched, or -1
    taking take;
    int fail_at;           // index of the call that takes nothing and returns `failed_with`, or -1
    ssize_t failed_with;   // -1 or 0
    uint32_t random_state; // for taking::random
    std::vector<size_t> asked;
    std::vector<ssize_t> returned;
} writes = {-1, taking::whole, -1, 0, 1, {}, {}};

size_t amount_taken(size_t asked)
{
    switch (writes.take) {
    case taking::whole:
        return asked;
    case taking::one_byte:
        return 1;
    case taking::half:
        return (asked + 1) / 2;
    case taking::random:
        writes.random_state = writes.random_state * 1103515245u + 12345u;
        return 1 + (writes.random_state >> 8) % asked;
    }
    return asked;
}

} // namespace

extern "C" void *__wrap_malloc(size_t size)
{
    if (!watch.armed)
        return __real_malloc(size);
    watch.armed = false; // the vectors below allocate through operator new
    int index = (int)watch.sizes.size();
    watch.sizes.push_back(size);
    void *p = index == watch.fail_at ? NULL : __real_malloc(size);
    if (p != NULL)
        watch.obtained.push_back(p);
    watch.armed = true;
    return p;
}

extern "C" void __wrap_free(void *p)
{
    if (watch.armed && p != NULL) {
        watch.armed = false;
        watch.freed.push_back(p);
        watch.armed = true;
    }
    __real_free(p);
}

extern "C" ssize_t __wrap_write(int fd, const void *data, size_t size)
{
    if (fd != writes.fd || writes.fd < 0)
        return __real_write(fd, data, size);
    int index = (int)writes.asked.size();
    writes.asked.push_back(size);
    ssize_t n = index == writes.fail_at ? writes.failed_with : __real_write(fd, data, amount_taken(size));
    writes.returned.push_back(n);
    return n;
}

namespace {

size_t probability_bytes(int lc, int lp)
{
    return 3692 + ((size_t)1536 << (lc + lp));
}

TEST(DecodePayloadHeap, BuffersAreAskedForInOrderAndAllFreed)
{
    const bytes data = patterned_data(50000, 16, 6);
    const bytes stream = xz_lzma(data, "preset=6,dict=64KiB"); // lc 3, lp 0
    const size_t input = stream.size() - stream_header_size;
    const size_t probs = probability_bytes(3, 0);
    struct heap_case {
        const char *name;
        bytes stream;
        int length; // -1: the whole stream
        int fail_at;
        int result;
        const char *text;
        std::vector<size_t> sizes;
    } cases[] = {
        {"whole stream", stream, -1, -1, 0, "", {probs, 65536, input}},
        {"header only: no input copy", stream, stream_header_size, -1, 1, decoding_message, {probs, 65536}},
        {"stored dictionary 0 is one byte", with_dictionary_size(stream, 0), stream_header_size, -1, 1,
         decoding_message, {probs, 1}},
        {"properties 224: lc 8, lp 4", with_properties_byte(stream, 224), stream_header_size, -1, 1,
         decoding_message, {probability_bytes(8, 4), 65536}},
        {"properties 0: lc 0, lp 0", with_properties_byte(stream, 0), stream_header_size, -1, 1, decoding_message,
         {probability_bytes(0, 0), 65536}},
        {"probability array fails", stream, -1, 0, 1, alloc_message, {probs, 65536, input}},
        {"dictionary fails", stream, -1, 1, 1, alloc_message, {probs, 65536, input}},
        {"input copy fails", stream, -1, 2, 1, alloc_message, {probs, 65536, input}},
        {"dictionary fails, header only", stream, stream_header_size, 1, 1, alloc_message, {probs, 65536}},
        {"dictionary too large for the address space", with_dictionary_size(stream, 0xFFFFFFFFu), -1, -1, 1,
         alloc_message, {probs, 0xFFFFFFFFu, input}},
        {"shorter than the header", stream, 12, -1, 1, read_message, {}},
        {"negative length", stream, -1000, -1, 1, read_message, {}},
        {"bad properties", with_properties_byte(stream, 225), -1, -1, 1, properties_message, {}},
    };
    for (const heap_case &c : cases) {
        SCOPED_TRACE(c.name);
        char error_text[800];
        memset(error_text, 0, sizeof error_text);
        int length = c.length == -1 ? (int)c.stream.size() : c.length;

        watch.sizes.clear();
        watch.obtained.clear();
        watch.freed.clear();
        watch.sizes.reserve(16);
        watch.obtained.reserve(16);
        watch.freed.reserve(16);
        watch.fail_at = c.fail_at;
        watch.armed = true;
        int result = decode_payload(c.stream.data(), length, error_text, 0);
        watch.armed = false;

        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.text, std::string(error_text));
        EXPECT_EQ(c.sizes, watch.sizes);
        std::vector<void *> obtained = watch.obtained, freed = watch.freed;
        std::sort(obtained.begin(), obtained.end());
        std::sort(freed.begin(), freed.end());
        EXPECT_EQ(obtained, freed) << "every buffer obtained is freed once, and nothing else";
    }
}

// The chunks that the watched calls wrote: a call asks either for a new chunk
// or, after a short count, for exactly the rest of the one under way.
std::vector<size_t> chunks_asked()
{
    std::vector<size_t> chunks;
    size_t rest = 0;
    for (size_t i = 0; i < writes.asked.size(); i++) {
        if (rest == 0)
            chunks.push_back(writes.asked[i]);
        else
            EXPECT_EQ(rest, writes.asked[i]) << "call " << i << " does not ask for the rest of its chunk";
        EXPECT_LE(writes.asked[i], (size_t)chunk_limit) << "call " << i;
        ssize_t n = writes.returned[i];
        rest = n > 0 ? writes.asked[i] - (size_t)n : 0;
    }
    return chunks;
}

// A short count is followed by a write of the rest, until the chunk is all
// written; only a call that returns -1, or takes nothing, fails the decode, at
// once: no later call, and the bytes written before stay written.
TEST(DecodePayloadWrite, ShortCountsAreFollowedByTheRestUntilAWriteFails)
{
    const bytes data = patterned_data(4 * chunk_limit + 1696, 16, 8);
    const bytes stream = xz_lzma(data);
    const size_t full = chunk_limit, last = 1696, all = data.size();
    const std::vector<size_t> every_chunk = {full, full, full, full, last};
    // Halving takes 16 calls for a full chunk (asked 32768, 16384, ..., 1) and
    // 11 for the last one.
    const int halves_per_chunk = 16;
    struct write_case {
        const char *name;
        taking take;
        int fail_at;
        ssize_t failed_with;
        int result;
        const char *text;
        std::vector<size_t> chunks;
        size_t in_file;
        size_t calls; // 0: not checked
    } cases[] = {
        {"every write whole", taking::whole, -1, 0, 0, "", every_chunk, all, 5},
        {"one byte at a time", taking::one_byte, -1, 0, 0, "", every_chunk, all, all},
        {"half of what is asked", taking::half, -1, 0, 0, "", every_chunk, all, 4 * halves_per_chunk + 11},
        {"random counts", taking::random, -1, 0, 0, "", every_chunk, all, 0},
        {"whole, then -1 on the third chunk", taking::whole, 2, -1, 1, write_message, {full, full, full},
         2 * full, 3},
        {"whole, then 0 on the second chunk", taking::whole, 1, 0, 1, write_message, {full, full}, full, 2},
        {"halves, then -1 inside the first chunk", taking::half, 3, -1, 1, write_message, {full},
         full / 2 + full / 4 + full / 8, 4},
        {"halves, then 0 inside the first chunk", taking::half, 2, 0, 1, write_message, {full},
         full / 2 + full / 4, 3},
        {"one byte at a time, then -1 in the second chunk", taking::one_byte, (int)full + 5, -1, 1,
         write_message, {full, full}, full + 5, full + 6},
        {"halves, then -1 on the rest of the short last chunk", taking::half, 4 * halves_per_chunk + 1, -1, 1,
         write_message, every_chunk, 4 * full + last / 2, 4 * halves_per_chunk + 2},
        {"random counts, then -1 in the third chunk", taking::random, 25, -1, 1, write_message,
         {full, full, full}, 0, 26},
    };
    for (const write_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = scratch_path("out");
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        char error_text[800];
        memset(error_text, 0, sizeof error_text);

        writes.asked.clear();
        writes.returned.clear();
        writes.asked.reserve(all + 1);
        writes.returned.reserve(all + 1);
        writes.take = c.take;
        writes.fail_at = c.fail_at;
        writes.failed_with = c.failed_with;
        writes.random_state = 20260101;
        writes.fd = fd;
        int result = decode_payload(stream.data(), (int)stream.size(), error_text, fd);
        writes.fd = -1;
        close(fd);

        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.text, std::string(error_text));
        EXPECT_EQ(c.chunks, chunks_asked());
        if (c.calls != 0) {
            EXPECT_EQ(c.calls, writes.asked.size());
        }
        if (c.fail_at >= 0) {
            EXPECT_EQ((size_t)c.fail_at + 1, writes.asked.size()) << "calls after the failed one";
        }
        bytes written = read_file(path);
        size_t taken = 0;
        for (ssize_t n : writes.returned)
            taken += n > 0 ? (size_t)n : 0;
        EXPECT_EQ(taken, written.size());
        if (c.in_file != 0) {
            EXPECT_EQ(c.in_file, written.size());
        } else {
            EXPECT_GT(written.size(), 2 * full);
            EXPECT_LT(written.size(), 3 * full);
        }
        EXPECT_TRUE(written == bytes(data.begin(), data.begin() + std::min(written.size(), data.size())))
            << "the bytes written are not the decoded bytes in order";
    }
}

} // namespace
