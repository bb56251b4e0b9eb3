// The request pipeline on its own: a store and a listener of the test's making, a clock the
// test moves, no sockets.
#include "pipeline/requestpipeline.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace lumbrio {
namespace {

using Clock = RequestPipeline::Clock;

const std::string Stx = "\x02";
const std::string NotFound = "\x02 |ARTICULO NO ENCONTRADO| | | | | | | | | | | |\x03\x04";

// "JABON": five tiers of quantity 1 at 10, tax 1 on it.
std::string jabon(std::string_view code, std::string_view price)
{
    std::string p(price);
    return Stx + std::string(code) + "|JABON|1|1|1|1|1|" + p + "|" + p + "|" + p + "|" + p + "|" +
           p + "| |\x03\x04";
}

std::shared_ptr<const TDatosTienda> rates(double first)
{
    auto datos = std::make_shared<TDatosTienda>();
    datos->TasasImpuesto[0] = first;
    return datos;
}

// Answers "750" with the item, "FALLA" with a failure of its row, anything else as unknown.
// In the store file's way it answers in take() whatever was submitted; held, it keeps the
// requests until the test releases them, as a database server on its thread does.
class FakeStore final : public StoreRunner
{
public:
    void submit(std::vector<PeticionTienda> &&peticiones) override
    {
        ++batches;
        for (PeticionTienda &p : peticiones)
            pending.push_back(std::move(p));
    }

    std::vector<ResultadoTienda> take(std::vector<AvisoTienda> *avisos) override
    {
        if (avisos != nullptr)
            *avisos = std::exchange(news, {});
        if (!held)
            release();
        return std::exchange(ready, {});
    }

    bool reconnecting() const override { return false; }

    // Answers the pending requests, the newest first when asked.
    void release(bool newestFirst = false)
    {
        if (newestFirst)
            std::reverse(pending.begin(), pending.end());
        for (const PeticionTienda &p : pending) {
            ResultadoTienda &r = ready.emplace_back();
            r.id = p.id;
            r.tienda = tienda;
            if (p.codigo.text == "750") {
                r.respuesta.estado = TRespuestaArticulo::Estado::Encontrado;
                r.respuesta.articulo.Descrip = "JABON";
                r.respuesta.articulo.Imps_Act = 1;
                r.respuesta.articulo.Precio.fill(10);
            } else if (p.codigo.text == "751") {
                // UTF-8 from the store, with a bar that must not break the record.
                r.respuesta.estado = TRespuestaArticulo::Estado::Encontrado;
                r.respuesta.articulo.Descrip = "JAB\xC3\x93N|ROSA";
                r.respuesta.articulo.Precio.fill(10);
            } else if (p.codigo.text == "FALLA") {
                r.respuesta.estado = TRespuestaArticulo::Estado::Fallo;
                r.respuesta.error = "column Mnlus.Precio holds no number: 'diez'";
            }
        }
        pending.clear();
    }

    bool held = false;
    std::shared_ptr<const TDatosTienda> tienda = rates(0.16);
    std::vector<PeticionTienda> pending;
    std::vector<ResultadoTienda> ready;
    std::vector<AvisoTienda> news;
    int batches = 0;
};

// Keeps what the pipeline sends to each terminal, one entry a send, and whether it reads.
class FakeListener final : public TerminalLink
{
public:
    void send(TerminalId terminal, std::string_view bytes) override
    {
        sends[terminal].emplace_back(bytes);
    }
    void pauseReading(TerminalId terminal) override { paused.insert(terminal); }
    void resumeReading(TerminalId terminal) override { paused.erase(terminal); }
    void answer(WebClientId client, RequestResult result, const TCampos &campos,
                const CustomerTexts &) override
    {
        answers[static_cast<TerminalId>(client)].emplace_back(result, campos);
    }

