// The widget tests load fonts through fontconfig, whose caches live until the process ends and are
// reported as leaks; they are the library's, not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
