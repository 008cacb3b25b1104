// A racing user: a process of nobody's that exchanges two paths
// (renameat2 RENAME_EXCHANGE) again and again while a run goes on.
#pragma once

#include <string>

#include <sys/types.h>

namespace orva::test {

class ExchangeRacer {
public:
    // Exchanges first and second, as nobody, until stopped or for at most
    // 60 s, whatever happens to the test. Needs root (canSwitchUser()).
    ExchangeRacer(const std::string& first, const std::string& second);
    ~ExchangeRacer();
    ExchangeRacer(const ExchangeRacer&) = delete;
    ExchangeRacer& operator=(const ExchangeRacer&) = delete;

    bool started() const { return pid_ > 0; }
    // How many exchanges landed so far.
    long swaps() const;
    void stop();

private:
    pid_t pid_ = -1;
    // Counted where both processes see it, without ever blocking the racer.
    volatile long* swaps_ = nullptr;
};

}  // namespace orva::test