    std::string received(TerminalId terminal) const
    {
        std::string all;
        if (const auto it = sends.find(terminal); it != sends.end())
            for (const std::string &s : it->second)
                all += s;
        return all;
    }
    std::size_t replies(TerminalId terminal) const
    {
        const std::string all = received(terminal);
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), '\x04'));
    }

    std::map<TerminalId, std::vector<std::string>> sends;
    std::map<TerminalId, std::vector<std::pair<RequestResult, TCampos>>> answers;
    std::set<TerminalId> paused;
};

class Pipeline : public ::testing::Test
{
protected:
    Pipeline()
    {
        RequestPipeline::Settings settings;
        settings.espera = std::chrono::milliseconds(2000);
        settings.precio.MonedaMinima = 0.01;
        settings.precio.PuntoRedondeo = 0.005;
        // The terminals' code page: the one accented letter the fake store uses, in Latin-1.
        settings.codifica = [](std::string_view text) {
            std::string out(text);
            if (const auto at = out.find("\xC3\x93"); at != std::string::npos)
                out.replace(at, 2, "\xD3");
            return out;
        };
        settings.reloj = [this] { return now; };
        RequestPipeline::Events events;
        events.finished = [this](const Requester &, RequestResult result, double) {
            results.push_back(result);
        };
        events.dropped = [this](const std::string &why, const std::string &) {
            reasons.push_back(why);
        };
        events.notFound = [this](const std::string &code) { notFound.push_back(code); };
        pipeline = std::make_unique<RequestPipeline>(listener, store, settings, events);
    }

    // A client asks for a code as the web port does: scanned once where it arrives.
    void ask(TerminalId client, std::string_view codeArea)
    {
        pipeline->ask(WebClientId{client}, scanCode(codeArea, RegionalSettings{}));
    }

    // Turns until nothing is left over, as the event loop runs them; returns how many.
    int settle()
    {
        int turns = 0;
        do {
            pipeline->turn();
            ++turns;
        } while (pipeline->hasBacklog() && turns < 100000);
        return turns;
    }

    Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
    FakeStore store;
    FakeListener listener;
    std::vector<RequestResult> results;
    std::vector<std::string> reasons;
    std::vector<std::string> notFound;
    std::unique_ptr<RequestPipeline> pipeline;
};

std::string repeated(const std::string &piece, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i)
        all += piece;
    return all;
}

TEST_F(Pipeline, RepliesLeaveInRequestOrderWhateverOrderTheStoreAnswersIn)
{
    store.held = true;
    pipeline->received(1, Stx + "T|750" + Stx + "T|999" + Stx + "T|" + Stx + "T|750");
    pipeline->turn();
    // The empty code's reply is ready, but two requests before it wait for the store.
    EXPECT_EQ(listener.received(1), "");
    store.release(/*newestFirst=*/true);
    pipeline->turn();
    EXPECT_EQ(listener.received(1),
              jabon("750", "11.60") + NotFound + NotFound + jabon("750", "11.60"));
    // Everything ready in one turn leaves in one send.
    EXPECT_EQ(listener.sends[1].size(), 1u);
    EXPECT_EQ(results, (std::vector<RequestResult>{RequestResult::Found, RequestResult::NotFound,
                                                   RequestResult::NotFound, RequestResult::Found}));
}

TEST_F(Pipeline, ASingleRequestIsAnsweredBesideTenThousandBufferedOnes)
{
    pipeline->received(1, repeated(Stx + "G|750", 10000));
    pipeline->received(2, Stx + "N|999");
    pipeline->turn();
    EXPECT_EQ(listener.received(2), NotFound);
    EXPECT_EQ(listener.replies(1), RequestPipeline::PorTurno);
    // The busy terminal is not read while its buffered requests wait, and is taken again.
    EXPECT_TRUE(listener.paused.count(1));
    EXPECT_FALSE(listener.paused.count(2));
    EXPECT_TRUE(pipeline->hasBacklog());
    EXPECT_EQ(settle(), 10000 / 16 - 1);
    EXPECT_EQ(listener.received(1), repeated(jabon("750", "11.60"), 10000));
    EXPECT_FALSE(listener.paused.count(1));
    // One batch a turn, for every terminal that gave requests in it.
    EXPECT_EQ(store.batches, 10000 / 16);
}

