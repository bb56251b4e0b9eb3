#include "dataserver/mappedreads.h"

#include <cstdint>
#include <mutex>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace lumbrio {

namespace {

// Read from the signal handler: initial-exec thread-local storage takes no allocation there, as
// this library is linked into the executable.
__attribute__((tls_model("initial-exec"))) thread_local int t_depth = 0;
__attribute__((tls_model("initial-exec"))) thread_local volatile sig_atomic_t t_faulted = 0;

struct sigaction g_previous;
std::uintptr_t g_pageSize = 4096;

void onBusError(int, siginfo_t *info, void *)
{
    // BUS_ADRERR: the address is mapped but nothing is behind it, a page past the end of the
    // file. A fresh zero page over it (mmap is a bare system call, safe here) lets the read go on;
    // the page is released with the rest of the mapping when the session is closed.
    if (t_depth > 0 && info->si_code == BUS_ADRERR) {
        void *page = reinterpret_cast<void *>(reinterpret_cast<std::uintptr_t>(info->si_addr) &
                                              ~(g_pageSize - 1));
        if (::mmap(page, g_pageSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            t_faulted = 1;
            return;
        }
    }
    // Anything else: the disposition there was before, met again as the access repeats.
    ::sigaction(SIGBUS, &g_previous, nullptr);
}

} // namespace

void MappedReads::install()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        g_pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        struct sigaction action
        {
        };
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &g_previous);
    });
}

MappedReads::MappedReads()
{
    ++t_depth;
}

MappedReads::~MappedReads()
{
    --t_depth;
}

bool MappedReads::faulted()
{
    const bool faulted = t_faulted != 0;
    t_faulted = 0;
    return faulted;
}

} // namespace lumbrio
