// The audit architecture a seccomp filter of this machine checks first.
#pragma once

#include <linux/audit.h>

namespace orva::test {

#if defined(__x86_64__)
constexpr unsigned kSeccompArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kSeccompArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

}  // namespace orva::test
