// Asio counts the references of a shared type-erased executor with a release decrement followed by an acquire
// fence. ThreadSanitizer does not model fences, so the deletion after the last decrement on another thread is
// reported as a race. Only that pattern is silenced; the hook is read by ThreadSanitizer builds alone.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
    return "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n";
}
