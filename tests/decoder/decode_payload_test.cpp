// decode_payload: header checks, properties, dictionary, size field, chunking,
// stop rules, descriptor 0 and failure texts.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decoder/decode_payload.h"
#include "stream_support.h"

// Huge allocations are part of what is tested; under AddressSanitizer they must
// fail like malloc does instead of ending the process.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

// LZMA-alone files of the xz-utils test suite (0BSD), byte for byte; properties
// 0x5D, 64 KiB dictionary. All but the last decode, as far as they decode, to
// "Hello\nWorld!\n"; the last to "Hello\nYellow\nWorld!\n".
const unsigned char good_unknown_size_with_eopm[] = {
    0x5d, 0x00, 0x10, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x24, 0x19, 0x49, 0x98, 0x6f,
    0x05, 0x15, 0x27, 0x27, 0x0d, 0x76, 0x78, 0xd0, 0x2a, 0x68, 0x17, 0x15, 0xff, 0xff, 0x75, 0xf8, 0x00, 0x00};
const unsigned char good_known_size_without_eopm[] = {
    0x5d, 0x00, 0x10, 0x00, 0x00, 0x0d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x19,
    0x49, 0x98, 0x6f, 0x05, 0x15, 0x27, 0x27, 0x0d, 0x76, 0x78, 0xd0, 0x29, 0x1d, 0x20, 0x00};
const unsigned char good_known_size_with_eopm[] = {
    0x5d, 0x00, 0x10, 0x00, 0x00, 0x0d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x19, 0x49, 0x98, 0x6f,
    0x05, 0x15, 0x27, 0x27, 0x0d, 0x76, 0x78, 0xd0, 0x2a, 0x68, 0x17, 0x15, 0xff, 0xff, 0x75, 0xf8, 0x00, 0x00};
const unsigned char bad_unknown_size_without_eopm[] = {
    0x5d, 0x00, 0x10, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x24, 0x19,
    0x49, 0x98, 0x6f, 0x05, 0x15, 0x27, 0x27, 0x0d, 0x76, 0x78, 0xd0, 0x29, 0x1d, 0x20, 0x00};
const unsigned char bad_too_big_size_with_eopm[] = {
    0x5d, 0x00, 0x10, 0x00, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x19, 0x49, 0x98, 0x6f,
    0x05, 0x15, 0x27, 0x27, 0x0d, 0x76, 0x78, 0xd0, 0x2a, 0x68, 0x17, 0x15, 0xff, 0xff, 0x75, 0xf8, 0x00, 0x00};
const unsigned char bad_too_small_size_without_eopm_1[] = {
    0x5d, 0x00, 0x10, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x19,
    0x49, 0x98, 0x6f, 0x05, 0x15, 0x27, 0x27, 0x0d, 0x76, 0x78, 0xd0, 0x29, 0x1d, 0x20, 0x00};
const unsigned char bad_too_small_size_without_eopm_2[] = {
    0x5d, 0x00, 0x10, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x19,
    0x49, 0x98, 0x6f, 0x05, 0x15, 0x27, 0x27, 0x0d, 0x76, 0x78, 0xd0, 0x29, 0x1d, 0x20, 0x00};
const unsigned char bad_too_small_size_without_eopm_3[] = {
    0x5d, 0x00, 0x10, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x19, 0x49, 0x98,
    0x6f, 0x05, 0x15, 0xc3, 0x70, 0x28, 0x07, 0x17, 0xd1, 0x75, 0xff, 0x35, 0xd4, 0x98, 0x47, 0x4e, 0x60, 0x00};

template <size_t N> bytes array_bytes(const unsigned char (&a)[N])
{
    return bytes(a, a + N);
}

bytes hello_stream()
{
    return array_bytes(good_unknown_size_with_eopm);
}

bytes prefix(const bytes &data, size_t n)
{
    return bytes(data.begin(), data.begin() + n);
}

// The write calls that `n` decoded bytes take: full chunks, then the rest.
std::vector<size_t> chunking_of(size_t n)
{
    std::vector<size_t> writes(n / chunk_limit, (size_t)chunk_limit);
    if (n % chunk_limit != 0)
        writes.push_back(n % chunk_limit);
    return writes;
}

// The call's result and whole error text, and `output` written in full chunks
// but for the last.
void expect_decoded(const decode_capture &got, int result, const std::string &text, const bytes &output)
{
    EXPECT_EQ(result, got.result);
    EXPECT_EQ(text, got.error_text);
    EXPECT_TRUE(got.output == output) << got.output.size() << " bytes written, " << output.size() << " expected";
    EXPECT_EQ(chunking_of(output.size()), got.writes);
}

