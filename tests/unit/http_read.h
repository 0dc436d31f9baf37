// A recorded HTTP response fed to the evidence's reader, whole or in pieces,
// for the tests of what the reader makes of it.
#pragma once

#include "evidence.h"

#include <algorithm>
#include <string>

// The reader the tests share: after read_all it holds the response, for the
// checks that look at it again (http_enough).
inline http_reader reader;

// Feeds response in pieces of step bytes and returns the summary at the end.
inline http_summary read_all(const std::string &response, std::size_t step = 1 << 20)
{
    http_reader_reset(&reader);
    http_summary s;
    http_summarise(&reader, &s);
    for (std::size_t i = 0; i < response.size(); i += step) {
        http_reader_feed(&reader, response.data() + i, std::min(step, response.size() - i));
        http_summarise(&reader, &s);
    }
    return s;
}
