// The embedded interpreter lives until the process exits (Python cannot be started twice), so what
// it holds at exit is not a leak of ours; sanitized runs of this binary skip leak detection.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() { return "detect_leaks=0"; }