// Three full chunks and a short one; three full chunks exactly; five full chunks.
bytes data_100k()
{
    return patterned_data(3 * chunk_limit + 1696, 16, 1);
}

bytes data_96k()
{
    return patterned_data(3 * chunk_limit, 16, 2);
}

bytes data_160k()
{
    return patterned_data(5 * chunk_limit, 16, 3);
}

bytes distinct_letters()
{
    return to_bytes("ABCDEFGHIJKLM");
}

// Only matches three bytes back, so a history of three bytes is enough.
bytes period_three(size_t n)
{
    bytes data(n);
    for (size_t i = 0; i < n; i++)
        data[i] = (unsigned char)("abc"[i % 3]);
    return data;
}

// Decodes into `fd` with an 800-byte error text that starts as `text`; `text`
// holds the whole error text afterwards.
int decode_to_fd(const bytes &stream, int fd, std::string &text)
{
    char error_text[800];
    memset(error_text, 0, sizeof error_text);
    snprintf(error_text, sizeof error_text, "%s", text.c_str());
    int result = decode_payload(stream.data(), (int)stream.size(), error_text, fd);
    text = error_text;
    return result;
}

// Everything that can be read from a non-blocking descriptor right now.
bytes drain(int fd)
{
    bytes data;
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        data.insert(data.end(), buf, buf + n);
    }
    return data;
}

TEST(DecodePayload, PeerVectorsFollowTheDriverStopRules)
{
    struct vector_case {
        const char *name;
        bytes stream;
        int result;
        std::string written;
        const char *text;
    } cases[] = {
        {"good-unknown_size-with_eopm", array_bytes(good_unknown_size_with_eopm), 0, "Hello\nWorld!\n", ""},
        {"good-known_size-without_eopm", array_bytes(good_known_size_without_eopm), 0, "Hello\nWorld!\n", ""},
        {"good-known_size-with_eopm", array_bytes(good_known_size_with_eopm), 0, "Hello\nWorld!\n", ""},
        {"bad-unknown_size-without_eopm", array_bytes(bad_unknown_size_without_eopm), 1, "", decoding_message},
        {"bad-too_big_size-with_eopm", array_bytes(bad_too_big_size_with_eopm), 1, "Hello\nWorld!\n", ""},
        {"bad-too_small_size-without_eopm-1", array_bytes(bad_too_small_size_without_eopm_1), 0, "Hello\nWorld!",
         ""},
        {"bad-too_small_size-without_eopm-2", array_bytes(bad_too_small_size_without_eopm_2), 0, "Hel", ""},
        {"bad-too_small_size-without_eopm-3", array_bytes(bad_too_small_size_without_eopm_3), 0, "Hello\nYel", ""},
    };
    for (const vector_case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_decoded(decode_stream(c.stream), c.result, c.text, to_bytes(c.written));
    }
}

