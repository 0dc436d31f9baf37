// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A broken invariant: say which and where, then abort so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "fuzz invariant broken at %s:%d: %s\n", __FILE__, __LINE__, \
                         #cond);                                                          \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

// The white space that separates request tokens, written out here on its own
// so the targets check the code under test against an independent reading.
inline bool fuzz_is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// True when field (size bytes) holds its zero byte within its size.
inline bool fuzz_terminated(const char *field, std::size_t size)
{
    return std::memchr(field, '\0', size) != nullptr;
}

// Where the white-space-separated tokens of a zero-terminated text lie.
struct fuzz_tokens {
    int count;             // every token, not only the first ones
    std::size_t start[8];  // the first 8
    std::size_t len[8];
};

inline void fuzz_split(const char *text, fuzz_tokens *t)
{
    t->count = 0;
    std::size_t i = 0;
    for (;;) {
        while (text[i] != '\0' && fuzz_is_space(static_cast<unsigned char>(text[i])))
            i++;
        if (text[i] == '\0')
            return;
        std::size_t start = i;
        while (text[i] != '\0' && !fuzz_is_space(static_cast<unsigned char>(text[i])))
            i++;
        if (t->count < 8) {
            t->start[t->count] = start;
            t->len[t->count] = i - start;
        }
        t->count++;
    }
}

// True when field holds exactly token i of text, or is empty when there is no token i.
inline bool fuzz_field_is_token(const char *field, const char *text, const fuzz_tokens *t, int i)
{
    if (i >= t->count)
        return field[0] == '\0';
    return std::strlen(field) == t->len[i] && std::memcmp(field, text + t->start[i], t->len[i]) == 0;
}

#include <sys/mman.h>
#include <unistd.h>

// Puts size bytes of data on standard input itself (descriptor 0, which the
// console reads with read(), not through stdio): a memory file, so input of
// any size is there at once. Returns the descriptor that was on 0, for
// fuzz_stdin_end.
inline int fuzz_stdin_begin(const void *data, std::size_t size)
{
    int fd = memfd_create("fuzz-stdin", 0);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(size == 0 || write(fd, data, size) == static_cast<ssize_t>(size));
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
    int saved = dup(0);
    FUZZ_CHECK(saved >= 0 && dup2(fd, 0) == 0);
    close(fd);
    return saved;
}

inline void fuzz_stdin_end(int saved)
{
    FUZZ_CHECK(dup2(saved, 0) == 0);
    close(saved);
}
