// Defines nothing of the legacy interface; its dependency (the stand-in library) does.
extern "C" __attribute__((visibility("default"))) int fake_dependent_marker() { return 1; }