TEST(DecodePayload, StreamShorterThanHeaderIsReadErrorWhateverItsPropertiesByte)
{
    const int lengths[] = {INT_MIN, -13, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const unsigned char properties[] = {0x5D, 225, 255};
    for (unsigned char p : properties) {
        bytes stream = with_properties_byte(hello_stream(), p);
        for (int length : lengths) {
            SCOPED_TRACE("properties " + std::to_string(p) + ", length " + std::to_string(length));
            expect_decoded(decode_with_length(stream, length), 1, read_message, bytes());
        }
    }
}

TEST(DecodePayload, PropertiesByteAbove224IsRejected)
{
    for (int p = 225; p <= 255; p++) {
        bytes stream = with_properties_byte(hello_stream(), (unsigned char)p);
        for (int length : {(int)stream_header_size, (int)stream.size()}) {
            SCOPED_TRACE("properties " + std::to_string(p) + ", length " + std::to_string(length));
            expect_decoded(decode_with_length(stream, length), 1, properties_message, bytes());
        }
    }
}

// A header with no data gets past the properties and the allocations and fails
// only in the decoder, which cannot start its range decoder on no bytes.
TEST(DecodePayload, EveryPropertiesByteUpTo224IsAcceptedAndHeaderAloneIsDecodingError)
{
    const uint64_t sizes[] = {UINT64_MAX, 0, 13};
    for (int p = 0; p <= 224; p++) {
        for (uint64_t size : sizes) {
            bytes stream = with_properties_byte(hello_stream(), (unsigned char)p);
            if (size != UINT64_MAX)
                stream = with_given_size(stream, size);
            SCOPED_TRACE("properties " + std::to_string(p) + ", size " + std::to_string(size));
            expect_decoded(decode_with_length(stream, stream_header_size), 1, decoding_message, bytes());
        }
    }
}

// lc, lp and pb each reach the decoder: a stream made under other parameters
// decodes to its data only when all three are read back as written.
TEST(DecodePayload, StreamsOfOtherLiteralAndPositionBitsDecode)
{
    struct properties_case {
        int lc, lp, pb;
        unsigned char byte;
    } cases[] = {
        {3, 0, 2, 0x5D}, {0, 0, 0, 0}, {4, 0, 4, 184}, {0, 4, 0, 36}, {1, 3, 1, 73}, {3, 1, 3, 147}, {2, 2, 4, 200},
    };
    bytes data = patterned_data(50000, 40, 4);
    for (const properties_case &c : cases) {
        std::string options = "preset=6,lc=" + std::to_string(c.lc) + ",lp=" + std::to_string(c.lp) +
                              ",pb=" + std::to_string(c.pb);
        SCOPED_TRACE(options);
        bytes stream = xz_lzma(data, options);
        ASSERT_GT(stream.size(), (size_t)stream_header_size);
        EXPECT_EQ(c.byte, stream[0]);
        expect_decoded(decode_stream(stream), 0, "", data);
    }
}

TEST(DecodePayload, DictionaryIsExactlyTheStoredSize)
{
    struct dictionary_case {
        const char *name;
        bytes data;
        uint32_t dictionary;
        int length; // -1: the whole stream
        int result;
        const char *text;
    } cases[] = {
        {"distinct letters, stored 0 (one byte)", distinct_letters(), 0, -1, 0, ""},
        {"distinct letters, one byte", distinct_letters(), 1, -1, 0, ""},
        {"distinct letters, 12 bytes", distinct_letters(), 12, -1, 0, ""},
        {"distinct letters, 4095 bytes", distinct_letters(), 4095, -1, 0, ""},
        {"period three, stored 0 (one byte)", period_three(48), 0, -1, 1, decoding_message},
        {"period three, two bytes", period_three(48), 2, -1, 1, decoding_message},
        {"period three, three bytes", period_three(48), 3, -1, 0, ""},
        {"period three, 4095 bytes", period_three(48), 4095, -1, 0, ""},
        {"period three over many chunks, three bytes", period_three(3 * chunk_limit + 7), 3, -1, 0, ""},
        {"dictionary that cannot be allocated", distinct_letters(), 0xFFFFFFFFu, -1, 1, alloc_message},
        {"dictionary that cannot be allocated, header only", distinct_letters(), 0xFFFFFFFFu,
         stream_header_size, 1, alloc_message},
    };
    for (const dictionary_case &c : cases) {
        SCOPED_TRACE(c.name);
        bytes stream = with_dictionary_size(xz_lzma(c.data, "preset=6,dict=4KiB"), c.dictionary);
        decode_capture got = decode_with_length(stream, c.length < 0 ? (int)stream.size() : c.length);
        expect_decoded(got, c.result, c.text, c.result == 0 ? c.data : bytes());
    }
}

// A given size stops the decoding after exactly that many bytes; a size that
// the data does not reach is a failure without text. Chunks are full but for
// the last.
TEST(DecodePayload, SizeFieldDecidesWhereDecodingStops)
{
    const bytes d100 = data_100k(), d96 = data_96k(), none;
    const uint64_t not_given = UINT64_MAX;
    struct size_case {
        const char *name;
        const bytes &data;
        uint64_t size;
        int result;
        size_t written;
    } cases[] = {
        {"not given", d100, not_given, 0, d100.size()},
        {"equal", d100, d100.size(), 0, d100.size()},
        {"one less", d100, d100.size() - 1, 0, d100.size() - 1},
        {"two chunks", d100, 2 * chunk_limit, 0, 2 * chunk_limit},
        {"a chunk and a part", d100, 40000, 0, 40000},
        {"five bytes", d100, 5, 0, 5},
        {"zero", d100, 0, 0, 0},
        {"one more", d100, d100.size() + 1, 1, d100.size()},
        {"a chunk more", d100, d100.size() + chunk_limit, 1, d100.size()},
        {"above 32 bits", d100, 0x100000000ull + d100.size(), 1, d100.size()},
        {"three chunks, not given", d96, not_given, 0, d96.size()},
        {"three chunks, given", d96, d96.size(), 0, d96.size()},
        {"empty data, not given", none, not_given, 0, 0},
        {"empty data, zero", none, 0, 0, 0},
        {"empty data, one", none, 1, 1, 0},
    };
    for (const size_case &c : cases) {
        SCOPED_TRACE(c.name);
        bytes stream = xz_lzma(c.data);
        if (c.size != not_given)
            stream = with_given_size(stream, c.size);
        expect_decoded(decode_stream(stream), c.result, "", prefix(c.data, c.written));
    }
}

// Seven 0xFF bytes and one other are a given size, so the end marker comes
// long before it: every byte is written and the result is 1 with no text.
TEST(DecodePayload, SizeFieldWithOneByteOtherThanFFIsGivenSize)
{
    const bytes data = data_100k();
    const bytes stream = xz_lzma(data);
    for (int position = 0; position < 8; position++) {
        for (unsigned char other : {0xFE, 0x00}) {
            SCOPED_TRACE("byte " + std::to_string(position) + " is " + std::to_string(other));
            unsigned char field[8];
            memset(field, 0xFF, sizeof field);
            field[position] = other;
            expect_decoded(decode_stream(with_size_bytes(stream, field)), 1, "", data);
        }
    }
}

// Data that runs out is a decoding error; only the full chunks decoded before
// the failing call are written, and they stay written.
TEST(DecodePayload, TruncatedStreamIsDecodingErrorAfterEarlierChunks)
{
    const bytes data = data_160k();
    const bytes stream = xz_lzma(data);
    const size_t data_bytes = stream.size() - stream_header_size;
    struct cut_case {
        const char *name;
        uint64_t size; // UINT64_MAX: not given
        size_t length;
        size_t min_written;
    } cases[] = {
        {"last byte missing", UINT64_MAX, stream.size() - 1, 0},
        {"half of the data", UINT64_MAX, stream_header_size + data_bytes / 2, chunk_limit},
        {"half of the data, size given", data.size(), stream_header_size + data_bytes / 2, chunk_limit},
        {"range coder start only", UINT64_MAX, stream_header_size + 5, 0},
        {"part of the range coder start", UINT64_MAX, stream_header_size + 4, 0},
        {"one data byte", UINT64_MAX, stream_header_size + 1, 0},
    };
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.name);
        bytes cut = prefix(stream, c.length);
        if (c.size != UINT64_MAX)
            cut = with_given_size(cut, c.size);
        decode_capture got = decode_stream(cut);
        EXPECT_EQ(1, got.result);
        EXPECT_EQ(decoding_message, got.error_text);
        ASSERT_LE(got.output.size(), data.size());
        EXPECT_GE(got.output.size(), c.min_written);
        EXPECT_TRUE(got.output == prefix(data, got.output.size()));
        EXPECT_EQ(std::vector<size_t>(got.output.size() / chunk_limit, (size_t)chunk_limit), got.writes);
    }
}

