#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace lumbrio {

/// What one terminal connection keeps between reads: the beginning of a request that was cut
/// before its first bar (STX and part of the terminal identifier), and the pieces of reads not
/// taken yet. The next read is put behind that beginning unless it begins with STX, which
/// starts afresh.
class RequestAssembler
{
public:
    /// Most bytes of such a beginning that are kept; a longer one is no request and is dropped.
    static constexpr std::size_t kMaxPending = 256;

    /// Takes a read: its pieces are judged as requests, in order, as next() hands them out. A last
    /// piece that is only the beginning of a request is kept back for the next read instead.
    void push(std::string_view data);
    /// The next piece to be judged as a request, or nothing when every read so far was taken.
    std::optional<std::string> next();
    /// Whether next() has a piece to give.
    bool hasPieces() const { return !m_reads.empty(); }

private:
    std::string m_pending;
    // Reads not taken whole yet, each with where its next piece begins; a read is released as
    // soon as its last piece is taken.
    std::deque<std::string> m_reads;
    std::size_t m_position = 0;
};

} // namespace lumbrio
