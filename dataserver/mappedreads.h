#pragma once

namespace lumbrio {

/// Reads of memory-mapped store files by this thread while an object lives. A file that another
/// program cut short under its mapping (written over in place, say with cp) makes a read past its
/// new end a bus error, which would stop the whole process: inside such reads the page read is
/// given zeros instead, the engine finds no valid page there, and faulted() tells the caller to
/// drop the session. Outside them a bus error does what it always did.
class MappedReads
{
public:
    /// Takes over bus errors for the process, once; before any mapped read.
    static void install();

    MappedReads();
    ~MappedReads();
    MappedReads(const MappedReads &) = delete;
    MappedReads &operator=(const MappedReads &) = delete;

    /// Whether a read of this thread went past the end of a mapped file since the last call.
    static bool faulted();
};

} // namespace lumbrio