TEST(DecodePayload, BytesAfterTheStreamAreIgnored)
{
    const bytes data = data_100k();
    const bytes stream = xz_lzma(data);
    struct trailer_case {
        const char *name;
        bytes trailer;
    } cases[] = {
        {"one zero byte", bytes(1, 0)},
        {"a hundred zero bytes", bytes(100, 0)},
        {"eight 0xFF bytes", bytes(8, 0xFF)},
        {"letters", patterned_data(1000, 26, 5)},
        {"the stream again", stream},
    };
    for (const trailer_case &c : cases) {
        for (bool size_given : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (size_given ? ", size given" : ", size not given"));
            bytes s = size_given ? with_given_size(stream, data.size()) : stream;
            s.insert(s.end(), c.trailer.begin(), c.trailer.end());
            expect_decoded(decode_stream(s), 0, "", data);
        }
    }
}

// Descriptor 0 decodes everything without writing, so every outcome is the
// one a descriptor that takes every chunk gives.
TEST(DecodePayload, DescriptorZeroWritesNothingAndGivesTheSameResult)
{
    const bytes data = data_100k();
    const bytes stream = xz_lzma(data);
    struct fd_zero_case {
        const char *name;
        bytes stream;
        int length; // -1: the whole stream
    } cases[] = {
        {"good stream", stream, -1},
        {"size given, smaller", with_given_size(stream, 40000), -1},
        {"size given, larger", with_given_size(stream, data.size() + 1), -1},
        {"truncated", stream, (int)stream.size() / 2},
        {"shorter than the header", stream, 12},
        {"bad properties", with_properties_byte(stream, 225), -1},
        {"dictionary too large", with_dictionary_size(stream, 0xFFFFFFFFu), -1},
        {"header only", stream, stream_header_size},
    };
    for (const fd_zero_case &c : cases) {
        SCOPED_TRACE(c.name);
        int length = c.length < 0 ? (int)c.stream.size() : c.length;
        decode_capture real = decode_with_length(c.stream, length, "", real_descriptor);
        decode_capture zero = decode_with_length(c.stream, length, "", descriptor_zero);
        EXPECT_EQ(real.result, zero.result);
        EXPECT_EQ(real.error_text, zero.error_text);
        EXPECT_TRUE(zero.writes.empty()) << zero.writes.size() << " writes reached descriptor 0";
    }
}

