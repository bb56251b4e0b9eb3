#include "app/serverloop.h"

#include "net/httplistener.h"
#include "net/terminalserver.h"
#include "web/diskworker.h"
#include "web/webserver.h"

#include <algorithm>

namespace lumbrio {

/// The ports as the request pipeline sees them.
class ServerLoop::Link final : public TerminalLink
{
public:
    explicit Link(ServerLoop &loop) : m_loop(loop) {}

    void send(TerminalId terminal, std::string_view bytes) override
    {
        m_loop.m_terminals.send(terminal, bytes);
    }
    void heard(TerminalId terminal) override { m_loop.m_terminals.heard(terminal); }
    void pauseReading(TerminalId terminal) override { m_loop.m_terminals.pauseReading(terminal); }
    void resumeReading(TerminalId terminal) override { m_loop.m_terminals.resumeReading(terminal); }
    void answer(WebClientId client, RequestResult result, const TCampos &campos,
                const CustomerTexts &texts) override
    {
        if (m_loop.m_web)
            m_loop.m_web->answer(static_cast<WebServer::ConnectionId>(client), result, campos,
                                 texts);
    }

private:
    ServerLoop &m_loop;
};

ServerLoop::ServerLoop(TerminalServer &terminals, std::function<Clock::time_point()> clock)
    : m_terminals(terminals), m_clock(std::move(clock)), m_link(std::make_unique<Link>(*this))
{
    m_terminals.onReadable = [this] { turn(); };
    m_terminals.onEnded = [this](TerminalServer::ConnectionId id) { m_ended.push_back(id); };
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { turn(); });
    connect(&m_periodic, &QTimer::timeout, this, [this] {
        if (m_periodicTask)
            m_periodicTask();
    });
}

ServerLoop::~ServerLoop()
{
    m_terminals.onReadable = nullptr;
    m_terminals.onEnded = nullptr;
    setWeb(nullptr);
    setStatus(nullptr);
}

TerminalLink &ServerLoop::link()
{
    return *m_link;
}

void ServerLoop::serve(RequestPipeline *pipeline)
{
    m_pipeline = pipeline;
    if (!pipeline) {
        m_timer.stop();
        m_storeAt.reset();
    }
}

void ServerLoop::setWeb(WebServer *web)
{
    if (m_web) {
        m_web->listener().server().onReadable = nullptr;
        m_web->ask = nullptr;
        m_web->closed = nullptr;
    }
    m_web = web;
    if (!web)
        return;
    web->listener().server().onReadable = [this] { turn(); };
    web->ask = [this](WebServer::ConnectionId id, ScannedCode codigo) {
        if (m_pipeline)
            m_pipeline->ask(WebClientId{id}, std::move(codigo));
    };
    web->closed = [this](WebServer::ConnectionId id) {
        if (m_pipeline)
            m_pipeline->closed(WebClientId{id});
    };
}

void ServerLoop::setStatus(HttpListener *status)
{
    if (m_status)
        m_status->server().onReadable = nullptr;
    m_status = status;
    if (status)
        status->server().onReadable = [this] { turn(); };
}

void ServerLoop::setPeriodic(std::chrono::milliseconds interval, std::function<void()> task)
{
    m_periodicTask = std::move(task);
    if (m_periodicTask)
        m_periodic.start(interval);
    else
        m_periodic.stop();
}

void ServerLoop::wake()
{
    QMetaObject::invokeMethod(
        this, [this] { turn(); }, Qt::QueuedConnection);
}

void ServerLoop::wakeAfter(std::chrono::milliseconds after)
{
    const Clock::time_point at = m_clock() + after;
    if (!m_storeAt || at < *m_storeAt)
        m_storeAt = at;
    arm(after);
}

// One turn: what the kernel says is ready on each port (the terminals' data and the web
// port's requests go to the pipeline, the status port answers at once), what the disk thread
// finished (pictures looked at, answered now), then the pipeline's turn, then the closes that
// its sends caused, then the timer for what is left.
void ServerLoop::turn()
{
    m_terminals.poll();
    if (m_web)
        m_web->listener().poll();
    if (m_status)
        m_status->poll();
    if (m_disk)
        m_disk->deliver();
    if (m_web)
        m_web->turn();
    if (!m_pipeline) {
        closeEnded();
        deliverClosed();
        return;
    }
    m_pipeline->turn();
    closeEnded();
    deliverClosed();
    // Every turn takes what the store has: a wish that is due is met.
    const Clock::time_point now = m_clock();
    if (m_storeAt && *m_storeAt <= now)
        m_storeAt.reset();

    // Work left over gets a turn of its own after the event loop polled every socket again,
    // so that no terminal's backlog holds up the others.
    const bool moreWeb = m_web && m_web->listener().hasPending();
    const bool moreStatus = m_status && m_status->hasPending();
    if (m_pipeline->hasBacklog() || moreWeb || moreStatus) {
        arm(std::chrono::milliseconds(0));
        return;
    }
    // The next look at the deadlines: not sooner than 10 ms, so that a steady stream of
    // answered requests does not wake the loop for each of their deadlines.
    if (const std::optional<Clock::time_point> plazo = m_pipeline->nextDeadline())
        arm(std::max(std::chrono::ceil<std::chrono::milliseconds>(*plazo - now),
                     std::chrono::milliseconds(10)));
    if (m_storeAt)
        arm(std::chrono::ceil<std::chrono::milliseconds>(*m_storeAt - now));
    // A picture that waits for room gives up on time.
    if (const std::optional<Clock::time_point> plazo = m_web ? m_web->nextDeadline() : std::nullopt)
        arm(std::max(std::chrono::ceil<std::chrono::milliseconds>(*plazo - now),
                     std::chrono::milliseconds(1)));
}

// A terminal that ended its sending is closed once its replies are written: those of this
// turn were just handed over, and the store's answers for the rest come in later turns.
void ServerLoop::closeEnded()
{
    std::erase_if(m_ended, [this](TerminalId id) {
        if (!m_terminals.isOpen(id))
            return true;
        if (m_pipeline && m_pipeline->owesReplies(id))
            return false;
        m_terminals.closeWhenSent(id);
        return true;
    });
}

void ServerLoop::deliverClosed()
{
    m_terminals.deliverClosed();
    if (m_web)
        m_web->listener().server().deliverClosed();
    if (m_status)
        m_status->server().deliverClosed();
}

// The timer goes off at the earliest time asked for; a later wish leaves it as it is.
void ServerLoop::arm(std::chrono::milliseconds after)
{
    if (m_timer.isActive() && m_timer.remainingTimeAsDuration() <= after)
        return;
    m_timer.start(after);
}

} // namespace lumbrio
