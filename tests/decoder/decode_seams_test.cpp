// decode_payload against the C library calls it makes, wrapped at link time
// (-Wl,--wrap=malloc,--wrap=free,--wrap=write): which buffers it asks for, in
// which order and size, what it does when one cannot be had, that it frees
// every buffer it obtained; and that a write call which takes less than the
// whole chunk ends the decoding at once, with no retry.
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

struct write_watch {
    int fd; // the descriptor watched, or -1
    int fail_at;           // index of the write call on it that does not take the whole chunk
    ssize_t taken_instead; // what that call returns: -1, 0 or a count below the chunk's length
    std::vector<size_t> asked;
} writes = {-1, -1, 0, {}};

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
    if (index != writes.fail_at)
        return __real_write(fd, data, size);
    if (writes.taken_instead > 0)
        return __real_write(fd, data, (size_t)writes.taken_instead);
    return writes.taken_instead;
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

// Any count but the chunk's whole length fails the decode at that call: no
// retry of the rest, no later chunk, and the chunks before stay written.
TEST(DecodePayloadWrite, WriteThatTakesLessThanTheChunkEndsTheDecode)
{
    const bytes data = patterned_data(4 * chunk_limit + 1696, 16, 8);
    const bytes stream = xz_lzma(data);
    const size_t full = chunk_limit, last = 1696;
    struct write_case {
        const char *name;
        int fail_at;
        ssize_t taken;
        int result;
        const char *text;
        std::vector<size_t> asked;
        size_t in_file;
    } cases[] = {
        {"every write whole", -1, 0, 0, "", {full, full, full, full, last}, data.size()},
        {"first write one byte short", 0, chunk_limit - 1, 1, write_message, {full}, chunk_limit - 1},
        {"first write takes one byte", 0, 1, 1, write_message, {full}, 1},
        {"second write takes nothing", 1, 0, 1, write_message, {full, full}, chunk_limit},
        {"third write fails", 2, -1, 1, write_message, {full, full, full}, 2 * chunk_limit},
        {"short last chunk one byte short", 4, last - 1, 1, write_message, {full, full, full, full, last},
         4 * chunk_limit + last - 1},
    };
    for (const write_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = scratch_path("out");
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        char error_text[800];
        memset(error_text, 0, sizeof error_text);

        writes.asked.clear();
        writes.fail_at = c.fail_at;
        writes.taken_instead = c.taken;
        writes.fd = fd;
        int result = decode_payload(stream.data(), (int)stream.size(), error_text, fd);
        writes.fd = -1;
        close(fd);

        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.text, std::string(error_text));
        EXPECT_EQ(c.asked, writes.asked);
        bytes written = read_file(path);
        EXPECT_EQ(c.in_file, written.size());
        EXPECT_TRUE(written == bytes(data.begin(), data.begin() + std::min(written.size(), data.size())));
    }
}

} // namespace