// Many terminals with requests waiting share a turn of bounded size: each gives fewer, and a
// terminal that just sent its first request is served in the next turn all the same.
TEST_F(Pipeline, ManyBusyTerminalsShareABoundedTurn)
{
    constexpr TerminalId Busy = 200;
    for (TerminalId id = 1; id <= Busy; ++id)
        pipeline->received(id, repeated(Stx + "F|999", 100));
    pipeline->turn();
    const std::size_t share = RequestPipeline::TurnoMaximo / Busy;
    for (TerminalId id = 1; id <= Busy; ++id)
        ASSERT_EQ(listener.replies(id), share) << "terminal " << id;

    pipeline->received(Busy + 1, Stx + "N|750");
    pipeline->turn();
    EXPECT_EQ(listener.received(Busy + 1), jabon("750", "11.60"));
    settle();
    for (TerminalId id = 1; id <= Busy; ++id)
        ASSERT_EQ(listener.replies(id), 100u) << "terminal " << id;
}

TEST_F(Pipeline, RequestsBehindPiecesThatAreNoRequestAreStillServed)
{
    struct Case
    {
        const char *name;
        std::string before;
        std::size_t replies;
    };
    const Case cases[] = {
        {"seventeen frames without a bar", repeated(Stx + "abc\x03", 17), 1},
        {"seventeen empty codes", repeated(Stx + "T|", 17), 18},
    };
    TerminalId id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        pipeline->received(id, c.before + Stx + "T|750");
        settle();
        EXPECT_EQ(listener.replies(id), c.replies);
        EXPECT_TRUE(listener.received(id).ends_with(jabon("750", "11.60")));
        EXPECT_FALSE(listener.paused.count(id));
        EXPECT_FALSE(pipeline->hasBacklog());
    }
}

TEST_F(Pipeline, ARequestWithoutAnAnswerInTimeIsDroppedAndTheNextOnesGoOn)
{
    store.held = true;
    pipeline->received(1, Stx + "T|750");
    pipeline->turn();
    ASSERT_EQ(pipeline->nextDeadline(), now + std::chrono::milliseconds(2000));
    now += std::chrono::milliseconds(1999);
    pipeline->turn();
    EXPECT_EQ(pipeline->dropped(), 0u);
    now += std::chrono::milliseconds(1);
    pipeline->turn();
    EXPECT_EQ(pipeline->dropped(), 1u);
    EXPECT_EQ(reasons, std::vector<std::string>{"no answer from the store within 2000 ms"});
    EXPECT_EQ(results, std::vector<RequestResult>{RequestResult::Dropped});

    // The late answer finds nobody; the next request is answered.
    store.release();
    pipeline->received(1, Stx + "T|999");
    pipeline->turn();
    store.release();
    pipeline->turn();
    EXPECT_EQ(listener.received(1), NotFound);
}

TEST_F(Pipeline, AFailedLookUpDropsItsRequestAlone)
{
    pipeline->received(1, Stx + "T|FALLA" + Stx + "T|750");
    pipeline->turn();
    EXPECT_EQ(listener.received(1), jabon("750", "11.60"));
    EXPECT_EQ(pipeline->dropped(), 1u);
    EXPECT_EQ(reasons, std::vector<std::string>{"column Mnlus.Precio holds no number: 'diez'"});
    EXPECT_EQ(results, (std::vector<RequestResult>{RequestResult::Dropped, RequestResult::Found}));
}