// The failure text goes after what error_text already holds, at its first zero byte.
TEST(DecodePayload, FailureTextFollowsEarlierText)
{
    signal(SIGPIPE, SIG_IGN);
    const bytes stream = hello_stream();
    const std::string earlier[] = {"earlier failure\n", std::string(764, 'x')};
    struct text_case {
        const char *name;
        bytes stream;
        int fd_kind; // 0: a pipe that is read, 1: a pipe whose reader has gone
        const char *text;
    } cases[] = {
        {"success", stream, 0, ""},
        {"shorter than the header", prefix(stream, 5), 0, read_message},
        {"bad properties", with_properties_byte(stream, 240), 0, properties_message},
        {"dictionary too large", with_dictionary_size(stream, 0xFFFFFFFFu), 0, alloc_message},
        {"header only", prefix(stream, stream_header_size), 0, decoding_message},
        {"size not reached", with_given_size(stream, 14), 0, ""},
        {"write fails", stream, 1, write_message},
    };
    for (const std::string &before : earlier) {
        for (const text_case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(before.size()) + " characters");
            int p[2];
            ASSERT_EQ(0, pipe(p));
            if (c.fd_kind == 1)
                close(p[0]);
            std::string text = before;
            decode_to_fd(c.stream, p[1], text);
            EXPECT_EQ(before + c.text, text);
            close(p[1]);
            if (c.fd_kind == 0)
                close(p[0]);
        }
    }
}

// A descriptor that refuses the chunk, or its rest after a short count, fails
// the decode; what was written before stays written.
TEST(DecodePayload, WriteThatIsRefusedFails)
{
    signal(SIGPIPE, SIG_IGN);
    const bytes data = data_160k();
    const bytes stream = xz_lzma(data);
    enum kind { reader_gone, small_pipe, full_pipe, read_only, closed };
    struct write_case {
        const char *name;
        kind what;
        size_t left_in_pipe;
    } cases[] = {
        {"pipe whose reader has gone", reader_gone, 0},
        {"non-blocking pipe of 4096 bytes, not read: short count, then the rest refused", small_pipe, 4096},
        {"non-blocking pipe of two chunks, not read: third write fails", full_pipe, 2 * chunk_limit},
        {"descriptor open for reading", read_only, 0},
        {"descriptor not open", closed, 0},
    };
    for (const write_case &c : cases) {
        SCOPED_TRACE(c.name);
        int p[2];
        ASSERT_EQ(0, pipe2(p, O_NONBLOCK));
        int fd = p[1];
        if (c.what == reader_gone)
            close(p[0]);
        if (c.what == small_pipe) {
            ASSERT_EQ(4096, fcntl(p[1], F_SETPIPE_SZ, 4096));
        }
        if (c.what == full_pipe) {
            ASSERT_EQ(2 * chunk_limit, fcntl(p[1], F_SETPIPE_SZ, 2 * chunk_limit));
        }
        if (c.what == read_only)
            fd = open("/dev/null", O_RDONLY);
        if (c.what == closed) {
            fd = open("/dev/null", O_WRONLY);
            close(fd);
        }
        ASSERT_GE(fd, 0);

        std::string text;
        EXPECT_EQ(1, decode_to_fd(stream, fd, text));
        EXPECT_EQ(write_message, text);
        if (c.what != reader_gone) {
            bytes left = drain(p[0]);
            EXPECT_EQ(c.left_in_pipe, left.size());
            EXPECT_TRUE(left == prefix(data, left.size()));
            close(p[0]);
        }
        close(p[1]);
        if (c.what == read_only)
            close(fd);
    }
}

} // namespace
