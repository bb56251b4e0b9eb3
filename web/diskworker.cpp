#include "web/diskworker.h"

#include <algorithm>
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

namespace lumbrio {

DiskWorker::DiskWorker(std::function<void()> wake) : m_wake(std::move(wake))
{
    m_thread = std::thread([this] { work(); });
}

DiskWorker::~DiskWorker()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_ready.notify_one();
    m_thread.join();
}

void DiskWorker::submit(std::unique_ptr<Job> job)
{
    ++m_pending;
    {
        const std::lock_guard lock(m_mutex);
        m_todo.push_back(std::move(job));
    }
    m_ready.notify_one();
}

void DiskWorker::deliver()
{
    if (m_pending == 0)
        return; // every turn asks: most have nothing to take
    std::deque<std::unique_ptr<Job>> finished;
    {
        const std::lock_guard lock(m_mutex);
        finished.swap(m_finished);
        m_woken = false;
    }
    for (const std::unique_ptr<Job> &job : finished) {
        --m_pending;
        job->done();
    }
}

void DiskWorker::work()
{
    // Below the loop's priority: on a busy machine the terminals' thread gets the processor first,
    // and a picture read waits rather than a price.
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(nice + 10, 19));
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [this] { return m_stopping || !m_todo.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_todo.front());
            m_todo.pop_front();
        }
        job->run(); // no lock held: the loop goes on submitting and delivering meanwhile
        bool wake = false;
        {
            const std::lock_guard lock(m_mutex);
            m_finished.push_back(std::move(job));
            wake = !std::exchange(m_woken, true);
        }
        if (wake && m_wake)
            m_wake();
    }
}

} // namespace lumbrio
