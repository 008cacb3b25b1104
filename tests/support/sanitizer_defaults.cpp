// Built into the sanitized stub only. The tests start the stub with an
// environment of their own, so the options that make every finding fatal
// and visible live in the binary rather than in ASAN_OPTIONS: a report ends
// the run by SIGABRT, which no test mistakes for the stub's own status 1.
extern "C" {

const char* __asan_default_options()
{
    return "halt_on_error=1:abort_on_error=1:detect_leaks=1:"
           "detect_stack_use_after_return=1:check_initialization_order=1:"
           "strict_string_checks=1:print_summary=1";
}

const char* __ubsan_default_options()
{
    return "halt_on_error=1:abort_on_error=1:print_stacktrace=1";
}


}
