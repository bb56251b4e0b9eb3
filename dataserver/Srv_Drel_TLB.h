#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pricing/articulo.h"
#include "pricing/taxes.h"
#include "protocol/scannedcode.h"

namespace lumbrio {

/// The store's answer for one scanned code.
struct TRespuestaArticulo
{
    enum class Estado
    {
        Encontrado,   ///< articulo holds the item
        NoEncontrado, ///< no item has that code
        Fallo,        ///< the item's row cannot be priced; error says why
    };
    Estado estado = Estado::NoEncontrado;
    TArticulo articulo;
    std::string error;
    std::string sentencia; ///< with a Fallo of the whole look-up: the statement that failed
    bool etiqueta = false; ///< found under the key of the label the code is, not as scanned
};

/// What prices every item of the store alike: setting 13 (bit 1 of its value truncated to a whole
/// number: prices are net) and the nine tax rates as fractions, from the first nine rows of
/// Impuestos by tax number (0 past the last row or for a null PCT; not read when prices are net).
struct TDatosTienda
{
    bool PreciosNetos = false;
    TTasasImpuesto TasasImpuesto{};
    bool operator==(const TDatosTienda &) const = default;
};

/// The answers to a batch of scanned codes and the store data to price them with, all read from
/// one snapshot of the store. tienda is the same object from batch to batch while the store
/// data stay the same.
struct TRespuestaLote
{
    std::vector<TRespuestaArticulo> articulos;
    std::shared_ptr<const TDatosTienda> tienda;
};

/// Where a database server's session is: the host and port in use (one of a list), whether that
/// server is a standby (in recovery), whether the session is encrypted. Empty for a store file.
struct TSesionTienda
{
    std::string host;
    int port = 0;
    bool standby = false;
    bool cifrada = false;
};

/// The store's data server: the look-up of scanned codes with the store data that price them
/// (setting 13 and the tax rates), and the care of its session on the store.
/// Failures are exceptions (DataServerError, ConnectionLost when the database went away).
class IData_Srv_Drel
{
public:
    virtual ~IData_Srv_Drel() = default;

    /// Looks up each scanned code, all in one snapshot of the store together with the store
    /// data that price them: a scanned text equal to an alternate code gives that code's item
    /// and multiplier; otherwise the code's item key, if it has one, names the item, which keeps
    /// the code's own multiplier. A code that names no item so and is a label is looked up under
    /// the label's key, as if that had been scanned (etiqueta set). An offer counts
    /// (Tiene_Ofer 1) only inside its window, judged against the present local time. A row that
    /// cannot be priced (an item code beyond 15 digits, a value out of range or no number)
    /// fails its code alone; a failure of the database, or store data that cannot be read (a
    /// tax rate that is no number), throws. conContenido: for each code, non-zero when its
    /// item's net content is wanted too (a customer's page shows it; a terminal does not), read
    /// in the same snapshot; empty: for none.
    virtual TRespuestaLote BuscaPrecios(std::span<const ScannedCode> codigos,
                                        std::span<const std::uint8_t> conContenido = {}) = 0;

    /// Setting 13 and the tax rates as they are now; throws when they cannot be read.
    virtual TDatosTienda LeeDatosTienda() = 0;
    /// Where the session is (a database server), as found when it was last opened.
    virtual TSesionTienda Sesion() = 0;
    /// A database server asked to prefer standbys whose session is on a primary (the standbys
    /// were away when it was opened): what opens a second session the same way and gives it
    /// back, ready to serve, when it reached a standby (nothing otherwise, or when it cannot
    /// connect). It holds copies of what it needs, so another thread may run it while this
    /// server goes on serving, even after this server is gone. Empty when no such session is
    /// wanted.
    virtual std::function<std::unique_ptr<IData_Srv_Drel>()> SesionPreferida() = 0;
    /// Takes over the session of a server SesionPreferida() gave, closing its own: the next
    /// look-up goes there.
    virtual void AdoptaSesion(IData_Srv_Drel &otro) = 0;
    /// What breaks the session off from another thread, whatever it is doing: a statement under
    /// way fails at once and the session counts as lost (a database server; nothing happens
    /// for a store file). Safe to keep and call after this server is gone.
    virtual std::function<void()> Interruptor() = 0;
    /// On a standby, how far its data lag behind the primary's: the time since the last
    /// transaction it replayed, in seconds; nothing on a primary or a store file.
    virtual std::optional<double> RetrasoReplica() = 0;

    /// Closes and opens again this server's session on the store: the remedy for
    /// ConnectionLost. Throws DataServerError when the store cannot be opened.
    virtual void Reabre() = 0;
    /// Whether the store file's name was created, removed or renamed since the last call, so
    /// that a lost store may be back (always false for a database server).
    virtual bool ArchivoCambiado() = 0;
    /// Makes the calling thread the only user of this server from now on.
    virtual void AdoptaHilo() = 0;
    /// How long a look-up waits for a writer's lock on the store, in milliseconds; 0: a locked
    /// store fails it at once with StoreBusy, to be tried again later.
    virtual void FijaEsperaBloqueo(int ms) = 0;
    /// Whether the store is a database server (a session over the network) rather than a file.
    virtual bool EsServidor() const = 0;
};

} // namespace lumbrio
