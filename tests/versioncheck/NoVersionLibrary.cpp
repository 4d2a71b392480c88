// A library that can be registered but exports no get_fileversion: the version checker must
// answer "unknown" for it and leave it unloaded.
extern "C" __attribute__((visibility("default"))) int plexon_test_no_version_marker() {
    return 42;
}
