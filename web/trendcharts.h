#pragma once

#include "web/minutehistory.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace lumbrio {

/// The charts of the status page, oldest sample on the left: requests per minute by result,
/// the p50 and p99 of the request duration, and the terminals connected, each with the
/// minutes the store was lost shaded and the minute in progress (the last) set apart. Inline SVG
/// written here, with nothing to fetch and no script. The time axis spans the samples, at least an
/// hour; its labels are local times.
QString trendChartsHtml(const std::vector<MinuteHistory::Sample> &samples);

/// The same samples as text, oldest first:
/// "minuto;encontradas;no_encontradas;descartadas;p50_ms;p99_ms;terminales;almacen", UTF-8,
/// the minute's local start "yyyy-MM-dd HH:mm", the durations in milliseconds (empty in a
/// minute without requests), the store "disponible" or "perdido" (at some moment of the
/// minute).
QByteArray historyCsv(const std::vector<MinuteHistory::Sample> &samples);

} // namespace lumbrio
