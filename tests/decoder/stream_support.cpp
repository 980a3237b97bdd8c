// Test streams, scratch files and decode captures for the decoder and payload tests.
#include "stream_support.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "decoder/decode_payload.h"

bytes to_bytes(const std::string &text)
{
    return bytes(text.begin(), text.end());
}

static std::string scratch;

static void remove_scratch()
{
    if (!scratch.empty())
        run_command("rm -rf '" + scratch + "'");
}

// tmpfs lists a directory's entries in creation order, which lets the payload
// tests see a tree walk that forgets to sort; /tmp may be a file system that
// lists them in hash order whatever the creation order was.
const std::string &scratch_dir()
{
    if (scratch.empty()) {
        struct stat st;
        const char *base = (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
                               ? "/dev/shm"
                               : "/tmp";
        std::string templ = std::string(base) + "/decoder-tests.XXXXXX";
        std::vector<char> name(templ.begin(), templ.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == NULL) {
            perror("mkdtemp");
            abort();
        }
        scratch = name.data();
        atexit(remove_scratch);
    }
    return scratch;
}

std::string scratch_path(const std::string &stem)
{
    static int counter;
    return scratch_dir() + "/" + stem + "." + std::to_string(counter++);
}

bytes read_file(const std::string &path)
{
    bytes data;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == NULL) {
        ADD_FAILURE() << "cannot open " << path;
        return data;
    }
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

void write_file(const std::string &path, const bytes &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == NULL) {
        ADD_FAILURE() << "cannot create " << path;
        return;
    }
    if (!data.empty() && fwrite(data.data(), 1, data.size(), f) != data.size())
        ADD_FAILURE() << "cannot write " << path;
    fclose(f);
}

int run_command(const std::string &command)
{
    int status = system(command.c_str());
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bytes xz_lzma(const bytes &data, const std::string &lzma1_options)
{
    std::string in = scratch_path("plain");
    std::string out = scratch_path("stream");
    write_file(in, data);
    int status = run_command("xz --format=lzma --lzma1=" + lzma1_options + " -c '" + in + "' > '" + out + "'");
    EXPECT_EQ(0, status) << "xz failed with --lzma1=" << lzma1_options;
    bytes stream = read_file(out);
    unlink(in.c_str());
    unlink(out.c_str());
    return stream;
}

bytes patterned_data(size_t length, unsigned alphabet, uint32_t seed)
{
    bytes data(length);
    uint32_t x = seed;
    for (size_t i = 0; i < length; i++) {
        x = x * 1103515245u + 12345u;
        data[i] = (unsigned char)('a' + (x >> 16) % alphabet);
    }
    return data;
}

bytes with_properties_byte(bytes stream, unsigned char value)
{
    stream.at(0) = value;
    return stream;
}

bytes with_dictionary_size(bytes stream, uint32_t size)
{
    for (int i = 0; i < 4; i++)
        stream.at(1 + i) = (unsigned char)(size >> (8 * i));
    return stream;
}

bytes with_given_size(bytes stream, uint64_t size)
{
    for (int i = 0; i < 8; i++)
        stream.at(5 + i) = (unsigned char)(size >> (8 * i));
    return stream;
}

bytes with_size_bytes(bytes stream, const unsigned char size_field[8])
{
    for (int i = 0; i < 8; i++)
        stream.at(5 + i) = size_field[i];
    return stream;
}

// Larger than any chunk the decoder may write, so it cannot be taken for one.
enum { end_of_capture_size = chunk_limit + 1 };

decode_capture decode_with_length(const bytes &stream, int length, const std::string &initial_text,
                                  capture_fd which)
{
    decode_capture capture;
    capture.result = -1;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        ADD_FAILURE() << "socketpair: " << strerror(errno);
        return capture;
    }
    std::thread reader([&capture, &sv] {
        std::vector<unsigned char> buf(2 * chunk_limit);
        for (;;) {
            ssize_t n = recv(sv[1], buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || n == end_of_capture_size)
                break;
            capture.writes.push_back((size_t)n);
            capture.output.insert(capture.output.end(), buf.data(), buf.data() + n);
        }
    });

    char error_text[800];
    memset(error_text, 0, sizeof error_text);
    snprintf(error_text, sizeof error_text, "%s", initial_text.c_str());

    int fd = sv[0];
    int saved_stdin = -1;
    if (which == descriptor_zero) {
        saved_stdin = dup(0);
        dup2(sv[0], 0);
        fd = 0;
    }
    alarm(60); // a decoder that never stops ends the test instead of hanging it
    capture.result = decode_payload(stream.data(), length, error_text, fd);
    alarm(0);
    if (which == descriptor_zero) {
        dup2(saved_stdin, 0);
        close(saved_stdin);
    }

    std::vector<unsigned char> end_mark(end_of_capture_size, 0);
    if (send(sv[0], end_mark.data(), end_mark.size(), 0) != (ssize_t)end_mark.size())
        ADD_FAILURE() << "cannot end the capture: " << strerror(errno);
    reader.join();
    close(sv[0]);
    close(sv[1]);

    capture.error_text = error_text;
    return capture;
}

decode_capture decode_stream(const bytes &stream, const std::string &initial_text, capture_fd which)
{
    return decode_with_length(stream, (int)stream.size(), initial_text, which);
}

bytes decode_to_bytes(const bytes &stream)
{
    decode_capture capture = decode_stream(stream);
    EXPECT_EQ(0, capture.result) << capture.error_text;
    return capture.output;
}