TEST_F(Pipeline, ATerminalThatClosesWhileItsRequestsAreAtTheStoreIsForgotten)
{
    store.held = true;
    pipeline->received(1, Stx + "T|750" + Stx + "T|750");
    pipeline->received(2, Stx + "U|750");
    pipeline->turn();
    pipeline->closed(1);
    store.release();
    pipeline->turn();
    EXPECT_EQ(listener.sends.count(1), 0u);
    EXPECT_EQ(listener.received(2), jabon("750", "11.60"));
    // Its deadlines pass without a drop: nobody waits for those replies.
    now += std::chrono::seconds(3);
    pipeline->turn();
    EXPECT_EQ(pipeline->dropped(), 0u);
}

TEST_F(Pipeline, EachBatchIsPricedWithTheTaxRatesOfItsOwnSnapshot)
{
    store.held = true;
    pipeline->received(1, Stx + "T|750");
    pipeline->turn();
    store.release(); // read with 16 %
    store.tienda = rates(0.50);
    pipeline->received(2, Stx + "T|750");
    pipeline->turn(); // the first answer is priced; the second request goes to the store
    store.release();
    pipeline->turn();
    EXPECT_EQ(listener.received(1), jabon("750", "11.60"));
    EXPECT_EQ(listener.received(2), jabon("750", "15.00"));

    auto net = std::make_shared<TDatosTienda>();
    net->PreciosNetos = true;
    store.tienda = net;
    pipeline->received(3, Stx + "T|750");
    pipeline->turn();
    store.release();
    pipeline->turn();
    EXPECT_EQ(listener.received(3), jabon("750", "10.00"));
}

TEST_F(Pipeline, ATerminalWithSixteenRequestsAtTheStoreIsNotReadUntilTheyAreAnswered)
{
    store.held = true;
    pipeline->received(1, repeated(Stx + "T|750", 20));
    pipeline->turn();
    EXPECT_TRUE(listener.paused.count(1));
    // Waiting for the store is no work for the loop.
    EXPECT_FALSE(pipeline->hasBacklog());
    pipeline->turn();
    EXPECT_EQ(store.pending.size(), RequestPipeline::PorTurno);
    store.held = false;
    settle();
    EXPECT_EQ(listener.replies(1), 20u);
    EXPECT_FALSE(listener.paused.count(1));
}

// The 13 fields of a framed terminal reply, as the record carries them.
TCampos fieldsOf(const std::string &reply)
{
    TCampos campos;
    std::size_t from = 1; // after STX
    for (std::string &campo : campos) {
        const std::size_t bar = reply.find('|', from);
        campo = reply.substr(from, bar - from);
        from = bar + 1;
    }
    return campos;
}

TEST_F(Pipeline, AClientIsServedInTheSameTurnAndBatchAsTheTerminalsWithTheirFields)
{
    struct Case
    {
        const char *name;
        std::string codeArea;   ///< what the client asks
        std::string asTerminal; ///< the same code from a terminal
        RequestResult result;
    };
    const Case cases[] = {
        {"found", "750", Stx + "T|750", RequestResult::Found},
        {"unknown", "999", Stx + "T|999", RequestResult::NotFound},
        {"control and 8-bit bytes dropped",
         "7\x03"
         "5\xD1"
         "0",
         Stx + "T|7\x03"
               "5\xD1"
               "0",
         RequestResult::Found},
        {"empty code", "", Stx + "T|", RequestResult::NotFound},
        {"longer than 20 bytes", "750" + std::string(30, '0'), Stx + "T|750" + std::string(30, '0'),
         RequestResult::NotFound},
    };
    TerminalId id = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const TerminalId terminal = ++id;
        const TerminalId client = ++id;
        const int batches = store.batches;
        pipeline->received(terminal, c.asTerminal);
        ask(client, c.codeArea);
        pipeline->turn();
        EXPECT_LE(store.batches, batches + 1);
        ASSERT_EQ(listener.replies(terminal), 1u);
        ASSERT_EQ(listener.answers[client].size(), 1u);
        EXPECT_EQ(listener.answers[client][0].first, c.result);
        EXPECT_EQ(listener.answers[client][0].second, fieldsOf(listener.received(terminal)));
        EXPECT_EQ(listener.sends.count(client), 0u);
        EXPECT_FALSE(listener.paused.count(client));
    }
}

