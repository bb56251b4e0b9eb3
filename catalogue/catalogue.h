#pragma once

// A store's catalogue in and out of CSV files: lumbrio-db import and export.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <QString>

namespace lumbrio {

class DbHandle;

/// The files of a catalogue; an empty path is a file not given.
struct CatalogueFiles
{
    QString items;      ///< Mnlus
    QString alternates; ///< CodigosAlternos
    QString taxes;      ///< Impuestos
    QString params;     ///< Parametros
    QString contents;   ///< Contenidos
};

/// Called while rows are checked, written or exported: what is being done, rows done so far,
/// and the part of the work done (0 to 1).
using CatalogueProgressFn =
    std::function<void(const char *phase, std::size_t rows, double fraction)>;

struct ImportOptions
{
    CatalogueFiles files;
    /// Insert or update the files' rows and leave the others; otherwise each given table
    /// becomes exactly its file's rows.
    bool update = false;
    /// Check and count only; nothing is written.
    bool dryRun = false;
    /// The files' code page; empty for UTF-8. Must be one TextDecoder knows.
    QString encoding;
    /// The decimal separator of every file, '.' or ','; 0: by the delimiter (a comma in files
    /// delimited by semicolons, a point in files delimited by commas, in tab-delimited files
    /// whichever their numbers show).
    char decimal = 0;
    CatalogueProgressFn progress;
};

/// Problems (and notices) shown of an import that found any; the rest are counted.
inline constexpr std::size_t MaxShownProblems = 20;

struct ImportResult
{
    /// The first MaxShownProblems problems in the order of the files and their lines, each
    /// naming file, line, column and value.
    std::vector<std::string> problems;
    std::size_t problemCount = 0;
    std::size_t read = 0;
    std::size_t inserted = 0; ///< rows whose key was not in the store (to be, for a dry run)
    std::size_t updated = 0;  ///< rows whose key was
    std::size_t deleted = 0;  ///< rows of the store that no file holds (replacing only)
    /// An items' file that gives Precio and none of Precio2 to Precio5: items without breaks
    /// that get Precio as all five prices, and items with breaks that keep their other four.
    std::size_t onePriceFilled = 0;
    std::size_t onePriceKept = 0;
    /// The first MaxShownProblems of those items with breaks, in line order, one line each
    /// (naming file, line and item); noticeCount counts them all.
    std::vector<std::string> notices;
    std::size_t noticeCount = 0;
    bool written = false;
};

/// Reads and checks every given file row by row, then, when nothing is wrong and it is no dry
/// run, reads them again and writes them in one transaction: a reader sees the old catalogue
/// or the new one. Only the rows' keys are kept between the two passes. With problems the
/// store is left as it was. Throws (DataServerError and others) when a file cannot be read,
/// changed between the passes or the store fails; the transaction is then rolled back.
ImportResult importCatalogue(DbHandle &store, const ImportOptions &options);

/// Writes the store's tables to the given files (items always) as UTF-8 CSV with commas and
/// decimal points, numbers in their shortest exact form, row by row from one read snapshot of
/// the store: the files agree with each other. A file appears only once all are complete.
/// Returns the rows written. Throws.
std::size_t exportCatalogue(DbHandle &store, const CatalogueFiles &files,
                            const CatalogueProgressFn &progress = {});

} // namespace lumbrio
