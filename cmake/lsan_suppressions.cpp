// LeakSanitizer: Qt's text rendering keeps fontconfig allocations to the end of the process,
// and Qt's TLS back end (loaded by the network and WebSocket classes even for plain
// connections) keeps OpenSSL's to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libcrypto.so\n"; }
