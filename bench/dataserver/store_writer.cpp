// A writer of a store file for the load runs: takes the store's write lock, changes a price and
// holds the transaction open for a while before it commits, as a back-office program importing
// a catalogue would.
//
//   lumbrio-storewriter STORE.db [--hold-ms MS] [--exclusive] [--journal-mode MODE] [--new-price]
//
// --exclusive takes the exclusive lock at once (in a rollback-journal store, readers then wait);
// without it the writer only reserves the store, which readers of a WAL store never wait for.
// --journal-mode sets the store's journal mode first (delete: rollback journal, wal).
// --new-price raises the price by one cent instead of writing it back as it was: a row written
// unchanged leaves its page as it was, and the commit then changes nothing readers would see.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <sqlite3.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: lumbrio-storewriter STORE.db [--hold-ms MS] [--exclusive] "
                             "[--journal-mode MODE] [--new-price]\n");
        return 2;
    }
    long holdMs = 3000;
    bool exclusive = false;
    bool newPrice = false;
    std::string journalMode;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--hold-ms" && i + 1 < argc)
            holdMs = std::atol(argv[++i]);
        else if (arg == "--exclusive")
            exclusive = true;
        else if (arg == "--journal-mode" && i + 1 < argc)
            journalMode = argv[++i];
        else if (arg == "--new-price")
            newPrice = true;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "lumbrio-storewriter: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    sqlite3_busy_timeout(db, 10000);
    if (!journalMode.empty()) {
        const std::string pragma = "PRAGMA journal_mode = " + journalMode;
        if (sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "lumbrio-storewriter: %s\n", sqlite3_errmsg(db));
            return 1;
        }
    }
    const std::string steps[] = {
        exclusive ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE",
        newPrice ? "UPDATE Mnlus SET Precio = Precio + 0.01 WHERE Codigo = 7501055300075"
                 : "UPDATE Mnlus SET Precio = Precio WHERE Codigo = 7501055300075"};
    for (const std::string &step : steps) {
        if (sqlite3_exec(db, step.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "lumbrio-storewriter: %s: %s\n", step.c_str(), sqlite3_errmsg(db));
            return 1;
        }
    }
    std::printf("holding the store's lock for %ld ms\n", holdMs);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "lumbrio-storewriter: COMMIT: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    sqlite3_close(db);
    return 0;
}
