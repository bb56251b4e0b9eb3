#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QDateTime>

#include "dataserver/Srv_Drel_TLB.h"

namespace lumbrio {

class DbHandle;

/// The data server on its own session of the store database.
class DataSrv final : public IData_Srv_Drel
{
public:
    DataSrv(std::shared_ptr<DbHandle> handle, std::function<QDateTime()> clock);
    ~DataSrv() override;

    /// Prepares every statement once, so that a store lacking a table or column fails here.
    void prepareStatements();

    TRespuestaLote BuscaPrecios(std::span<const ScannedCode> codigos,
                                std::span<const std::uint8_t> conContenido = {}) override;
    TDatosTienda LeeDatosTienda() override;
    TSesionTienda Sesion() override;
    std::function<std::unique_ptr<IData_Srv_Drel>()> SesionPreferida() override;
    void AdoptaSesion(IData_Srv_Drel &otro) override;
    std::optional<double> RetrasoReplica() override;
    std::function<void()> Interruptor() override;
    void Reabre() override;
    bool ArchivoCambiado() override;
    void AdoptaHilo() override;
    void FijaEsperaBloqueo(int ms) override;
    bool EsServidor() const override;

private:
    TRespuestaLote buscaPrecios(std::span<const ScannedCode> codigos,
                                std::span<const std::uint8_t> conContenido);
    TDatosTienda leeDatosTienda();
    bool hayContenidos();
    void guardaDatosTienda(const TDatosTienda &datos);

    std::shared_ptr<DbHandle> m_handle;
    std::function<QDateTime()> m_clock;
    // The store data last read, and (store file) the data version they were read at: read again
    // when another session committed since, or when the session is reopened.
    std::shared_ptr<const TDatosTienda> m_tienda;
    long long m_version = 0;
    TSesionTienda m_sesion; ///< where the session went when it was last opened
    /// Whether the store keeps items' contents this connection may read: looked for when the
    /// connection opens and, on a store file, whenever another writer committed.
    bool m_contenidos = false;
};

/// The statements a price look-up runs, for checks of how the engine plans them: on a store
/// file the one for a code ($1 the scanned text, $2 the code or NULL); on a database server the
/// one for a batch ($1 the scanned texts, $2 the codes, as arrays in text form), with the tax
/// rates and without them (net prices). Each without the items' contents, then with them.
std::vector<std::string> lookupStatements(bool databaseServer);

/// A store timestamp: a date and time without time zone, as milliseconds since 30 December
/// 1899 00:00, the day counted as the calendar counts it.
struct StoreTime
{
    long long days = 0; ///< days since 30 December 1899
    int msecs = 0;      ///< milliseconds since the start of the day
    auto operator<=>(const StoreTime &) const = default;
};

/// A store timestamp's text: 'YYYY-MM-DD', then optionally a blank or T and 'HH:MM', ':SS' and
/// a fraction of a second (cut to the millisecond); blanks around it are allowed. An empty
/// text is no time (nullopt). Throws DataServerError naming the column for any other text.
std::optional<StoreTime> storeTimestamp(std::string_view text, std::string_view column);

/// The date and time of a QDateTime taken as they are, without time zone.
StoreTime storeTime(const QDateTime &dateTime);

/// Days since 30 December 1899 plus the time of day as a fraction (OLE Automation date).
double oleDate(const StoreTime &time);

} // namespace lumbrio