TEST_F(Pipeline, AClientGetsTheDescriptionInUtf8AndATerminalInItsCodePage)
{
    pipeline->received(1, Stx + "T|751");
    ask(2, "751");
    pipeline->turn();
    EXPECT_EQ(fieldsOf(listener.received(1))[1], "JAB\xD3N ROSA");
    ASSERT_EQ(listener.answers[2].size(), 1u);
    EXPECT_EQ(listener.answers[2][0].second[1], "JAB\xC3\x93N ROSA");
    EXPECT_EQ(listener.answers[2][0].second[7], "10.00");
}

TEST_F(Pipeline, AClientsRequestsAreAnsweredInOrderAndDroppedOnesSaySo)
{
    store.held = true;
    ask(1, "750");
    ask(1, "999");
    pipeline->turn();
    now += std::chrono::milliseconds(2000);
    ask(1, "FALLA");
    pipeline->turn(); // the first two are dropped; the third goes to the store
    store.release();
    pipeline->turn();
    std::vector<RequestResult> got;
    for (const auto &answer : listener.answers[1])
        got.push_back(answer.first);
    EXPECT_EQ(got, (std::vector<RequestResult>{RequestResult::Dropped, RequestResult::Dropped,
                                               RequestResult::Dropped}));
    EXPECT_EQ(listener.answers[1][0].second, TCampos{});
    EXPECT_EQ(pipeline->dropped(), 3u);
}

TEST_F(Pipeline, AClientThatGoesWhileItsRequestIsAtTheStoreGetsNoAnswer)
{
    store.held = true;
    ask(1, "750");
    pipeline->turn();
    pipeline->closed(WebClientId{1});
    store.release();
    pipeline->turn();
    EXPECT_EQ(listener.answers.count(1), 0u);
}

// The two ports number their connections apart: terminal 5 and web client 5 are two askers, and
// the close of one leaves the other's requests where they are.
TEST_F(Pipeline, ATerminalAndAWebClientOfTheSameNumberAreTwoAskers)
{
    store.held = true;
    pipeline->received(5, Stx + "T|750");
    ask(5, "751");
    pipeline->turn();
    pipeline->closed(TerminalId{5});
    store.release();
    pipeline->turn();
    EXPECT_EQ(listener.received(5), "") << "the terminal has gone";
    ASSERT_EQ(listener.answers[5].size(), 1u);
    EXPECT_EQ(listener.answers[5][0].first, RequestResult::Found);
    EXPECT_EQ(listener.answers[5][0].second[reply_field::kDescription], "JAB\xC3\x93N ROSA");

    store.held = true;
    pipeline->received(6, Stx + "T|750");
    ask(6, "751");
    pipeline->turn();
    pipeline->closed(WebClientId{6});
    store.release();
    pipeline->turn();
    EXPECT_EQ(listener.answers.count(6), 0u) << "the client has gone";
    EXPECT_EQ(listener.replies(6), 1u);
}

TEST_F(Pipeline, TheCodesTheStoreDoesNotKnowAreReportedFromTerminalsAndClients)
{
    pipeline->received(1, Stx + "T|999" + Stx + "T|" + Stx + "T|750" + Stx + "T|FALLA" + Stx +
                              "T| 998\r");
    ask(2, "997");
    ask(2, "");
    ask(2, "751");
    settle();
    // The empty code is no code, a failed look-up is no answer; the code as taken keeps its blank.
    EXPECT_EQ(notFound, (std::vector<std::string>{"999", " 998", "997"}));
}

} // namespace
} // namespace lumbrio
