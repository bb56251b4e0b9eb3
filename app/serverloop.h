#pragma once

#include "pipeline/requestpipeline.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace lumbrio {

class DiskWorker;
class HttpListener;
class TerminalServer;
class WebServer;

/// The server's loop: it owns the turn. The three ports (terminals, web, status) say when a
/// socket is ready, the store and the disk thread say when they have answers (wake(), from any
/// thread) or the store wants to be looked at again (wakeAfter()), and the earliest of the
/// pipeline's and the web port's deadlines has the loop's one timer. Each of these runs turn(),
/// which in this order reads what the ports have, hands over what the disk thread did and runs
/// the web port's turn, runs the pipeline's turn (which writes), closes the terminals that ended
/// their sending and are owed nothing more, tells the closes found meanwhile, and arms the
/// timer.
///
/// Nothing in a turn calls back into it: a connection closed by a send is told after the turn.
/// Work left over (a terminal's backlog, web requests behind an answered one) gets the next turn
/// once the event loop has polled every socket again. Everything but wake() runs on the thread
/// that created it.
class ServerLoop final : public QObject
{
public:
    using Clock = RequestPipeline::Clock;

    /// clock: what the deadlines are measured against (the pipeline's own clock).
    explicit ServerLoop(
        TerminalServer &terminals,
        std::function<Clock::time_point()> clock = [] { return Clock::now(); });
    ~ServerLoop() override;
    ServerLoop(const ServerLoop &) = delete;
    ServerLoop &operator=(const ServerLoop &) = delete;

    /// The pipeline's way to the terminals and the web port's clients.
    TerminalLink &link();

    /// Requests go to pipeline from now on (it must stay until serve(nullptr)); nullptr stops
    /// serving and the timer.
    void serve(RequestPipeline *pipeline);
    /// The web port's turns, and its price requests, are the loop's from now on; nullptr until
    /// it is gone.
    void setWeb(WebServer *web);
    /// The status port's turns are the loop's from now on; nullptr until it is gone.
    void setStatus(HttpListener *status);
    /// The disk thread's finished work is handed over in the loop's turns from now on (its
    /// wake is to call wake()); nullptr until it is gone.
    void setDisk(DiskWorker *disk) { m_disk = disk; }

    /// The store has answers or news: a turn soon. Safe from any thread.
    void wake();
    /// The store wants a turn after this long (a store file that a writer locks).
    void wakeAfter(std::chrono::milliseconds after);

    /// One turn.
    void turn();

    /// Runs task every interval, between turns, until it is set again (an empty task stops it).
    void setPeriodic(std::chrono::milliseconds interval, std::function<void()> task);

private:
    class Link;

    void deliverClosed();
    void closeEnded();
    void arm(std::chrono::milliseconds after);

    TerminalServer &m_terminals;
    std::function<Clock::time_point()> m_clock;
    std::unique_ptr<Link> m_link;
    RequestPipeline *m_pipeline = nullptr;
    WebServer *m_web = nullptr;
    HttpListener *m_status = nullptr;
    DiskWorker *m_disk = nullptr;
    /// The one timer: the next turn at once after a poll, the earliest deadline, or the store's
    /// wish, whichever comes first.
    QTimer m_timer;
    std::optional<Clock::time_point> m_storeAt; ///< when the store wants its turn
    /// Work that is not the requests' (the kiosks' check), on a timer of its own.
    QTimer m_periodic;
    std::function<void()> m_periodicTask;
    /// Terminals that ended their sending and wait for the replies they are owed.
    std::vector<TerminalId> m_ended;
};

} // namespace lumbrio
