// The H.265 library keeps some of each encoder's filter tables for good (a
// leak of the library's, not of the board's); the leak checker is told so.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libx265.so\n";
}
