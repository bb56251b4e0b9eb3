#pragma once

// Request heads at the edges of the head bound, for the parser's tests and the listener's: the
// bound is written out in bytes rather than taken from the constant, so that a change of the
// constant shows too.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace lumbrio::test {

/// A request head of exactly size bytes, the empty lines in front (front) included: a request
/// for item 750 padded by one header field.
inline std::string headOfSize(const std::string &front, std::size_t size)
{
    const std::string start =
        front + "GET /api/precio?codigo=750 HTTP/1.1\r\nHost: localhost\r\nX-Relleno: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'a') + end;
}

struct HeadAtTheBound
{
    std::string name;
    std::string bytes; ///< the whole head, empty lines in front included
    bool taken;        ///< within the bound: the head is served
};

/// 8 191, 8 192 and 8 193 bytes, each with no empty line in front, with two CR LF ones and with
/// a mix of CR LF and bare LF ones: up to 8 192 bytes in all a head is taken, one more is not.
inline std::vector<HeadAtTheBound> headsAtTheBound()
{
    const std::pair<const char *, std::string> fronts[] = {
        {"no empty line in front", ""},
        {"two empty lines in front", "\r\n\r\n"},
        {"CR LF and bare LF empty lines in front", "\n\r\n\n"},
    };
    std::vector<HeadAtTheBound> out;
    for (const auto &[name, front] : fronts)
        for (const std::size_t size : {8191, 8192, 8193})
            out.push_back(
                {std::to_string(size) + " bytes, " + name, headOfSize(front, size), size <= 8192});
    return out;
}

} // namespace lumbrio::test
