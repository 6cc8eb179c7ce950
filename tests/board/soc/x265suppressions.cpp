// The H.265 library keeps some of each encoder's filter tables for good (a
// leak of the library's, not of the board's); the leak checker is told so.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libx265.so\n";
}

// The library is not built for the thread checker: its worker threads take
// their jobs through atomic operations the checker cannot see, so memory the
// encoder hands to its own workers reads as a race. Races whose accesses are
// inside the library are the library's and are left out; the board's own
// locking around each encoder is still checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libx265.so\n";
}
