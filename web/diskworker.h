#pragma once

// The one thread that touches the disk for the web port and the kiosks' watch: the items' and
// the idle screen's pictures are read, checked and tagged there, their folders listed, and the
// kiosks' state file written, so that the thread serving the terminals never waits on a disk.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace lumbrio {

/// A thread of its own that runs disk work handed over by the event loop's thread and hands it
/// back. It exists because a disk may take any time to answer (a file read for the first time,
/// a slow card, a network folder), and the loop serves every terminal. The two threads share
/// nothing but the two queues, and no lock is held across work: a job belongs to whichever side
/// holds it. run() touches only the job's own plain values (paths, names, bytes) and never the
/// loop's objects; done() runs on the loop and may. A job is created and destroyed on the loop's
/// thread, so what it keeps for done() alone may be the loop's. Whoever submits jobs and may go
/// before the worker does makes their done() check that it is still there.
class DiskWorker
{
public:
    class Job
    {
    public:
        virtual ~Job() = default;
        /// The disk work, on the worker's thread.
        virtual void run() = 0;
        /// Back on the loop, from deliver().
        virtual void done() = 0;
    };

    /// wake: called on the worker's thread when finished jobs wait to be delivered (once for
    /// any number of them until deliver() runs); it must be safe from any thread, and is to
    /// make the loop call deliver().
    explicit DiskWorker(std::function<void()> wake);
    /// Finishes the job in hand; the others are dropped, and done() runs for none of them.
    ~DiskWorker();
    DiskWorker(const DiskWorker &) = delete;
    DiskWorker &operator=(const DiskWorker &) = delete;

    /// Hands the job to the worker (from the loop's thread).
    void submit(std::unique_ptr<Job> job);
    /// Runs done() of every finished job, in the order they were submitted (on the loop's
    /// thread). A done() that submits more work has it run later, never within this call.
    void deliver();
    /// Jobs submitted and not delivered yet.
    std::size_t pending() const { return m_pending; }

private:
    void work();

    std::function<void()> m_wake;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::unique_ptr<Job>> m_todo;     ///< guarded by m_mutex
    std::deque<std::unique_ptr<Job>> m_finished; ///< guarded by m_mutex
    bool m_woken = false;                        ///< guarded: wake() ran since the last deliver()
    bool m_stopping = false;                     ///< guarded
    std::size_t m_pending = 0;                   ///< the loop's own count
    std::thread m_thread;
};

} // namespace lumbrio
