#pragma once

namespace lumbrio {

/// How a price-check request ended.
enum class RequestResult
{
    Found,    ///< the store knows the code; the reply carries the item
    NotFound, ///< the reply says "ARTICULO NO ENCONTRADO"
    Dropped,  ///< serving it failed; no reply was sent
};

} // namespace lumbrio
