// The disk thread: work handed over runs off the caller's thread and comes back in order through
// deliver(); a job that takes long holds up neither the caller nor the delivery of what was
// done before it; the jobs left at the end are dropped without their done().
#include "web/diskworker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace lumbrio {
namespace {

using namespace std::chrono_literals;

/// Runs on the worker: waits for its gate when it has one, notes its thread; done() notes its
/// number in the caller's list.
class Noted final : public DiskWorker::Job
{
public:
    Noted(int number, std::vector<int> &delivered, std::shared_future<void> gate = {})
        : m_number(number), m_delivered(delivered), m_gate(std::move(gate))
    {
    }
    void run() override
    {
        if (m_gate.valid())
            m_gate.wait();
        m_thread = std::this_thread::get_id();
    }
    void done() override
    {
        EXPECT_NE(m_thread, std::this_thread::get_id()) << "run() on the worker's thread";
        m_delivered.push_back(m_number);
    }

private:
    int m_number;
    std::vector<int> &m_delivered;
    std::shared_future<void> m_gate;
    std::thread::id m_thread;
};

TEST(DiskWorker, WorkRunsOffTheCallersThreadAndComesBackInOrder)
{
    std::atomic<int> wakes{0};
    DiskWorker worker([&] { ++wakes; });
    std::vector<int> delivered;
    std::promise<void> open;
    // The first job blocks, as a disk that does not answer would: the caller goes on.
    worker.submit(std::make_unique<Noted>(1, delivered, open.get_future().share()));
    for (int i = 2; i <= 4; ++i)
        worker.submit(std::make_unique<Noted>(i, delivered));
    EXPECT_EQ(worker.pending(), 4u);
    std::this_thread::sleep_for(50ms);
    worker.deliver();
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(wakes.load(), 0);
    open.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (delivered.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        worker.deliver();
    }
    EXPECT_EQ(delivered, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(worker.pending(), 0u);
    EXPECT_GE(wakes.load(), 1);
    EXPECT_LE(wakes.load(), 4) << "one wake for any number of jobs done until deliver()";
}

TEST(DiskWorker, JobsLeftAtTheEndAreDroppedWithoutTheirDone)
{
    std::vector<int> delivered;
    std::promise<void> open;
    std::thread opener;
    {
        DiskWorker worker([] {});
        worker.submit(std::make_unique<Noted>(1, delivered, open.get_future().share()));
        worker.submit(std::make_unique<Noted>(2, delivered));
        std::this_thread::sleep_for(20ms); // the first is in hand
        opener = std::thread([&] {
            std::this_thread::sleep_for(50ms);
            open.set_value();
        });
    } // waits for the job in hand, drops the other
    opener.join();
    EXPECT_TRUE(delivered.empty());
}

} // namespace
} // namespace lumbrio
