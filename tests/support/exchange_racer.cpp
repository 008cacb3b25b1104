/*
 * Forks a child that drops to the unprivileged user and swaps two paths in a tight loop, adding
 * each success to a counter in memory shared with the parent. The destructor stops the child
 * before it unmaps that counter.
 */
#include "exchange_racer.h"

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace orva::test {

ExchangeRacer::ExchangeRacer(const std::string& first, const std::string& second)
{
    void* shared = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        return;
    swaps_ = static_cast<volatile long*>(shared);
    *swaps_ = 0;
    pid_ = fork();
    if (pid_ != 0)
        return;
    // Groups and gid go before the uid: once root is given up, the process may no longer change
    // them.
    if (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedGid) != 0 ||
        setuid(kUnprivilegedUid) != 0)
        _exit(126);
    alarm(60);
    for (;;)
        if (renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0)
            *swaps_ = *swaps_ + 1;
}

ExchangeRacer::~ExchangeRacer()
{
    stop();
    if (swaps_ != nullptr)
        munmap(const_cast<long*>(swaps_), sizeof(long));
}

long ExchangeRacer::swaps() const
{
    return swaps_ == nullptr ? 0 : *swaps_;
}

void ExchangeRacer::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    int status = 0;
    (void)waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace orva::test
