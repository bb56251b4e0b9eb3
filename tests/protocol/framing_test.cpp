#include "protocol/framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace lumbrio {
namespace {

// Control bytes spelled out so the tables read like the wire.
std::string wire(std::string s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s.compare(i, 5, "[STX]") == 0) {
            out += STX;
            i += 4;
        } else if (s.compare(i, 5, "[ETX]") == 0) {
            out += ETX;
            i += 4;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string> wires(std::vector<std::string> v)
{
    for (auto &s : v)
        s = wire(s);
    return v;
}

// Every piece the assembler hands out now, in order.
std::vector<std::string> pieces(RequestAssembler &assembler)
{
    std::vector<std::string> out;
    while (std::optional<std::string> piece = assembler.next())
        out.push_back(std::move(*piece));
    return out;
}

// One read on a fresh connection is cut before every STX: the first piece does not begin with
// STX when the read does not, every other piece does, and an empty read gives none.
TEST(RequestAssembler, OneReadIsCutBeforeEveryStx)
{
    struct Case
    {
        std::string data;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"", {}},
        {"[STX]7|12[ETX]", {"[STX]7|12[ETX]"}},
        {"[STX]7|12[ETX][STX]7|34[ETX]", {"[STX]7|12[ETX]", "[STX]7|34[ETX]"}},
        {"12|34[STX]1|5", {"12|34", "[STX]1|5"}},
        // The last, a beginning without its bar, is kept back for the next read.
        {"[STX][STX][STX]", {"[STX]", "[STX]"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        RequestAssembler assembler;
        assembler.push(wire(c.data));
        EXPECT_EQ(pieces(assembler), wires(c.pieces));
    }
}

// Each case feeds its reads in order to one connection and lists the codes answered.
TEST(RequestAssembler, ReadsBecomeRequests)
{
    struct Case
    {
        const char *name;
        std::vector<std::string> reads;
        std::vector<std::string> codes;
    };
    const Case cases[] = {
        {"one request", {"[STX]123|750[ETX]"}, {"750"}},
        {"two merged requests are both answered", {"[STX]7|12[ETX][STX]7|34[ETX]"}, {"12", "34"}},
        {"split before the bar is joined", {"[STX]12", "3|750[ETX]"}, {"750"}},
        {"split inside the identifier twice", {"[STX]1", "2", "3|750"}, {"750"}},
        {"a new STX discards the kept beginning", {"[STX]12", "[STX]9|34"}, {"34"}},
        {"split after the bar answers the beginning", {"[STX]1|75", "01[ETX]"}, {"75"}},
        {"leading garbage before a request", {"xx[STX]1|5"}, {"5"}},
        {"no STX at all", {"123|456"}, {}},
        {"an empty read keeps the beginning", {"[STX]1", "", "|8"}, {"8"}},
        {"a merged read ending in a beginning", {"[STX]1|5[STX]2", "|6"}, {"5", "6"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RequestAssembler assembler;
        std::vector<std::string> codes;
        for (const std::string &read : c.reads) {
            assembler.push(wire(read));
            for (const std::string &piece : pieces(assembler)) {
                if (const auto code = extractCode(piece))
                    codes.push_back(*code);
            }
        }
        EXPECT_EQ(codes, c.codes);
    }
}

// Pieces taken a few at a time, with further reads arriving before the earlier ones are all
// taken: the same pieces in the same order as reads taken whole, and a read that does not begin
// with STX never joins a piece of an earlier read.
TEST(RequestAssembler, PiecesTakenAFewAtATimeKeepTheirOrderAndBounds)
{
    RequestAssembler assembler;
    assembler.push(wire("[STX]1|10[STX]1|11[STX]1|12"));
    EXPECT_EQ(extractCode(*assembler.next()), "10");
    assembler.push(wire("13[STX]1|14[STX]1"));
    std::vector<std::optional<std::string>> codes;
    while (const std::optional<std::string> piece = assembler.next())
        codes.push_back(extractCode(*piece));
    const std::vector<std::optional<std::string>> expected{"11", "12", std::nullopt, "14"};
    EXPECT_EQ(codes, expected);
    EXPECT_FALSE(assembler.hasPieces());
    // The last beginning waited for its bar: joined, it is a request.
    assembler.push("|15");
    ASSERT_TRUE(assembler.hasPieces());
    EXPECT_EQ(extractCode(*assembler.next()), "15");
    EXPECT_EQ(assembler.next(), std::nullopt);
}

TEST(RequestAssembler, KeepsAtMostTheLimit)
{
    RequestAssembler fits;
    fits.push(STX + std::string(RequestAssembler::kMaxPending - 1, '1'));
    EXPECT_EQ(pieces(fits), std::vector<std::string>()) << "kept back";
    fits.push("|42");
    const auto joined = pieces(fits);
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(extractCode(joined[0]), "42");

    RequestAssembler tooLong;
    tooLong.push(STX + std::string(RequestAssembler::kMaxPending, '1'));
    EXPECT_EQ(pieces(tooLong), std::vector<std::string>()) << "dropped";
    tooLong.push("|42");
    const auto alone = pieces(tooLong);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(extractCode(alone[0]), std::nullopt) << "a read without STX is no request";
}

} // namespace
} // namespace lumbrio
