#pragma once

// How GoogleTest prints the plain values of pricing and the protocol in a failure, as a person
// reads them, instead of their raw bytes. Found by argument-dependent lookup: include it in a
// test that compares these types.

#include <ostream>

#include "pricing/exactamount.h"
#include "protocol/labels.h"
#include "protocol/pricereply.h"

namespace lumbrio {

inline void PrintTo(const Decimal &d, std::ostream *os)
{
    *os << d.value << "e-" << d.decimals;
}

inline void PrintTo(const LabelReading &r, std::ostream *os)
{
    *os << "{key " << r.key << ", weight ";
    if (r.weight)
        PrintTo(*r.weight, os);
    else
        *os << "none";
    *os << ", amount ";
    if (r.amount)
        PrintTo(*r.amount, os);
    else
        *os << "none";
    *os << '}';
}

inline void PrintTo(const TextoEtiqueta &t, std::ostream *os)
{
    *os << "{peso \"" << t.peso << "\", importe \"" << t.importe << "\", importeRegular \""
        << t.importeRegular << "\"}";
}

inline void PrintTo(const PackTexts &p, std::ostream *os)
{
    *os << "{quantity \"" << p.quantity << "\", price \"" << p.price << "\", regularPrice \""
        << p.regularPrice << "\", unitPrice \"" << p.unitPrice << "\"}";
}

} // namespace lumbrio
