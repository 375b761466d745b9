// LeakSanitizer: Qt's text rendering keeps fontconfig allocations to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
