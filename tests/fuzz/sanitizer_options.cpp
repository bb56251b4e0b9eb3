// The address sanitizer's settings for every fuzz target (ASAN_OPTIONS still overrides them).
// A freed block waits in a quarantine of 32 MB instead of 256 before it is used again: an input
// allocates a few kilobytes, so a use after free is still caught long after the input that
// freed it, and the allocator no longer hands out fresh pages to fault in for most inputs. Free
// memory stays mapped instead of going back to the system every few seconds, for the same
// reason.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=32:allocator_release_to_os_interval_ms=-1";
}
