// Linked into the tool's program in the ThreadSanitizer build only. The tests start the tool
// with an environment of their own, so TSAN_OPTIONS does not reach it.

// No second of sleep before the exit: the tests time how soon the tool ends.
extern "C" const char* __tsan_default_options() {
  return "atexit_sleep_ms=0";
}

// The tool's process ends as soon as serving has ended, by design without joining the threads
// that launch started (the watchdog and the server's own), which have run to their end by then.
// Only leaks of threads created under launch are left out: any other thread that ends unjoined,
// in the tool or in a test program, is still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "thread:campus::launch\n";
}
